/*
 * Checks get_contract_data against an in-memory store whose only working read is read_chunk_range.
 * The fixture lays two full 4 MiB chunks and one of 1000 bytes out as three slots, and the tests
 * compare ranges with bytes cut from the stored chunks. The recorded reads show which chunks were
 * visited, which the returned bytes alone cannot tell.
 */
#include <gtest/gtest.h>

#include <map>

#include "tolm_base/log/log.h"
#include "tolm_test/run_coro.h"
#include "zel_revev/local_store/local_store.h"

namespace zel_revev::local_store {
namespace {

using tolm_test::run_coro;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMiB4 = 4194304;

// Chunks in memory; every range read is recorded.
class MemoryStore final : public LocalStore {
 public:
  ChunkId add(Bytes data) {
    // The id has to be computed before the bytes are moved into the map.
    auto id = tolm_chunk_lib::chunk_id_calculate(data);
    chunks_[id.to_string()] = std::move(data);
    return id;
  }

  Task<void> put_chunk(ChunkId, std::span<const uint8_t>) override { co_return HalvoError(HalvoErrorCode::NotSupport); }
  Task<std::unique_ptr<Chunk>> get_chunk(ChunkId) override { co_return HalvoError(HalvoErrorCode::NotSupport); }
  Task<std::vector<uint8_t>> read_chunk_range(ChunkId id, uint64_t start, uint64_t end) override {
    // Recorded before the lookup, so a read of a missing chunk is noted as well.
    reads.push_back({id, start, end});
    auto it = chunks_.find(id.to_string());
    if (it == chunks_.end()) co_return HalvoError(HalvoErrorCode::NotFound, "no chunk");
    // There is no range check here: the caller must keep start <= end <= the chunk's length, as
    // contract_data does by capping the end at the length in the id.
    co_return Bytes(it->second.begin() + static_cast<ptrdiff_t>(start), it->second.begin() + static_cast<ptrdiff_t>(end));
  }
  Task<std::unique_ptr<ChunkRead>> get_chunk_reader(ChunkId) override {
    co_return HalvoError(HalvoErrorCode::NotSupport);
  }
  boost::asio::awaitable<bool> exist(ChunkId id) override { co_return chunks_.count(id.to_string()) > 0; }
  Task<void> remove_chunk(ChunkId) override { co_return HalvoError(HalvoErrorCode::NotSupport); }

  const Bytes& bytes(const ChunkId& id) { return chunks_.at(id.to_string()); }

  struct Read {
    ChunkId id;
    uint64_t start, end;
  };
  std::vector<Read> reads;

 private:
  std::map<std::string, Bytes> chunks_;
};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // i * 7 alone repeats every 256 bytes; the shifted term adds one per 512-byte block. With seed
  // 1, byte 0 is 1 and byte 512 is 2, so a read from a wrong block shows up.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

class ContractDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slots start at 0, 4194304 and 8388608. The data of the last chunk ends at 8389608 and
    // its slot at 12582912; the offsets in the tests are built on these numbers.
    c0_ = store_.add(pattern(kMiB4, 1));
    c1_ = store_.add(pattern(kMiB4, 2));
    c2_ = store_.add(pattern(1000, 3));
    list_ = {c0_, c1_, c2_};
  }
  HalvoResult<Bytes> read(uint64_t start, uint64_t end, uint32_t chunk_size = kMiB4) {
    return run_coro(store_.get_contract_data(list_, start, end, chunk_size));
  }
  Bytes part(const ChunkId& id, size_t from, size_t to) {
    const auto& b = store_.bytes(id);
    return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(to));
  }
  static Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  MemoryStore store_;
  ChunkId c0_, c1_, c2_;
  std::vector<ChunkId> list_;
};

TEST_F(ContractDataTest, RangesAcrossSlotsShortChunkAndZeroFill) {
  // Across the first two full chunks.
  auto a = read(4194300, 4194304 + 20);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, cat(part(c0_, 4194300, kMiB4), part(c1_, 0, 20)));

  // Wholly inside the zero tail of the short last slot: the chunk is not read.
  store_.reads.clear();
  auto z = read(8389608, 8389608 + 1024);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(*z, Bytes(1024, 0));
  for (const auto& r : store_.reads) EXPECT_FALSE(r.id == c2_);

  // Data bytes of the short chunk, then zeros.
  auto m = read(8389000, 8389000 + 1024);
  ASSERT_TRUE(m.ok());
  // 8389000 is offset 392 of the last slot: 608 data bytes up to 1000, and 416 zeros make up the
  // 1024.
  EXPECT_EQ(*m, cat(part(c2_, 392, 1000), Bytes(416, 0)));

  // Starting in the last slot and running past the slot space: shorter.
  auto past = read(2 * uint64_t{kMiB4} + 10, 3 * uint64_t{kMiB4} + 500);
  ASSERT_TRUE(past.ok());
  // 4194794 bytes are asked for, but only 4194294 remain in the last slot.
  EXPECT_EQ(past->size(), kMiB4 - 10);
  EXPECT_EQ(*past, cat(part(c2_, 10, 1000), Bytes(kMiB4 - 1000, 0)));
}

TEST_F(ContractDataTest, EmptyRangeStillVisitsItsChunkAndEndAtSlotBoundaryReadsNothingMore) {
  store_.reads.clear();
  auto e = read(100, 100);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->empty());
  // Offset 100 lies within the chunk's data, so the store is still asked, for [100, 100). A
  // missing chunk would therefore fail even an empty range.
  ASSERT_EQ(store_.reads.size(), 1u);
  EXPECT_EQ(store_.reads[0].start, 100u);
  EXPECT_EQ(store_.reads[0].end, 100u);

  // An end on a slot boundary visits the next chunk with an empty read.
  store_.reads.clear();
  auto whole = read(0, kMiB4);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, store_.bytes(c0_));
  ASSERT_EQ(store_.reads.size(), 2u);
  EXPECT_TRUE(store_.reads[1].id == c1_);
  // The first chunk used up the whole range, which leaves [0, 0) for the second.
  EXPECT_EQ(store_.reads[1].end, 0u);
}

TEST_F(ContractDataTest, RefusesBadArgumentsAndOversizedChunksBeforeReturningAnything) {
  tolm_base::log::ScopedCapture cap;
  store_.reads.clear();
  EXPECT_EQ(read(0, 10, 0).error().code(), HalvoErrorCode::InvalidParam);
  EXPECT_EQ(read(20, 10).error().code(), HalvoErrorCode::InvalidParam);
  // Both refusals come before the loop over the slots, so the store has seen no read.
  EXPECT_TRUE(store_.reads.empty());

  // A chunk of chunk_size + 1 bytes among the visited ones.
  auto big = store_.add(pattern(1025, 9));
  list_ = {store_.add(pattern(1024, 8)), big};
  // The first chunk fits its slot exactly and is read; the second is refused by the length in its
  // id. The caller gets the error and none of the first 1024 bytes.
  auto r = read(0, 2048, 1024);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Failed);
  EXPECT_EQ(r.error().msg(), "chunk " + big.to_string() + " len 1025 big than 1024");
  EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Error, "zel_rivo_revev::contract_store",
                            "chunk " + big.to_string() + " len 1025 big than 1024"));

  // A missing chunk's error comes back unchanged.
  list_ = {tolm_chunk_lib::chunk_id_calculate(pattern(10, 4))};
  EXPECT_EQ(read(0, 5, 1024).error().code(), HalvoErrorCode::NotFound);
}

}  // namespace
}  // namespace zel_revev::local_store
