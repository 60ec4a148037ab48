/*
 * Each download is recorded, then checked for a planned failure, then has its chunks looked up,
 * and only after that are they indexed in the cache. A planned failure or an unknown chunk
 * therefore ends the call before anything is stored. The mutex guards the offered data, the
 * pending failure and the call list, and is released before the indexing awaits.
 */
#pragma once
// A downloader for tests: it "fetches" chunks from bytes the test hands it as
// the owner's data and stores each through RevevChunkCache::index_chunk with
// the chunk size as its parameter, so the chunk and its merkle record are
// real. Records every call; can be told to fail.

#include <map>
#include <mutex>
#include <optional>

#include "tolm_chunk_lib/mem_chunk.h"
#include "zel_revev/local_tolm_stack_file_downloader/file_downloader.h"
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"

namespace zel_rivo_revev::test_util {

class FakeDownloader final : public zel_revev::local_tolm_stack_file_downloader::FileDownloader {
 public:
  struct Call {
    std::vector<tolm_base::ChunkId> chunks;
    std::vector<tolm_base::ObjectId> sources;
    uint32_t chunk_size = 0;
    uint64_t expire_at = 0;
    tolm_base::ObjectId contract_id;
  };

  explicit FakeDownloader(std::shared_ptr<zel_revev::revev_chunk_cache::TransChunkCache> cache)
      : cache_(std::move(cache)) {}

  // A second offer for the same id replaces the first.
  void offer(const tolm_base::ChunkId& id, std::vector<uint8_t> data) {
    std::lock_guard lock(mu_);
    owner_data_[id.to_string()] = std::move(data);
  }
  // Holds one failure at a time; setting another before the next download overwrites it.
  void fail_next(tolm_base::HalvoError e) {
    std::lock_guard lock(mu_);
    failure_ = std::move(e);
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  boost::asio::awaitable<tolm_base::HalvoResult<void>> download(std::vector<tolm_base::ChunkId> chunks,
                                                                std::vector<tolm_base::ObjectId> sources,
                                                                uint32_t chunk_size, uint64_t expire_at,
                                                                tolm_base::ObjectId contract_id) override {
    std::vector<std::pair<tolm_base::ChunkId, std::vector<uint8_t>>> todo;
    {
      std::lock_guard lock(mu_);
      // Recorded ahead of the failure check, so failed calls are listed too.
      calls_.push_back(Call{chunks, sources, chunk_size, expire_at, contract_id});
      if (failure_) {
        auto e = std::move(*failure_);
        // Moving the error out leaves the optional engaged; without the reset, later downloads
        // would fail as well.
        failure_.reset();
        co_return e;
      }
      for (const auto& c : chunks) {
        auto it = owner_data_.find(c.to_string());
        if (it == owner_data_.end()) {
          co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotFound, "owner has no chunk " + c.to_string());
        }
        // Copies the bytes, so the same chunk can be downloaded again.
        todo.emplace_back(c, it->second);
      }
    }
    // The chunk size as four bytes, highest first: 65536 becomes 00 01 00 00.
    std::vector<uint8_t> params{static_cast<uint8_t>(chunk_size >> 24), static_cast<uint8_t>(chunk_size >> 16),
                                static_cast<uint8_t>(chunk_size >> 8), static_cast<uint8_t>(chunk_size)};
    for (auto& [id, data] : todo) {
      tolm_chunk_lib::MemChunk chunk(std::move(data));
      auto indexing = cache_->index_chunk(id, chunk, params);
      // Awaited while this iteration's chunk is still alive. An error stops the loop, with the
      // earlier chunks already indexed.
      HALVO_CO_CHECK(co_await std::move(indexing));
    }
    co_return tolm_base::halvo_ok();
  }

 private:
  std::shared_ptr<zel_revev::revev_chunk_cache::TransChunkCache> cache_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<uint8_t>> owner_data_;
  std::optional<tolm_base::HalvoError> failure_;
  std::vector<Call> calls_;
};

}  // namespace zel_rivo_revev::test_util
