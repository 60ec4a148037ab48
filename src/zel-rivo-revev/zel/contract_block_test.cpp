// Reading contract data by offset over chunk slots of the chunk size.
#include "zel/contract_block.h"

#include <gtest/gtest.h>

#include "mem_local_store_test_util.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "zel_rivo_testing/run_task.h"

namespace zel_rivo_revev::zel {
namespace {

using tolm_base::ChunkId;

// Byte i is seed + 7 * i modulo 256, so the seeds 1 and 2 give data that differs from the first
// byte and the two chunks cannot be mistaken for each other.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

ChunkId id_of(const std::vector<uint8_t>& data) {
  return tolm_chunk_lib::MemChunk(data).calculate_id();
}

TEST(ReadContractRangeTest, SlotsArePaddedWithZerosAndTheEndIsCut) {
  auto store = std::make_shared<test_util::MemLocalStore>();
  auto a = pattern(2048, 1);
  auto b = pattern(1000, 2);
  store->put(id_of(a), a);
  store->put(id_of(b), b);
  std::vector<ChunkId> chunks{id_of(a), id_of(b)};

  struct Case {
    uint64_t start, end;
    std::vector<uint8_t> want;
  };
  std::vector<uint8_t> tail_a(a.begin() + 1024, a.end());
  // The whole second slot as a reader should see it: 1000 bytes of data, then 1048 zeros.
  std::vector<uint8_t> slot_b = b;
  slot_b.resize(2048, 0);
  std::vector<uint8_t> across = tail_a;
  across.insert(across.end(), slot_b.begin(), slot_b.begin() + 1024);
  // Offsets 3072 to 4096 of the contract; the data of b ends at 3048, so this half of its slot is
  // padding alone and needs no read.
  std::vector<uint8_t> b_pad(slot_b.begin() + 1024, slot_b.end());  // all zeros
  Case cases[] = {
      {1024, 2048, tail_a},
      {1024, 3072, across},
      {3072, 4096, b_pad},
      {3072, 9999, b_pad},  // cut at the last slot
      {4096, 5120, {}},     // past every slot
      {10, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    // read_contract_range takes the store and the chunk list by reference, so the lambda holds its
    // own copies for the coroutine to refer to.
    auto r = zel_rivo_testing::run_task(
        [store, chunks, c]() -> boost::asio::awaitable<tolm_base::HalvoResult<std::vector<uint8_t>>> {
          co_return co_await read_contract_range(*store, chunks, c.start, c.end, 2048);
        });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ReadContractRangeTest, MissingChunkFails) {
  auto store = std::make_shared<test_util::MemLocalStore>();
  auto a = pattern(1024, 3);
  // The id is computed but its bytes are never put in the store: the read must fail, not pass for
  // zero padding.
  std::vector<ChunkId> chunks{id_of(a)};
  auto r = zel_rivo_testing::run_task(
      [store, chunks]() -> boost::asio::awaitable<tolm_base::HalvoResult<std::vector<uint8_t>>> {
        co_return co_await read_contract_range(*store, chunks, 0, 1024, 1024);
      });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::NotFound);
}

}  // namespace
}  // namespace zel_rivo_revev::zel
