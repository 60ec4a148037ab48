/*
 * Holds one replaceable chunk cache and forwards each request to it. A request copies the shared
 * handle under a shared lock, then awaits the cache with no lock held, so set_cache can swap the
 * handle meanwhile. Without a cache, requests answer NotInit, or false for exist.
 */
#include "chunk_cache/chunk_manager.h"

#include <mutex>

namespace chunk_cache::chunk_manager {

namespace {

// For "get_chunk" the text begins "ChunkCacheManager::get_chunk/cache error".
tolm_base::HalvoError no_cache(const char* op) {
  return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotInit,
                    std::string("ChunkCacheManager::") + op + "/cache error: no chunk cache installed");
}

}  // namespace

Task<std::shared_ptr<ChunkCacheManager>> ChunkCacheManager::open_local(
    std::string name, std::vector<local_chunk_cache::CachePathConfig> paths) {
  HALVO_CO_TRY(auto cache, co_await local_chunk_cache::LocalChunkCache::create(std::move(name), std::move(paths)));
  auto manager = std::make_shared<ChunkCacheManager>();
  manager->set_cache(std::move(cache));
  co_return manager;
}

// A null cache is accepted and puts the manager back into the state where requests fail with
// NotInit.
void ChunkCacheManager::set_cache(std::shared_ptr<ChunkCache> cache) {
  std::shared_ptr<ChunkCache> previous;
  {
    std::unique_lock lock(mu_);
    previous = std::exchange(cache_, std::move(cache));
  }
  // The old cache, if this was its last handle, goes outside the lock.
}

std::shared_ptr<ChunkCache> ChunkCacheManager::cache() const {
  std::shared_lock lock(mu_);
  return cache_;
}

Task<std::unique_ptr<Chunk>> ChunkCacheManager::get_chunk(ChunkId id, ChunkType type) {
  // The copy lives in the coroutine frame, so the cache outlives the awaited call even if it is
  // replaced.
  auto c = cache();
  if (!c) co_return no_cache("get_chunk");
  co_return co_await c->get_chunk(id, type);
}

Task<void> ChunkCacheManager::put_chunk(ChunkId id, const Chunk& chunk) {
  auto c = cache();
  if (!c) co_return no_cache("put_chunk");
  co_return co_await c->put_chunk(id, chunk);
}

boost::asio::awaitable<bool> ChunkCacheManager::exist(ChunkId id) {
  auto c = cache();
  // The caller cannot tell a missing cache from a missing chunk here.
  if (!c) co_return false;
  co_return co_await c->exist(id);
}

Task<local_chunk_cache::ChunkSource> ChunkCacheManager::open_chunk_source(ChunkId id) {
  auto c = cache();
  if (!c) co_return no_cache("open_chunk_source");
  co_return co_await c->open_chunk_source(id);
}

Task<void> ChunkCacheManager::remove_chunk(ChunkId id) {
  auto c = cache();
  if (!c) co_return no_cache("remove_chunk");
  co_return co_await c->remove_chunk(id);
}

}  // namespace chunk_cache::chunk_manager
