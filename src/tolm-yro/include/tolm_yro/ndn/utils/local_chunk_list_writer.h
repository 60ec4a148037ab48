#pragma once
// LocalChunkListWriter: a ChunkSink that assembles a whole file from its
// chunks, arriving one by one in any order. Each chunk is written at every
// position where the file's chunk list has it, each of those byte ranges is
// recorded with the tracker (a FileRange position) and the chunk is marked
// Ready in the named-data cache.
//
// One writing task per writer does all file work, taking requests from a
// queue of at most 100; `write` and `finish` queue a request and wait for
// the task. `write` answers the outcome of its chunk's file work: a chunk
// that failed is not counted as handed over, so handing it again retries,
// and `finish` fails while any chunk has failed, so no file with holes is
// reported done.

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "tolm_util/cache/ndc_store.h"
#include "tolm_util/cache/tracker_cache.h"
#include "tolm_yro/ndn/chunk/chunk_sink.h"
#include "tolm_yro/ndn/utils/chunk_file_io.h"
#include "tolm_yro/ndn/utils/chunk_list_layout.h"

namespace tolm_yro::ndn::utils {

class LocalChunkListWriter final : public chunk::ChunkSink {
 public:
  static constexpr size_t kQueueCapacity = 100;

  // Starts the writing task on `executor`; file work runs on the blocking
  // pool. The task ends after `finish`, or once every handle is gone.
  LocalChunkListWriter(boost::asio::any_io_executor executor, std::filesystem::path path,
                       std::shared_ptr<const ChunkListLayout> layout, const tolm_util::cache::ndc_store::NdcStore& ndc,
                       const tolm_util::cache::tracker_cache::TrackerCache& tracker,
                       std::shared_ptr<ChunkFileIo> io = ChunkFileIo::system());

  std::string to_string() const override;
  std::unique_ptr<chunk::ChunkSink> clone_as_writer() const override;
  chunk::Task<void> write(chunk::ChunkId chunk, chunk::ChunkContent content) override;
  chunk::Task<void> finish() override;
  chunk::Task<void> err(tolm_base::HalvoErrorCode code) override;

  // Ready in the cache and the FileRange of list position `position` in the
  // tracker (a range the tracker has already is fine).
  chunk::Task<void> track_chunk_at(chunk::ChunkId chunk, size_t position) const;

  struct Core;
  struct Handle;

 private:
  std::shared_ptr<Handle> handle_;
};

}  // namespace tolm_yro::ndn::utils
