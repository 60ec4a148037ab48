/*
 * Tests RevevLocalStore through the cache manager, with three kinds of cache beneath it. The
 * fixture's cache on a temporary directory serves the round trip and the failing reads; a cache
 * whose chunks note the reading thread shows where range copies run; a cache that can be made to
 * fail shows that its errors reach the caller. The tests share 3000 bytes of data and their chunk
 * id, but SetUp stores nothing: a test that needs the chunk puts it first.
 */
#include "zel_revev/local_store/local_store.h"

#include <gtest/gtest.h>

#include <random>
#include <atomic>
#include <thread>

#include "chunk_cache/local_chunk_cache.h"
#include "chunk_cache_testing/fault_chunk_cache.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/temp_dir.h"

namespace zel_revev::local_store {
namespace {

namespace fs = std::filesystem;
using tolm_test::run_coro;
using tolm_base::HalvoErrorCode;

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    auto cache = chunk_cache::LocalChunkCache::create_sync("default", {{dir_, uint64_t{4} << 30}});
    ASSERT_TRUE(cache.ok());
    auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
    manager->set_cache(*cache);
    store_ = std::make_shared<RevevLocalStore>(manager);
    // The fixed seed gives the same bytes, and so the same chunk id, on every run.
    std::mt19937 rng(7);
    data_.resize(3000);
    for (auto& b : data_) b = static_cast<uint8_t>(rng());
    id_ = tolm_chunk_lib::chunk_id_calculate(data_);
  }

  tolm_test::TestTempDir temp_;
  fs::path dir_;
  std::shared_ptr<LocalStore> store_;
  std::vector<uint8_t> data_;
  ChunkId id_;
};

TEST_F(LocalStoreTest, StoredChunkReadsBackEveryWay) {
  EXPECT_FALSE(run_coro(store_->has_chunk(id_)));
  ASSERT_TRUE(run_coro(store_->put_chunk(id_, data_)).ok());
  EXPECT_TRUE(run_coro(store_->exist(id_)));

  EXPECT_EQ(*run_coro(store_->read_chunk_range(id_, 0, data_.size())), data_);
  EXPECT_EQ(*run_coro(store_->read_chunk_range(id_, 10, 20)),
            std::vector<uint8_t>(data_.begin() + 10, data_.begin() + 20));
  // An empty range inside a stored chunk is a success with no bytes, not an error.
  EXPECT_TRUE(run_coro(store_->read_chunk_range(id_, 5, 5))->empty());

  auto chunk = run_coro(store_->get_chunk(id_));
  ASSERT_TRUE(chunk.ok());
  // Hashing the returned bytes again compares the content with the id, not just the length.
  EXPECT_EQ((*chunk)->calculate_id(), id_);

  auto reader = run_coro(store_->get_chunk_reader(id_));
  ASSERT_TRUE(reader.ok());
  std::vector<uint8_t> out, buf(1024);
  // Only the first n bytes of buf belong to the current read; the rest may be left from the one
  // before. A read of 0 bytes ends the loop.
  for (size_t n; (n = *(*reader)->read(buf)) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + n);
  EXPECT_EQ(out, data_);
}

TEST_F(LocalStoreTest, MissingChunkAndBadRangesFail) {
  EXPECT_EQ(run_coro(store_->get_chunk(id_)).error().code(), HalvoErrorCode::NotFound);
  // Even an empty range needs the chunk to be there, because the source is opened before the range
  // is looked at.
  EXPECT_EQ(run_coro(store_->read_chunk_range(id_, 0, 0)).error().code(), HalvoErrorCode::NotFound);
  ASSERT_TRUE(run_coro(store_->put_chunk(id_, data_)).ok());
  struct Case {
    uint64_t start, end;
  };
  // One range is reversed, one ends a single byte behind the 3000 bytes, and one lies wholly
  // outside. The chunk is stored by now, so the error can only come from the range check.
  for (Case c : {Case{10, 5}, Case{0, 3001}, Case{3001, 3002}}) {
    auto r = run_coro(store_->read_chunk_range(id_, c.start, c.end));
    ASSERT_FALSE(r.ok()) << c.start << ".." << c.end;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
  }
}

