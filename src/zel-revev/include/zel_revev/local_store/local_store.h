#pragma once
// LocalStore: how the contract logic, the chunk indexing and the HTTP routes
// store and read the chunks of contract data, without touching the chunk
// cache itself. RevevLocalStore is the daemon's implementation over the chunk
// cache manager. Errors of the chunk cache pass through unchanged.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chunk_cache/chunk_manager.h"
#include "tolm_chunk_lib/chunk_read.h"
#include "zel_revev/local_store/damaged_chunks.h"

namespace zel_revev::local_store {

using tolm_base::HalvoResult;
using tolm_chunk_lib::Chunk;
using tolm_chunk_lib::ChunkId;
using tolm_chunk_lib::ChunkRead;
template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

class LocalStore {
 public:
  virtual ~LocalStore() = default;

  // Stores the bytes as the chunk; they must stay alive until the call
  // returns and their length must be the id's length.
  virtual Task<void> put_chunk(ChunkId id, std::span<const uint8_t> data) = 0;
  // The chunk read whole into memory.
  virtual Task<std::unique_ptr<Chunk>> get_chunk(ChunkId id) = 0;
  // Bytes [start, end) of the chunk; start <= end <= the chunk's length.
  virtual Task<std::vector<uint8_t>> read_chunk_range(ChunkId id, uint64_t start, uint64_t end) = 0;
  // A byte stream over the chunk from its start.
  virtual Task<std::unique_ptr<ChunkRead>> get_chunk_reader(ChunkId id) = 0;
  // The chunk for a reader that takes the bytes itself: its file when the
  // store keeps files, else the chunk (this form: get_chunk).
  virtual Task<chunk_cache::ChunkSource> open_chunk_source(ChunkId id);
  // Whether the chunk is stored whole; never fails.
  virtual boost::asio::awaitable<bool> exist(ChunkId id) = 0;
  boost::asio::awaitable<bool> has_chunk(ChunkId id) { return exist(id); }
  // The chunk's file goes; a chunk not stored is no error.
  virtual Task<void> remove_chunk(ChunkId id) = 0;

  // The stored chunks found damaged, which every reader of this store
  // shares: the routes refuse them, the proofs leave them out and the sync
  // fetches them again.
  DamagedChunks& damaged() const { return damaged_; }

  // Bytes [start, end) of a contract's data, laid out as consecutive slots
  // of chunk_size bytes, one per chunk of chunk_list: a chunk's own bytes,
  // then zeros to the end of its slot. A range past the last slot gives only
  // the bytes of the existing slots. Reads one chunk at a time, in order,
  // through read_chunk_range. Fails (InvalidParam, before any read) for a
  // chunk_size of 0 or start > end, and (Failed) for a chunk longer than
  // chunk_size.
  Task<std::vector<uint8_t>> get_contract_data(std::vector<ChunkId> chunk_list, uint64_t start, uint64_t end,
                                               uint32_t chunk_size);

 private:
  mutable DamagedChunks damaged_;
};

class RevevLocalStore final : public LocalStore {
 public:
  explicit RevevLocalStore(std::shared_ptr<chunk_cache::ChunkCacheManager> manager)
      : manager_(std::move(manager)) {}

  Task<void> put_chunk(ChunkId id, std::span<const uint8_t> data) override;
  Task<std::unique_ptr<Chunk>> get_chunk(ChunkId id) override;
  Task<std::vector<uint8_t>> read_chunk_range(ChunkId id, uint64_t start, uint64_t end) override;
  Task<std::unique_ptr<ChunkRead>> get_chunk_reader(ChunkId id) override;
  Task<chunk_cache::ChunkSource> open_chunk_source(ChunkId id) override;
  boost::asio::awaitable<bool> exist(ChunkId id) override;
  Task<void> remove_chunk(ChunkId id) override;

 private:
  std::shared_ptr<chunk_cache::ChunkCacheManager> manager_;
};

}  // namespace zel_revev::local_store
