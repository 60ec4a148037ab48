/*
 * Test doubles for a chunk cache: one stores bytes in a map, the other wraps a cache and injects
 * stalls and errors. Each chunk operation of the wrapper first awaits enter(), which counts the
 * call, waits out a stall and yields an error or nothing; only on nothing does the call go on to
 * the wrapped cache. Test controls and operations share state under mu_, and a stall period also
 * has its own Gate with its own mutex. Where both locks are held, mu_ is taken first. No lock is
 * held across a co_await.
 */
#include "chunk_cache_testing/fault_chunk_cache.h"

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "tolm_chunk_lib/mem_chunk.h"

namespace chunk_cache::testing {

namespace asio = boost::asio;

// ---- MemoryChunkCache ---------------------------------------------------------

HalvoResult<std::vector<uint8_t>> MemoryChunkCache::find(const ChunkId& id) const {
  std::lock_guard lock(mu_);
  auto it = chunks_.find(id);
  if (it == chunks_.end()) {
    return HalvoError(HalvoErrorCode::NotFound,
                      "MemoryChunkCache: chunk not stored, chunk=" + tolm_chunk_lib::chunk_id_text(id));
  }
  // The bytes are copied while the lock is still held, so a chunk handed out stays valid after
  // remove_chunk erases the entry.
  return it->second;
}

// The type is ignored: a request for MMap gets a MemChunk too.
Task<std::unique_ptr<Chunk>> MemoryChunkCache::get_chunk(ChunkId id, ChunkType) {
  HALVO_CO_TRY(auto bytes, find(id));
  co_return std::unique_ptr<Chunk>(std::make_unique<tolm_chunk_lib::MemChunk>(std::move(bytes)));
}

Task<std::unique_ptr<ChunkMut>> MemoryChunkCache::new_chunk(ChunkId) {
  co_return HalvoError(HalvoErrorCode::NotSupport, "MemoryChunkCache::new_chunk is not offered");
}

// Removing an id that is not stored also succeeds, since erase of an absent key does nothing.
Task<void> MemoryChunkCache::remove_chunk(ChunkId id) {
  std::lock_guard lock(mu_);
  chunks_.erase(id);
  co_return HalvoResult<void>();
}

Task<void> MemoryChunkCache::put_chunk(ChunkId id, const Chunk& chunk) {
  if (chunk.len() != tolm_chunk_lib::chunk_id_len(id)) {
    co_return HalvoError(HalvoErrorCode::InvalidParam, "MemoryChunkCache::put_chunk/chunk error: length mismatch");
  }
  auto data = chunk.as_slice().first(static_cast<size_t>(chunk.len()));
  std::lock_guard lock(mu_);
  // try_emplace keeps an existing entry, so a second put of the same id succeeds and leaves the
  // first bytes in place.
  chunks_.try_emplace(id, data.begin(), data.end());
  co_return HalvoResult<void>();
}

asio::awaitable<bool> MemoryChunkCache::exist(ChunkId id) {
  std::lock_guard lock(mu_);
  co_return chunks_.count(id) > 0;
}

Task<ChunkMeta> MemoryChunkCache::get_chunk_meta(ChunkId id, ChunkType) {
  HALVO_CO_TRY(auto bytes, find(id));
  co_return ChunkMeta(tolm_chunk_lib::MemChunkMeta{std::move(bytes)});
}

size_t MemoryChunkCache::size() const {
  std::lock_guard lock(mu_);
  return chunks_.size();
}

// ---- FaultChunkCache ------------------------------------------------------------

// The stalled calls of one stall period: each waits on a timer that never
// expires by itself and is cancelled on release.
struct FaultChunkCache::Gate {
  std::mutex mu;
  // Goes from false to true once and never back; a later stall gets a new Gate.
  bool open = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

// A second call for the same op replaces both the error and the remaining count.
void FaultChunkCache::fail(CacheOp op, HalvoError err, int times) {
  std::lock_guard lock(mu_);
  faults_.insert_or_assign(op, Fault{std::move(err), times});
}

void FaultChunkCache::stall(CacheOp op) {
  std::lock_guard lock(mu_);
  stalls_[op] = true;
  // Stalls of several ops share one gate, so release() frees them all together.
  if (!gate_) gate_ = std::make_shared<Gate>();
}

void FaultChunkCache::release() {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mu_);
    stalls_.clear();
    // Taking the gate out of gate_ ends this period: a stall() that follows makes a fresh gate and
    // cannot mix with the calls being freed here.
    gate = std::move(gate_);
  }
  if (!gate) return;
  std::lock_guard lock(gate->mu);
  // Set under the gate's lock, so a call that took the gate but has not queued its timer yet sees
  // it open and does not wait.
  gate->open = true;
  for (auto& t : gate->waiters) {
    // A timer is touched only on its own executor.
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
  gate->waiters.clear();
}

void FaultChunkCache::set_full(bool full) {
  std::lock_guard lock(mu_);
  full_ = full;
}

// Call counts are kept. Faults and the full state go first, so the calls that release() wakes no
// longer meet them.
void FaultChunkCache::clear() {
  {
    std::lock_guard lock(mu_);
    faults_.clear();
    full_ = false;
  }
  release();
}

// Counts calls that have queued a timer; it is 0 again once release() has dropped the gate.
size_t FaultChunkCache::stalled() const {
  std::lock_guard lock(mu_);
  if (!gate_) return 0;
  std::lock_guard glock(gate_->mu);
  return gate_->waiters.size();
}

size_t FaultChunkCache::calls(CacheOp op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

asio::awaitable<std::optional<HalvoError>> FaultChunkCache::enter(CacheOp op) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mu_);
    // Counted before the stall and the fault checks, so calls() includes calls that are still
    // waiting or that fail.
    ++calls_[op];
    // The shared_ptr copy keeps the gate alive after release() has cleared gate_.
    if (stalls_[op]) gate = gate_;
  }
  if (gate) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    bool wait = false;
    {
      std::lock_guard lock(gate->mu);
      if (!gate->open) {
        // The check of open and the push share one lock, so release() either finds this timer in
        // the list or has already opened the gate.
        gate->waiters.push_back(timer);
        wait = true;
      }
    }
    // Cancelling completes the wait with an error code; as_tuple returns it as a value, where
    // plain use_awaitable would throw.
    if (wait) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Locked only after the stall, so faults or a full disk set while the call waited still apply to
  // it.
  std::lock_guard lock(mu_);
  // Checked before faults_, so a call refused as full does not use up a counted fault.
  if (full_ && (op == CacheOp::PutChunk || op == CacheOp::NewChunk)) {
    const char* step = op == CacheOp::NewChunk ? "reserve file" : "write";
    co_return HalvoError(HalvoErrorCode::Failed, fmt::format("[FaultChunkCache] {} failed.err {} (os error {})", step,
                                                             std::strerror(ENOSPC), ENOSPC));
  }
  auto it = faults_.find(op);
  if (it == faults_.end()) co_return std::nullopt;
  // Copied out first, because the erase below destroys the stored error.
  HalvoError err = it->second.err;
  // With times = 2 the first call leaves 1, the second reaches 0 and erases the entry, and the
  // third passes. A count that is not positive is never lowered, so that fault stays.
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  co_return err;
}

