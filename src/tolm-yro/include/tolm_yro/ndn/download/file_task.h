#pragma once
// FileTask: downloads a File's chunks one at a time, in the order of its
// chunk list, each by a chunk sub task whose one writer is the file task.
// Each delivered chunk starts the next sub task and then goes, in the order
// delivered, to the file task's writers; after the last one they are
// finished and the task is Finished.
//
// A chunk that could not be fetched does not hold up the rest: the next one
// is asked for at once, and the failed one again after the others, up to
// kFileChunkTries times in all, as long as the source delivered a chunk
// since it last failed. The task ends in Error (the writers told with
// `err`) once the list is through with a chunk given up; at once when two
// sub tasks fail one after the other, or a failed chunk comes up again
// with nothing delivered since (the source is away: asking it for the rest
// would only wait out their time-outs), or when the local part closes. A
// writer that fails ends the task in Error at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/ndn/chunk/chunk_sink.h"
#include "tolm_yro/ndn/download/chunk_task.h"
#include "tolm_yro/ndn/download/download_task.h"
#include "tolm_yro/ndn/ndn_host.h"
#include "tolm_yro/ndn/speed_history.h"
#include "tolm_yro/types/state_waiter.h"

namespace tolm_yro::ndn::download {

inline constexpr std::string_view kFileTaskTarget = "tolm_yro::ndn::download::file";
inline constexpr uint8_t kFileChunkTries = 3;

class FileTask final : public DownloadTask, public std::enable_shared_from_this<FileTask> {
 public:
  // `chunk_list` none: the file's own (InvalidFormat without a body,
  // NotSupport without an inline list). Each writer is cloned and takes
  // whole chunks only.
  [[nodiscard]] static HalvoResult<std::shared_ptr<FileTask>> create(
      WeakNdnHost host, tolm_base::File file, std::optional<std::vector<ChunkId>> chunk_list,
      std::shared_ptr<DownloadContext> context, const std::vector<std::unique_ptr<chunk::ChunkSink>>& writers);

  std::shared_ptr<DownloadContext> context() const override { return context_; }
  std::shared_ptr<DownloadTask> clone_as_task() override { return shared_from_this(); }
  // Downloading(speed, written × 100 / length; 0 for an empty file).
  DownloadTaskState state() const override;
  uint32_t calc_speed(uint64_t now) override;
  uint32_t cur_speed() const override;
  uint32_t history_speed() const override;
  int64_t drain_score() const override;
  uint32_t on_drain(uint32_t quota) override;

  // The file task as its sub tasks' writer.
  Task<void> write(ChunkId chunk, chunk::ChunkContent content, std::optional<ByteRange> range);
  Task<void> err(tolm_base::HalvoErrorCode code);

  uint64_t written() const;
  // FileTask::{file:<id>}
  const std::string& to_string() const { return text_; }

 private:
  struct Pending {};
  struct Downloading {
    std::shared_ptr<ChunkTask> sub_task;
    SpeedHistory history;
    uint64_t written = 0;
    // The entry of `queue` the sub task fetches.
    size_t position = 0;
    // Entries of `ranges_` in the order they are fetched: each once, and
    // each that failed once more at the end for every try it has left.
    std::vector<size_t> queue;
    // Failed sub tasks per entry of `ranges_`, and the number of chunks
    // delivered when each last failed.
    std::vector<uint8_t> failures;
    std::vector<size_t> delivered_at_failure;
    size_t delivered = 0;
    bool last_failed = false;
    // The error of a chunk that used up its tries: the task ends with it
    // once the queue is through.
    std::optional<tolm_base::HalvoErrorCode> given_up;
  };
  struct Error {
    tolm_base::HalvoErrorCode code;
  };
  struct Finished {};
  using State = std::variant<Pending, Downloading, Error, Finished>;

  FileTask(WeakNdnHost host, tolm_base::File file, std::vector<ChunkId> chunk_list,
           std::shared_ptr<DownloadContext> context, std::vector<std::unique_ptr<chunk::RangeChunkSink>> writers,
           uint64_t file_len, std::string text);
  std::shared_ptr<ChunkTask> make_sub_task(size_t entry);
  // The sub task of the next entry of the queue, made current; none when
  // the queue is through.
  std::shared_ptr<ChunkTask> advance(Downloading& d);
  // Takes the writers' turn after the chunks delivered before, then ends
  // in Error(code).
  boost::asio::awaitable<void> fail_in_turn(tolm_base::HalvoErrorCode code, uint64_t ticket);
  uint32_t history_quota(const Downloading& d) const;
  static boost::asio::awaitable<void> finish_empty(std::shared_ptr<FileTask> self);
  // Error(code) unless it ended; the other writers get `err`.
  boost::asio::awaitable<void> fail(tolm_base::HalvoErrorCode code, std::optional<size_t> failed_writer);
  boost::asio::awaitable<void> wait_turn(uint64_t ticket);
  void end_turn();

  const WeakNdnHost host_;
  const tolm_base::File file_;
  const std::vector<ChunkId> chunk_list_;
  const std::vector<std::pair<size_t, std::optional<ByteRange>>> ranges_;
  const std::vector<std::unique_ptr<chunk::RangeChunkSink>> writers_;
  const std::shared_ptr<DownloadContext> context_;
  const uint64_t file_len_;
  const std::string text_;
  mutable std::shared_mutex lock_;
  State state_;
  // Chunks reach the writers in the order they were delivered.
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  types::StateWaiter turn_;
};

}  // namespace tolm_yro::ndn::download
