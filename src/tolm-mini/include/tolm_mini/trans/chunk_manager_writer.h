#pragma once
// ChunkManagerWriter: the sink a file task gives every download. Each chunk
// is indexed in the chunk cache (which checks it against its id), then
// marked Ready in the named-data cache and recorded in the tracker as held
// by the chunk manager. The steps are not a transaction: a later failure
// leaves the earlier steps done.
//
// YroChunkReader: the store through which the transport reads local chunks,
// from the same chunk cache. A content it answers keeps the cache's chunk
// (a chunk file's mapping) alive and reads its bytes in place.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolm_util/cache/ndc_store.h"
#include "tolm_util/cache/tracker_cache.h"
#include "tolm_chunk_lib/trans_chunk_cache.h"
#include "tolm_mini/trans/trans_stack.h"
#include "tolm_yro/ndn/chunk/chunk_sink.h"
#include "tolm_yro/ndn/chunk/chunk_store.h"

namespace tolm_mini::trans {

inline constexpr std::string_view kWriterTarget = "tolm_mini::trans::chunk_manager_writer";
inline constexpr std::string_view kStateTarget = "tolm_mini::trans::state";

using ChunkCacheHandle = std::shared_ptr<tolm_chunk_lib::TransChunkCache>;

class ChunkManagerWriter final : public tolm_yro::ndn::chunk::ChunkSink {
 public:
  // What copies of one writer share: the last error code reported to it.
  struct State {
    std::mutex mu;
    std::optional<tolm_base::HalvoErrorCode> err;
  };

  ChunkManagerWriter(ChunkCacheHandle chunk_cache, std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> ndc,
                     std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker,
                     std::optional<std::vector<uint8_t>> chunk_params);

  // "ChunkManager writer".
  std::string to_string() const override;
  std::unique_ptr<tolm_yro::ndn::chunk::ChunkSink> clone_as_writer() const override;
  tolm_yro::ndn::chunk::Task<void> write(tolm_base::ChunkId chunk, tolm_yro::ndn::chunk::ChunkContent content) override;
  tolm_yro::ndn::chunk::Task<void> finish() override;
  tolm_yro::ndn::chunk::Task<void> err(tolm_base::HalvoErrorCode code) override;

  std::optional<tolm_base::HalvoErrorCode> last_error() const;

 private:
  std::shared_ptr<State> state_;
  ChunkCacheHandle chunk_cache_;
  std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> ndc_;
  std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker_;
  std::optional<std::vector<uint8_t>> chunk_params_;
};

// The ndc and tracker steps of a written chunk: Ready in the cache (any
// state before), then the ChunkManager position in the Store direction (a
// position the tracker has already counts as done).
Task<void> mark_chunk_stored(tolm_util::cache::ndc_store::NdcStore& ndc,
                             tolm_util::cache::tracker_cache::TrackerCache& tracker, const tolm_base::ChunkId& chunk);

class YroChunkReader final : public tolm_yro::ndn::chunk::ChunkStore {
 public:
  explicit YroChunkReader(ChunkCacheHandle chunk_cache) : chunk_cache_(std::move(chunk_cache)) {}

  std::unique_ptr<tolm_yro::ndn::chunk::ChunkStore> clone_as_reader() const override;
  boost::asio::awaitable<bool> exists(tolm_base::ChunkId chunk) override;
  tolm_yro::ndn::chunk::Task<tolm_yro::ndn::chunk::ChunkContent> get(tolm_base::ChunkId chunk) override;

 private:
  ChunkCacheHandle chunk_cache_;
};

}  // namespace tolm_mini::trans