Task<std::unique_ptr<Chunk>> FaultChunkCache::get_chunk(ChunkId id, ChunkType type) {
  if (auto e = co_await enter(CacheOp::GetChunk)) co_return std::move(*e);
  co_return co_await inner_->get_chunk(id, type);
}

Task<std::unique_ptr<ChunkMut>> FaultChunkCache::new_chunk(ChunkId id) {
  if (auto e = co_await enter(CacheOp::NewChunk)) co_return std::move(*e);
  co_return co_await inner_->new_chunk(id);
}

Task<void> FaultChunkCache::remove_chunk(ChunkId id) {
  if (auto e = co_await enter(CacheOp::RemoveChunk)) co_return std::move(*e);
  co_return co_await inner_->remove_chunk(id);
}

// The chunk is held by reference through a stall as well, so the caller must keep it alive until
// the task ends.
Task<void> FaultChunkCache::put_chunk(ChunkId id, const Chunk& chunk) {
  if (auto e = co_await enter(CacheOp::PutChunk)) co_return std::move(*e);
  co_return co_await inner_->put_chunk(id, chunk);
}

asio::awaitable<bool> FaultChunkCache::exist(ChunkId id) {
  // A bool cannot carry the error, so its code and text are dropped.
  if (auto e = co_await enter(CacheOp::Exist)) co_return false;
  co_return co_await inner_->exist(id);
}

Task<ChunkMeta> FaultChunkCache::get_chunk_meta(ChunkId id, ChunkType type) {
  if (auto e = co_await enter(CacheOp::GetChunkMeta)) co_return std::move(*e);
  co_return co_await inner_->get_chunk_meta(id, type);
}

}  // namespace chunk_cache::testing
