#pragma once
// The chunk cache interface: what the single-directory cache, the weighted
// cache over several directories and the test doubles all offer. Every
// operation is asynchronous; file work runs on the blocking pool.

#include <cstdint>
#include <memory>
#include <utility>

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

// A chunk opened for a reader that takes its bytes itself (a server sending
// them as they are read): the chunk's file, open for reading and of the id's
// length when opened, or, from a cache that keeps no files, the chunk.
class ChunkSource {
 public:
  ChunkSource() = default;
  static ChunkSource from_file(int fd, uint64_t len) {
    ChunkSource s;
    s.fd_ = fd;
    s.len_ = len;
    return s;
  }
  static ChunkSource from_chunk(std::unique_ptr<Chunk> chunk) {
    ChunkSource s;
    s.len_ = chunk ? chunk->len() : 0;
    s.chunk_ = std::move(chunk);
    return s;
  }
  ChunkSource(ChunkSource&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), len_(o.len_), chunk_(std::move(o.chunk_)) {}
  ChunkSource& operator=(ChunkSource&& o) noexcept;
  ChunkSource(const ChunkSource&) = delete;
  ChunkSource& operator=(const ChunkSource&) = delete;
  ~ChunkSource();

  // -1 when the source is a chunk.
  int fd() const { return fd_; }
  // The file's length when it was opened, or the chunk's length.
  uint64_t len() const { return len_; }
  const Chunk* chunk() const { return chunk_.get(); }

 private:
  int fd_ = -1;
  uint64_t len_ = 0;
  std::unique_ptr<Chunk> chunk_;
};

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
  // The chunk to be read by the caller, with get_chunk's checks and errors.
  // This form hands over the mapped chunk; caches over files give the file.
  virtual Task<ChunkSource> open_chunk_source(ChunkId id);
};

}  // namespace chunk_cache::local_chunk_cache

namespace chunk_cache {
using local_chunk_cache::ChunkCache;
using local_chunk_cache::ChunkSource;
using local_chunk_cache::ChunkType;
}  // namespace chunk_cache
