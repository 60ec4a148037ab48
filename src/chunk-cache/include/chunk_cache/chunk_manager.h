#pragma once
// The one place through which the daemon reaches chunk data: it holds the
// installed chunk cache and forwards requests to it. The lock guards only the
// handle, so installing a cache never waits for running requests, and a
// request finishes on the cache it started with.

#include <memory>
#include <shared_mutex>

#include "chunk_cache/chunk_cache.h"
#include "chunk_cache/local_chunk_cache.h"

namespace chunk_cache::chunk_manager {

using local_chunk_cache::ChunkCache;
using local_chunk_cache::ChunkType;
using local_chunk_cache::Task;
using tolm_base::HalvoResult;
using tolm_chunk_lib::Chunk;
using tolm_chunk_lib::ChunkId;

class ChunkCacheManager {
 public:
  ChunkCacheManager() = default;

  // The daemon's start-up: a manager holding the local chunk cache opened
  // over the configured directories (LocalChunkCache::create).
  static Task<std::shared_ptr<ChunkCacheManager>> open_local(std::string name,
                                                            std::vector<local_chunk_cache::CachePathConfig> paths);

  void set_cache(std::shared_ptr<ChunkCache> cache);
  std::shared_ptr<ChunkCache> cache() const;

  // Before a cache is installed these fail with NotInit (exist: false).
  Task<std::unique_ptr<Chunk>> get_chunk(ChunkId id, ChunkType type);
  Task<void> put_chunk(ChunkId id, const Chunk& chunk);
  boost::asio::awaitable<bool> exist(ChunkId id);
  Task<local_chunk_cache::ChunkSource> open_chunk_source(ChunkId id);
  Task<void> remove_chunk(ChunkId id);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<ChunkCache> cache_;
};

}  // namespace chunk_cache::chunk_manager

namespace chunk_cache {
using chunk_manager::ChunkCacheManager;
}  // namespace chunk_cache
