#pragma once
// ChunkTask: downloads one chunk and hands it to its writers. Its group's
// first drain starts it: it attaches to the chunk's view and downloader,
// waits until the chunk is there, reads it and writes it to each writer in
// turn. A local copy that cannot be read sends it back to download again.
// A canceled download, or a writer's failure, ends it in Error, and the
// (other) writers are told with `err`.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_yro/ndn/chunk/chunk_sink.h"
#include "tolm_yro/ndn/download/download_task.h"
#include "tolm_yro/ndn/ndn_host.h"

namespace tolm_yro::ndn::chunk {
class ChunkDownloader;
}

namespace tolm_yro::ndn::download {

using chunk::ChunkId;
using chunk::ByteRange;
using chunk::Task;

inline constexpr std::string_view kChunkTaskTarget = "tolm_yro::ndn::download::chunk";

class ChunkTask final : public DownloadTask, public std::enable_shared_from_this<ChunkTask> {
 public:
  // Each writer is cloned.
  static std::shared_ptr<ChunkTask> create(WeakNdnHost host, const ChunkId& chunk, std::optional<ByteRange> range,
                                           std::shared_ptr<DownloadContext> context,
                                           const std::vector<std::unique_ptr<chunk::RangeChunkSink>>& writers);

  std::shared_ptr<DownloadContext> context() const override { return context_; }
  std::shared_ptr<DownloadTask> clone_as_task() override { return shared_from_this(); }
  DownloadTaskState state() const override;
  uint32_t calc_speed(uint64_t now) override;
  uint32_t cur_speed() const override;
  uint32_t history_speed() const override;
  // The first call starts the task; later ones drain its downloader.
  uint32_t on_drain(uint32_t quota) override;

  const ChunkId& chunk() const { return chunk_; }
  // ChunkTask{chunk:<id>, range:None}
  const std::string& to_string() const { return text_; }

 private:
  struct Init {};
  struct Started {};
  struct Downloading {
    std::shared_ptr<chunk::ChunkDownloader> downloader;
  };
  struct Error {
    tolm_base::HalvoErrorCode code;
  };
  struct Writing {};
  struct Finished {};
  using State = std::variant<Init, Started, Downloading, Error, Writing, Finished>;

  ChunkTask(WeakNdnHost host, const ChunkId& chunk, std::optional<ByteRange> range,
            std::shared_ptr<DownloadContext> context, std::vector<std::unique_ptr<chunk::RangeChunkSink>> writers);
  std::shared_ptr<chunk::ChunkDownloader> downloader() const;
  static boost::asio::awaitable<void> run(std::shared_ptr<ChunkTask> self);
  boost::asio::awaitable<void> fail(tolm_base::HalvoErrorCode code, size_t failed_writer);

  const WeakNdnHost host_;
  const ChunkId chunk_;
  const std::optional<ByteRange> range_;
  const std::shared_ptr<DownloadContext> context_;
  const std::vector<std::unique_ptr<chunk::RangeChunkSink>> writers_;
  const std::string text_;
  mutable std::shared_mutex lock_;
  State state_;
};

}  // namespace tolm_yro::ndn::download
