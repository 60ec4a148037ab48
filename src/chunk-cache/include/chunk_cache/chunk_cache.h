#pragma once
// The chunk cache interface: what the single-directory cache, the weighted
// cache over several directories and the test doubles all offer. Every
// operation is asynchronous; file work runs on the blocking pool.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_chunk_lib/chunk.h"

namespace chunk_cache::local_chunk_cache {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_chunk_lib::Chunk;
using tolm_chunk_lib::ChunkId;
using tolm_chunk_lib::ChunkMeta;
using tolm_chunk_lib::ChunkMut;

// Which chunk object a read gives: the file read whole into memory, or the
// file mapped. Any value other than Mem means MMap.
enum class ChunkType : uint8_t { Mem = 0, MMap = 1 };
inline bool is_mmap(ChunkType t) { return t != ChunkType::Mem; }

template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

class ChunkCache {
 public:
  virtual ~ChunkCache() = default;

  virtual Task<std::unique_ptr<Chunk>> get_chunk(ChunkId id, ChunkType type) = 0;
  // A writer over a new chunk file of the id's length.
  virtual Task<std::unique_ptr<ChunkMut>> new_chunk(ChunkId id) = 0;
  virtual Task<void> remove_chunk(ChunkId id) = 0;
  // Stores the chunk's bytes; the chunk is borrowed until the call returns
  // and its length must be the id's length.
  virtual Task<void> put_chunk(ChunkId id, const Chunk& chunk) = 0;
  // True when the chunk is stored whole; never fails.
  virtual boost::asio::awaitable<bool> exist(ChunkId id) = 0;
  virtual Task<ChunkMeta> get_chunk_meta(ChunkId id, ChunkType type) = 0;
};

}  // namespace chunk_cache::local_chunk_cache

namespace chunk_cache {
using local_chunk_cache::ChunkCache;
using local_chunk_cache::ChunkType;
}  // namespace chunk_cache
