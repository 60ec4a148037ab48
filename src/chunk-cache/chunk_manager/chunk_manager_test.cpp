/*
 * Tests the manager without a cache, over a real directory and during a cache swap, and then the
 * fault-injecting wrapper itself. Most steps run one coroutine to its end through run_coro; the
 * swap test drives its own io_context so that it can act while a request is suspended.
 */
#include "chunk_cache/chunk_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "chunk_cache/local_chunk_cache.h"
#include "chunk_cache_testing/fault_chunk_cache.h"
#include "test/test_util.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_chunk_lib/mmap_chunk.h"
#include "tolm_test/run_coro.h"

namespace chunk_cache::chunk_manager {
namespace {

using chunk_cache::testing::CacheOp;
using chunk_cache::testing::FaultChunkCache;
using chunk_cache::testing::MemoryChunkCache;
using tolm_test::run_coro;
using namespace chunk_cache::test;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_chunk_lib::MemRefChunk;

TEST(ChunkCacheManagerTest, WithoutACacheEveryRequestFails) {
  ChunkCacheManager m;
  auto c = make_chunk(8, 1);
  auto got = run_coro(m.get_chunk(c.id, ChunkType::Mem));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), HalvoErrorCode::NotInit);
  MemRefChunk src(c.data);
  EXPECT_EQ(run_coro(m.put_chunk(c.id, src)).error().code(), HalvoErrorCode::NotInit);
  EXPECT_FALSE(run_coro(m.exist(c.id)));
}

TEST(ChunkCacheManagerTest, ReadsGiveTheRequestedChunkKind) {
  TempDir dir;
  auto entry = local_chunk_cache::cache_path_from_config(dir.path(), 2);
  ASSERT_TRUE(entry.ok());
  // n = 2 gives 2 * 2^31 bytes, which is 4 GiB, so the weight checked further down is 4.
  EXPECT_EQ(entry->size, 4 * kGiB);
  // 2^33 * 2^31 is 2^64, one more than 64 bits can hold, so this is the smallest n that is
  // refused.
  EXPECT_EQ(local_chunk_cache::cache_path_from_config(dir.path(), uint64_t{1} << 33).error().code(),
            HalvoErrorCode::InvalidParam);
  std::vector<local_chunk_cache::CachePathConfig> cfg{*entry};
  auto opened = run_coro(ChunkCacheManager::open_local("default", std::move(cfg)));
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  ChunkCacheManager& m = **opened;
  EXPECT_EQ(std::dynamic_pointer_cast<LocalChunkCache>(m.cache())->disks()[0].second, 4u);
  auto c = make_chunk(500, 2);
  MemRefChunk src(c.data);
  ASSERT_TRUE(run_coro(m.put_chunk(c.id, src)).ok());
  EXPECT_TRUE(run_coro(m.exist(c.id)));
  auto mem = run_coro(m.get_chunk(c.id, ChunkType::Mem));
  auto mapped = run_coro(m.get_chunk(c.id, ChunkType::MMap));
  ASSERT_TRUE(mem.ok() && mapped.ok());
  // The casts tell the two kinds apart: the same stored chunk comes back as a different class
  // depending on the requested type.
  EXPECT_NE(dynamic_cast<tolm_chunk_lib::MemChunk*>(mem->get()), nullptr);
  EXPECT_NE(dynamic_cast<tolm_chunk_lib::MMapChunk*>(mapped->get()), nullptr);
  EXPECT_EQ((*mapped)->calculate_id(), c.id);
}

TEST(ChunkCacheManagerTest, RequestFinishesOnTheCacheItStartedWith) {
  auto first_store = std::make_shared<MemoryChunkCache>();
  auto first = std::make_shared<FaultChunkCache>(first_store);
  auto second = std::make_shared<MemoryChunkCache>();
  auto c = make_chunk(32, 3);
  MemRefChunk src(c.data);
  // Stored only in the first cache; the second stays empty, so a read that reached it would fail.
  ASSERT_TRUE(run_coro(first_store->put_chunk(c.id, src)).ok());

  ChunkCacheManager m;
  m.set_cache(first);
  first->stall(CacheOp::GetChunk);
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, m.get_chunk(c.id, ChunkType::Mem), boost::asio::use_future);
  // poll() runs what is ready and returns, leaving the request parked on its timer; run() would
  // block here, as that timer never expires by itself.
  ioc.poll();
  ASSERT_EQ(first->stalled(), 1u);
  m.set_cache(second);  // does not wait for the stalled request
  EXPECT_EQ(m.cache(), second);
  // This only posts the timer's cancel to ioc; the request resumes inside the run() that follows.
  first->release();
  ioc.run();
  auto got = fut.get();
  // Success shows that the read was served by the first cache, although the manager already held
  // the second.
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ((*got)->calculate_id(), c.id);
}

TEST(FaultChunkCacheTest, FailsCountedTimesAndReportsFull) {
  auto inner = std::make_shared<MemoryChunkCache>();
  FaultChunkCache f(inner);
  auto c = make_chunk(16, 4);
  MemRefChunk src(c.data);

  f.set_full(true);
  auto full = run_coro(f.put_chunk(c.id, src));
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.error().msg().find("No space left on device"), std::string::npos);
  // The refused put never reached the wrapped cache.
  EXPECT_EQ(inner->size(), 0u);
  f.set_full(false);
  ASSERT_TRUE(run_coro(f.put_chunk(c.id, src)).ok());

  // A count of 1 fails the first read and lets the second through.
  f.fail(CacheOp::GetChunk, HalvoError(HalvoErrorCode::IoError, "injected"), 1);
  EXPECT_EQ(run_coro(f.get_chunk(c.id, ChunkType::Mem)).error().msg(), "injected");
  EXPECT_TRUE(run_coro(f.get_chunk(c.id, ChunkType::Mem)).ok());
  // The default count of -1 keeps failing, hence two false answers in a row although the chunk is
  // stored.
  f.fail(CacheOp::Exist, HalvoError(HalvoErrorCode::IoError, "injected"));
  EXPECT_FALSE(run_coro(f.exist(c.id)));
  EXPECT_FALSE(run_coro(f.exist(c.id)));
  f.clear();
  EXPECT_TRUE(run_coro(f.exist(c.id)));
  // Two failed calls and one after clear() make 3: failed calls count, and clear() does not reset
  // the counter.
  EXPECT_EQ(f.calls(CacheOp::Exist), 3u);
}

}  // namespace
}  // namespace chunk_cache::chunk_manager
