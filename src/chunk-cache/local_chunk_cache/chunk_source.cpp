/*
 * Closes a source's descriptor once across moves and destruction, and supplies the general way to
 * open a source, from a memory-mapped chunk.
 */
#include <unistd.h>

#include "chunk_cache/chunk_cache.h"

namespace chunk_cache::local_chunk_cache {

ChunkSource& ChunkSource::operator=(ChunkSource&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source moved from keeps -1, so its destructor closes nothing.
    fd_ = std::exchange(o.fd_, -1);
    len_ = o.len_;
    chunk_ = std::move(o.chunk_);
  }
  return *this;
}

ChunkSource::~ChunkSource() {
  if (fd_ >= 0) ::close(fd_);
}

Task<ChunkSource> ChunkCache::open_chunk_source(ChunkId id) {
  HALVO_CO_TRY(auto chunk, co_await get_chunk(id, ChunkType::MMap));
  co_return ChunkSource::from_chunk(std::move(chunk));
}

}  // namespace chunk_cache::local_chunk_cache
