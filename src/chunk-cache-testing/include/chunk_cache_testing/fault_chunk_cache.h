#pragma once
// Test doubles of the chunk cache.
//
// MemoryChunkCache keeps chunks in memory (reads give MemChunk objects of
// either type; new_chunk is not offered).
//
// FaultChunkCache wraps any cache and, on demand, fails an operation (once,
// n times or until cleared), stalls it until release(), or reports the disk
// full on put_chunk and new_chunk. Everything else reaches the wrapped cache.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "chunk_cache/chunk_cache.h"

namespace chunk_cache::testing {

using local_chunk_cache::ChunkCache;
using local_chunk_cache::ChunkType;
using local_chunk_cache::Task;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_chunk_lib::Chunk;
using tolm_chunk_lib::ChunkId;
using tolm_chunk_lib::ChunkMeta;
using tolm_chunk_lib::ChunkMut;

class MemoryChunkCache final : public ChunkCache {
 public:
  Task<std::unique_ptr<Chunk>> get_chunk(ChunkId id, ChunkType type) override;
  Task<std::unique_ptr<ChunkMut>> new_chunk(ChunkId id) override;
  Task<void> remove_chunk(ChunkId id) override;
  Task<void> put_chunk(ChunkId id, const Chunk& chunk) override;
  boost::asio::awaitable<bool> exist(ChunkId id) override;
  Task<ChunkMeta> get_chunk_meta(ChunkId id, ChunkType type) override;

  size_t size() const;

 private:
  HalvoResult<std::vector<uint8_t>> find(const ChunkId& id) const;
  mutable std::mutex mu_;
  std::map<ChunkId, std::vector<uint8_t>> chunks_;
};

enum class CacheOp : uint8_t { GetChunk, NewChunk, RemoveChunk, PutChunk, Exist, GetChunkMeta };

class FaultChunkCache final : public ChunkCache {
 public:
  explicit FaultChunkCache(std::shared_ptr<ChunkCache> inner) : inner_(std::move(inner)) {}

  // The next `times` calls of op fail with err (times < 0: every call until
  // clear()). A failed exist answers false.
  void fail(CacheOp op, HalvoError err, int times = -1);
  // Calls of op wait until release().
  void stall(CacheOp op);
  // Lets every waiting call go on and ends all stalls.
  void release();
  // put_chunk and new_chunk fail as they do on a full disk: new_chunk when
  // it reserves the chunk's blocks (before any writer exists), put_chunk
  // when it writes; both Failed with the system's ENOSPC text, and nothing
  // reaches the wrapped cache.
  void set_full(bool full);
  void clear();

  size_t stalled() const;
  size_t calls(CacheOp op) const;

  Task<std::unique_ptr<Chunk>> get_chunk(ChunkId id, ChunkType type) override;
  Task<std::unique_ptr<ChunkMut>> new_chunk(ChunkId id) override;
  Task<void> remove_chunk(ChunkId id) override;
  Task<void> put_chunk(ChunkId id, const Chunk& chunk) override;
  boost::asio::awaitable<bool> exist(ChunkId id) override;
  Task<ChunkMeta> get_chunk_meta(ChunkId id, ChunkType type) override;

  struct Gate;

 private:
  // Counts the call, waits out a stall and gives the injected error, if any.
  boost::asio::awaitable<std::optional<HalvoError>> enter(CacheOp op);

  struct Fault {
    HalvoError err;
    int times;
  };
  mutable std::mutex mu_;
  std::shared_ptr<ChunkCache> inner_;
  std::map<CacheOp, Fault> faults_;
  std::map<CacheOp, bool> stalls_;
  std::map<CacheOp, size_t> calls_;
  bool full_ = false;
  std::shared_ptr<Gate> gate_;
};

}  // namespace chunk_cache::testing