// A chunk that notes the thread its bytes are read on.
class ThreadNotingChunk final : public tolm_chunk_lib::Chunk {
 public:
  explicit ThreadNotingChunk(std::vector<uint8_t> data) : data_(std::move(data)) {}
  tolm_chunk_lib::chunk::ConstBytes as_slice() const override {
    // Noted in as_slice because a range read without a file descriptor takes its bytes from there.
    reader_.store(std::this_thread::get_id());
    return data_;
  }
  tolm_chunk_lib::ChunkMeta get_meta() const override { return tolm_chunk_lib::MemChunkMeta{data_}; }
  uint64_t len() const override { return data_.size(); }
  std::vector<uint8_t> into_vec() && override { return std::move(data_); }
  static std::thread::id reader() { return reader_.load(); }

 protected:
  uint64_t data_len() const override { return data_.size(); }

 private:
  std::vector<uint8_t> data_;
  // Static, because the cache creates the chunk and the store consumes it, so the test never holds
  // the object. Atomic, because it is written on a pool thread and read on the test's.
  static inline std::atomic<std::thread::id> reader_;
};

// Answers every id with a fresh chunk over a copy of the same bytes. Puts and removals succeed
// without doing anything, so a test needs no put before it reads.
class NotingCache final : public chunk_cache::ChunkCache {
 public:
  explicit NotingCache(std::vector<uint8_t> data) : data_(std::move(data)) {}
  chunk_cache::local_chunk_cache::Task<std::unique_ptr<Chunk>> get_chunk(ChunkId, chunk_cache::ChunkType) override {
    co_return std::unique_ptr<Chunk>(std::make_unique<ThreadNotingChunk>(data_));
  }
  chunk_cache::local_chunk_cache::Task<std::unique_ptr<tolm_chunk_lib::ChunkMut>> new_chunk(ChunkId) override {
    co_return tolm_base::HalvoError(HalvoErrorCode::NotSupport, "no");
  }
  chunk_cache::local_chunk_cache::Task<void> remove_chunk(ChunkId) override { co_return tolm_base::halvo_ok(); }
  chunk_cache::local_chunk_cache::Task<void> put_chunk(ChunkId, const Chunk&) override {
    co_return tolm_base::halvo_ok();
  }
  boost::asio::awaitable<bool> exist(ChunkId) override { co_return true; }
  chunk_cache::local_chunk_cache::Task<tolm_chunk_lib::ChunkMeta> get_chunk_meta(ChunkId,
                                                                                 chunk_cache::ChunkType) override {
    co_return tolm_chunk_lib::ChunkMeta(tolm_chunk_lib::MemChunkMeta{data_});
  }

 private:
  std::vector<uint8_t> data_;
};

// The copy out of the chunk (page faults, for a mapped one) runs on the
// blocking pool, not on the thread that runs the caller.
TEST_F(LocalStoreTest, RangeReadsCopyOffTheCallersThread) {
  auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
  manager->set_cache(std::make_shared<NotingCache>(data_));
  RevevLocalStore store(manager);
  auto r = run_coro(store.read_chunk_range(id_, 100, 200));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, std::vector<uint8_t>(data_.begin() + 100, data_.begin() + 200));
  // run_coro runs the caller on this thread.
  EXPECT_NE(ThreadNotingChunk::reader(), std::thread::id());
  EXPECT_NE(ThreadNotingChunk::reader(), std::this_thread::get_id());
}

TEST_F(LocalStoreTest, CacheErrorsPassThrough) {
  auto faulty = std::make_shared<chunk_cache::testing::FaultChunkCache>(
      std::make_shared<chunk_cache::testing::MemoryChunkCache>());
  auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
  manager->set_cache(faulty);
  RevevLocalStore store(manager);
  // Set after the store is built and before the put, so the put is the call that meets the full
  // cache.
  faulty->set_full(true);
  auto r = run_coro(store.put_chunk(id_, data_));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Failed);
  // The failed put must not leave the chunk visible as stored.
  EXPECT_FALSE(run_coro(store.exist(id_)));
}

}  // namespace
}  // namespace zel_revev::local_store
