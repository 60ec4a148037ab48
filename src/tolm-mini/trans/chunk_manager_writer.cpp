/*
 * Puts received chunks into the chunk cache and records them as stored, and serves them again from
 * the same cache. A write goes to the cache first and then to the two record stores, ndc and
 * tracker. Writers made by cloning share one error state, and reader clones share the cache.
 */
#include "tolm_mini/trans/chunk_manager_writer.h"

#include "tolm_base/log/log.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_chunk_lib/shared_bytes.h"

namespace tolm_mini::trans {

namespace chunk = tolm_yro::ndn::chunk;
using tolm_base::log::LogLevel;

ChunkManagerWriter::ChunkManagerWriter(ChunkCacheHandle chunk_cache,
                                       std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> ndc,
                                       std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker,
                                       std::optional<std::vector<uint8_t>> chunk_params)
    : state_(std::make_shared<State>()),
      chunk_cache_(std::move(chunk_cache)),
      ndc_(std::move(ndc)),
      tracker_(std::move(tracker)),
      chunk_params_(std::move(chunk_params)) {}

std::string ChunkManagerWriter::to_string() const { return "ChunkManager writer"; }

// The copy shares the chunk cache but gets its own handles to the ndc and the tracker.
std::unique_ptr<chunk::ChunkSink> ChunkManagerWriter::clone_as_writer() const {
  auto copy = std::make_unique<ChunkManagerWriter>(chunk_cache_, ndc_->clone_handle(), tracker_->clone_handle(),
                                                   chunk_params_);
  // Replaces the fresh state made by the constructor, so an error set on one copy is seen through
  // last_error on the others.
  copy->state_ = state_;
  return copy;
}

chunk::Task<void> ChunkManagerWriter::write(tolm_base::ChunkId id, chunk::ChunkContent content) {
  const std::string text = id.to_string();
  TOLM_INFO(kWriterTarget, "ChunkWrite write chunk {}", text);
  // The content stays alive in this frame for the whole call: the chunk
  // borrows its bytes, nothing is copied.
  tolm_chunk_lib::mem_chunk::MemRefChunk mem(content.bytes());
  // A copy, because index_chunk takes the parameters by move and the member is needed again for
  // the next chunk.
  std::optional<std::vector<uint8_t>> params = chunk_params_;
  // The cache goes first: if it refuses the chunk, write returns here and the chunk is not marked
  // as stored.
  HALVO_CO_CHECK(co_await chunk_cache_->index_chunk(id, mem, std::move(params)));
  HALVO_CO_CHECK(co_await mark_chunk_stored(*ndc_, *tracker_, id));
  TOLM_INFO(kWriterTarget, "ChunkWrite write chunk {} success", text);
  co_return tolm_base::halvo_ok();
}

chunk::Task<void> ChunkManagerWriter::finish() { co_return tolm_base::halvo_ok(); }

// Only records the code, replacing an earlier one. Later writes do not look at it.
chunk::Task<void> ChunkManagerWriter::err(tolm_base::HalvoErrorCode code) {
  {
    std::lock_guard lock(state_->mu);
    state_->err = code;
  }
  co_return tolm_base::halvo_ok();
}

std::optional<tolm_base::HalvoErrorCode> ChunkManagerWriter::last_error() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::unique_ptr<chunk::ChunkStore> YroChunkReader::clone_as_reader() const {
  return std::make_unique<YroChunkReader>(chunk_cache_);
}

boost::asio::awaitable<bool> YroChunkReader::exists(tolm_base::ChunkId id) {
  co_return co_await chunk_cache_->has_chunk(id);
}

chunk::Task<chunk::ChunkContent> YroChunkReader::get(tolm_base::ChunkId id) {
  HALVO_CO_TRY(auto got, co_await chunk_cache_->get_chunk(id));
  // The content holds the chunk, and with it the file's mapping: a served
  // chunk of up to 64 MiB is read where it lies, not copied.
  co_return chunk::ChunkContent(tolm_chunk_lib::SharedBytes::of_chunk(std::move(got)));
}

}  // namespace tolm_mini::trans
