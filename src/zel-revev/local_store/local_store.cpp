/*
 * Implements the local store over a chunk cache manager, which does the storing, finding and
 * removing. Whole chunks come back held in memory, readers work on a mapped chunk, and range reads
 * open a chunk source and copy from it on the blocking pool. Errors of the manager go back to the
 * caller as they are.
 */
#include "zel_revev/local_store/local_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "tolm_asio/blocking.h"
#include "tolm_chunk_lib/mem_chunk.h"

namespace zel_revev::local_store {

using chunk_cache::ChunkType;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

Task<void> RevevLocalStore::put_chunk(ChunkId id, std::span<const uint8_t> data) {
  // The data is only a view: the caller must keep the bytes alive until the task has finished.
  tolm_chunk_lib::MemRefChunk chunk(data);
  co_return co_await manager_->put_chunk(id, chunk);
}

Task<std::unique_ptr<Chunk>> RevevLocalStore::get_chunk(ChunkId id) {
  co_return co_await manager_->get_chunk(id, ChunkType::Mem);
}

Task<std::vector<uint8_t>> RevevLocalStore::read_chunk_range(ChunkId id, uint64_t start, uint64_t end) {
  // The chunk is opened before the range is checked, so a missing chunk gives its own error even
  // when the range is bad too.
  HALVO_CO_TRY(auto source, co_await manager_->open_chunk_source(id));
  // The job shares ownership of the source, so the descriptor or chunk it reads from lives as long
  // as the job does.
  auto held = std::make_shared<chunk_cache::ChunkSource>(std::move(source));
  // The file is read with pread on the blocking pool: a file cut short from
  // outside gives an error here, where a copy out of a mapping would take
  // SIGBUS; and the disk is never read on the caller's executor thread.
  auto read = [held, id, start, end]() -> HalvoResult<std::vector<uint8_t>> {
    // A range outside the chunk reads nothing.
    if (start > end || end > held->len()) {
      return HalvoError(HalvoErrorCode::InvalidParam,
                        fmt::format("RevevLocalStore::read_chunk_range/range error: [{}, {}) is outside the chunk "
                                    "of {} bytes, chunk={}",
                                    start, end, held->len(), tolm_chunk_lib::chunk_id_text(id)));
    }
    std::vector<uint8_t> out(static_cast<size_t>(end - start));
    // Without a descriptor the bytes come from the chunk object. This copy also runs in the job,
    // since touching a mapped chunk may wait for the disk.
    if (held->fd() < 0) {
      auto bytes = held->chunk()->as_slice();
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.begin() + static_cast<std::ptrdiff_t>(end),
                out.begin());
      return out;
    }
    size_t done = 0;
    while (done < out.size()) {
      // pread may return less than asked. For 1000 bytes from 500, a first read of 600 leaves 400
      // to be read from 1100.
      const ssize_t n = ::pread(held->fd(), out.data() + done, out.size() - done, static_cast<off_t>(start + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return HalvoError::from_errno(errno, fmt::format("RevevLocalStore::read_chunk_range/pread error: chunk={}",
                                                         tolm_chunk_lib::chunk_id_text(id)));
      }
      // The count asked for is above zero here, so 0 means the end of the file. Without this exit
      // the loop would never finish.
      if (n == 0) {
        return HalvoError(HalvoErrorCode::UnknownIOError,
                          fmt::format("RevevLocalStore::read_chunk_range/file error: the file of chunk {} ends at {} "
                                      "before the {} bytes its id names",
                                      tolm_chunk_lib::chunk_id_text(id), start + done, held->len()));
      }
      done += static_cast<size_t>(n);
    }
    return out;
  };
  co_return co_await tolm_asio::run_blocking(std::move(read));
}

Task<std::unique_ptr<ChunkRead>> RevevLocalStore::get_chunk_reader(ChunkId id) {
  HALVO_CO_TRY(auto chunk, co_await manager_->get_chunk(id, ChunkType::MMap));
  co_return std::make_unique<ChunkRead>(std::move(chunk));
}

// The default for stores without a source of their own: it loads the chunk through get_chunk and
// wraps it. RevevLocalStore overrides it to let the manager choose the source.
Task<chunk_cache::ChunkSource> LocalStore::open_chunk_source(ChunkId id) {
  HALVO_CO_TRY(auto chunk, co_await get_chunk(id));
  co_return chunk_cache::ChunkSource::from_chunk(std::move(chunk));
}

Task<chunk_cache::ChunkSource> RevevLocalStore::open_chunk_source(ChunkId id) {
  co_return co_await manager_->open_chunk_source(id);
}

boost::asio::awaitable<bool> RevevLocalStore::exist(ChunkId id) { co_return co_await manager_->exist(id); }

Task<void> RevevLocalStore::remove_chunk(ChunkId id) { co_return co_await manager_->remove_chunk(id); }

}  // namespace zel_revev::local_store
