/*
 * Chunk bytes sit in a map keyed by the id's text, and the store calls reach that map under one
 * mutex. Range reads are counted, and the count can set off one pending replacement of a chunk's
 * bytes, so a test can change data between two reads. Nothing compares the bytes with the id,
 * which lets a test store bytes that do not belong to it.
 */
#pragma once
// A LocalStore that keeps chunks in memory, for tests that need chunk bytes
// but not the chunk cache.

#include <map>
#include <mutex>
#include <optional>

#include "tolm_chunk_lib/mem_chunk.h"
#include "zel_revev/local_store/local_store.h"

namespace zel_rivo_revev::test_util {

class MemLocalStore final : public zel_revev::local_store::LocalStore {
 public:
  using ChunkId = tolm_base::ChunkId;
  template <class T>
  using Task = zel_revev::local_store::Task<T>;

  void put(const ChunkId& id, std::vector<uint8_t> data) {
    std::lock_guard lock(mu_);
    chunks_[id.to_string()] = std::move(data);
  }
  // The chunk's bytes become `data` once `reads` more range reads of any
  // chunk were served: bytes that change on disk while an answer is on its
  // way.
  void put_after_reads(const ChunkId& id, size_t reads, std::vector<uint8_t> data) {
    std::lock_guard lock(mu_);
    // One change can wait at a time; a second call replaces the first. `reads` starts at 1: with
    // 1, the next range read is still answered from the old bytes and a read after it sees `data`.
    later_ = Later{id.to_string(), reads, std::move(data)};
  }
  size_t range_reads() const {
    std::lock_guard lock(mu_);
    return range_reads_;
  }

  Task<void> put_chunk(ChunkId id, std::span<const uint8_t> data) override {
    put(id, std::vector<uint8_t>(data.begin(), data.end()));
    co_return tolm_base::halvo_ok();
  }
  Task<std::unique_ptr<tolm_chunk_lib::Chunk>> get_chunk(ChunkId id) override {
    HALVO_CO_TRY(auto data, find(id));
    co_return std::unique_ptr<tolm_chunk_lib::Chunk>(
        std::make_unique<tolm_chunk_lib::MemChunk>(std::move(data)));
  }
  Task<std::vector<uint8_t>> read_chunk_range(ChunkId id, uint64_t start, uint64_t end) override {
    // find copies the bytes before the count goes up, so the read that sets off the pending change
    // still answers with the old ones. It also takes and frees mu_ itself, which is why the lock
    // below starts only afterwards: mu_ is not recursive. An unknown id fails here and is not
    // counted.
    HALVO_CO_TRY(auto data, find(id));
    {
      std::lock_guard lock(mu_);
      ++range_reads_;
      if (later_ && --later_->reads == 0) {
        chunks_[later_->id] = std::move(later_->data);
        later_.reset();
      }
    }
    if (start > end || end > data.size()) {
      co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::OutOfLimit, "MemLocalStore: range past the chunk");
    }
    co_return std::vector<uint8_t>(data.begin() + static_cast<ptrdiff_t>(start),
                                   data.begin() + static_cast<ptrdiff_t>(end));
  }
  Task<std::unique_ptr<tolm_chunk_lib::ChunkRead>> get_chunk_reader(ChunkId) override {
    co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotSupport, "MemLocalStore: no chunk reader");
  }
  boost::asio::awaitable<bool> exist(ChunkId id) override { co_return find(id).ok(); }
  Task<void> remove_chunk(ChunkId id) override {
    std::lock_guard lock(mu_);
    chunks_.erase(id.to_string());
    co_return tolm_base::halvo_ok();
  }

 private:
  tolm_base::HalvoResult<std::vector<uint8_t>> find(const ChunkId& id) const {
    std::lock_guard lock(mu_);
    auto it = chunks_.find(id.to_string());
    if (it == chunks_.end()) return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotFound, "no chunk " + id.to_string());
    return it->second;
  }
  mutable std::mutex mu_;
  std::map<std::string, std::vector<uint8_t>> chunks_;
  size_t range_reads_ = 0;
  struct Later {
    std::string id;
    size_t reads = 0;
    std::vector<uint8_t> data;
  };
  std::optional<Later> later_;
};

}  // namespace zel_rivo_revev::test_util
