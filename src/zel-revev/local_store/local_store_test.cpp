#include "zel_revev/local_store/local_store.h"

#include <gtest/gtest.h>

#include <random>

#include "chunk_cache/local_chunk_cache.h"
#include "chunk_cache_testing/fault_chunk_cache.h"
#include "chunk_cache_testing/run.h"

namespace zel_revev::local_store {
namespace {

namespace fs = std::filesystem;
using chunk_cache::testing::run_await;
using tolm_base::HalvoErrorCode;

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "local-store-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto cache = chunk_cache::LocalChunkCache::create_sync("default", {{dir_, uint64_t{4} << 30}});
    ASSERT_TRUE(cache.ok());
    auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
    manager->set_cache(*cache);
    store_ = std::make_shared<RevevLocalStore>(manager);
    std::mt19937 rng(7);
    data_.resize(3000);
    for (auto& b : data_) b = static_cast<uint8_t>(rng());
    id_ = tolm_chunk_lib::chunk_id_calculate(data_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::shared_ptr<LocalStore> store_;
  std::vector<uint8_t> data_;
  ChunkId id_;
};

TEST_F(LocalStoreTest, StoredChunkReadsBackEveryWay) {
  EXPECT_FALSE(run_await(store_->has_chunk(id_)));
  ASSERT_TRUE(run_await(store_->put_chunk(id_, data_)).ok());
  EXPECT_TRUE(run_await(store_->exist(id_)));

  EXPECT_EQ(*run_await(store_->read_chunk_range(id_, 0, data_.size())), data_);
  EXPECT_EQ(*run_await(store_->read_chunk_range(id_, 10, 20)),
            std::vector<uint8_t>(data_.begin() + 10, data_.begin() + 20));
  EXPECT_TRUE(run_await(store_->read_chunk_range(id_, 5, 5))->empty());

  auto chunk = run_await(store_->get_chunk(id_));
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ((*chunk)->calculate_id(), id_);

  auto reader = run_await(store_->get_chunk_reader(id_));
  ASSERT_TRUE(reader.ok());
  std::vector<uint8_t> out, buf(1024);
  for (size_t n; (n = *(*reader)->read(buf)) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + n);
  EXPECT_EQ(out, data_);
}

TEST_F(LocalStoreTest, MissingChunkAndBadRangesFail) {
  EXPECT_EQ(run_await(store_->get_chunk(id_)).error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(run_await(store_->read_chunk_range(id_, 0, 0)).error().code(), HalvoErrorCode::NotFound);
  ASSERT_TRUE(run_await(store_->put_chunk(id_, data_)).ok());
  struct Case {
    uint64_t start, end;
  };
  for (Case c : {Case{10, 5}, Case{0, 3001}, Case{3001, 3002}}) {
    auto r = run_await(store_->read_chunk_range(id_, c.start, c.end));
    ASSERT_FALSE(r.ok()) << c.start << ".." << c.end;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
  }
}

TEST_F(LocalStoreTest, CacheErrorsPassThrough) {
  auto faulty = std::make_shared<chunk_cache::testing::FaultChunkCache>(
      std::make_shared<chunk_cache::testing::MemoryChunkCache>());
  auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
  manager->set_cache(faulty);
  RevevLocalStore store(manager);
  faulty->set_full(true);
  auto r = run_await(store.put_chunk(id_, data_));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Failed);
  EXPECT_FALSE(run_await(store.exist(id_)));
}

}  // namespace
}  // namespace zel_revev::local_store
