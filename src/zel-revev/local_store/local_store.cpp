#include "zel_revev/local_store/local_store.h"

#include <fmt/core.h>

#include "tolm_asio/blocking.h"
#include "tolm_chunk_lib/mem_chunk.h"

namespace zel_revev::local_store {

using chunk_cache::ChunkType;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

Task<void> RevevLocalStore::put_chunk(ChunkId id, std::span<const uint8_t> data) {
  tolm_chunk_lib::MemRefChunk chunk(data);
  co_return co_await manager_->put_chunk(id, chunk);
}

Task<std::unique_ptr<Chunk>> RevevLocalStore::get_chunk(ChunkId id) {
  co_return co_await manager_->get_chunk(id, ChunkType::Mem);
}

Task<std::vector<uint8_t>> RevevLocalStore::read_chunk_range(ChunkId id, uint64_t start, uint64_t end) {
  HALVO_CO_TRY(auto chunk, co_await manager_->get_chunk(id, ChunkType::MMap));
  // Copying out of the mapping is where the disk is read (page faults): it
  // runs on the blocking pool, not on the caller's executor thread.
  const Chunk* mapped = chunk.get();
  auto copy = [mapped, id, start, end]() -> HalvoResult<std::vector<uint8_t>> {
    auto bytes = mapped->as_slice();
    // A range outside the chunk reads nothing.
    if (start > end || end > bytes.size()) {
      return HalvoError(HalvoErrorCode::InvalidParam,
                        fmt::format("RevevLocalStore::read_chunk_range/range error: [{}, {}) is outside the chunk "
                                    "of {} bytes, chunk={}",
                                    start, end, bytes.size(), tolm_chunk_lib::chunk_id_text(id)));
    }
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                bytes.begin() + static_cast<std::ptrdiff_t>(end));
  };
  co_return co_await tolm_asio::run_blocking(std::move(copy));
}

Task<std::unique_ptr<ChunkRead>> RevevLocalStore::get_chunk_reader(ChunkId id) {
  HALVO_CO_TRY(auto chunk, co_await manager_->get_chunk(id, ChunkType::MMap));
  co_return std::make_unique<ChunkRead>(std::move(chunk));
}

Task<chunk_cache::ChunkSource> LocalStore::open_chunk_source(ChunkId id) {
  HALVO_CO_TRY(auto chunk, co_await get_chunk(id));
  co_return chunk_cache::ChunkSource::from_chunk(std::move(chunk));
}

Task<chunk_cache::ChunkSource> RevevLocalStore::open_chunk_source(ChunkId id) {
  co_return co_await manager_->open_chunk_source(id);
}

boost::asio::awaitable<bool> RevevLocalStore::exist(ChunkId id) { co_return co_await manager_->exist(id); }

}  // namespace zel_revev::local_store
