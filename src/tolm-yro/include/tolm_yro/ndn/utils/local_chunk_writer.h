#pragma once
// LocalChunkWriter: a ChunkSink that stores one chunk as one local file and
// makes it known: Ready in the named-data cache, a File position in the
// tracker. Given a temporary path, the content goes there first (created
// exclusively, mode 0600, synced) and a rename puts it on the target, so the
// target is never seen half written; the temporary file is removed on every
// failure.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tolm_util/cache/ndc_store.h"
#include "tolm_util/cache/tracker_cache.h"
#include "tolm_yro/ndn/chunk/chunk_sink.h"
#include "tolm_yro/ndn/utils/chunk_file_io.h"

namespace tolm_yro::ndn::utils {

// The file part of a write: content to `tmp_path` (or a free name beside it)
// and renamed onto `path`, or straight into `path` without a temporary path.
// `writer` is the text its messages start with. Blocking.
[[nodiscard]] tolm_base::HalvoResult<void> write_chunk_file_blocking(
    ChunkFileIo& io, const std::string& writer, const std::filesystem::path& path,
    const std::optional<std::filesystem::path>& tmp_path, std::span<const uint8_t> content);

class LocalChunkWriter final : public chunk::ChunkSink {
 public:
  // `tmp_path` none: the target is written directly (an existing longer file
  // keeps its bytes past the chunk).
  LocalChunkWriter(std::filesystem::path path, std::optional<std::filesystem::path> tmp_path, chunk::ChunkId chunk,
                   const tolm_util::cache::ndc_store::NdcStore& ndc,
                   const tolm_util::cache::tracker_cache::TrackerCache& tracker,
                   std::shared_ptr<ChunkFileIo> io = ChunkFileIo::system());
  // The temporary path beside the target: its file name, "-" and the time.
  LocalChunkWriter(std::filesystem::path path, chunk::ChunkId chunk,
                   const tolm_util::cache::ndc_store::NdcStore& ndc,
                   const tolm_util::cache::tracker_cache::TrackerCache& tracker,
                   std::shared_ptr<ChunkFileIo> io = ChunkFileIo::system());

  std::string to_string() const override;
  std::unique_ptr<chunk::ChunkSink> clone_as_writer() const override;
  chunk::Task<void> write(chunk::ChunkId chunk, chunk::ChunkContent content) override;
  chunk::Task<void> finish() override;
  chunk::Task<void> err(tolm_base::HalvoErrorCode code) override;

  // Ready in the cache and the File position in the tracker (a position the
  // tracker has already is fine).
  chunk::Task<void> track() const;

  const std::optional<std::filesystem::path>& tmp_path() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace tolm_yro::ndn::utils
