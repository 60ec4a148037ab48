/*
 * Checks how a contract's root is put together and how its chain of earlier states is walked. The
 * root tests compare the result with hashes folded by hand from piece_merkle_root and
 * merkle_hash_pair. The chain test replaces the state store with a map and two callbacks, so it
 * needs no database.
 */
#include "zel_rivo_revev/merkle/contract_merkle_root.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tolm_test/run_coro.h"

namespace zel_rivo_revev::merkle {
namespace {

using zel_revev::merkle::merkle_hash_pair;
using zel_revev::merkle::piece_merkle_root;

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(ContractMerkleRoot, MetaPiecesPerStartedChunkSize) {
  const uint32_t size = 64 * 1024;
  struct Case {
    size_t meta;
    size_t pieces;
  };
  // The sizes sit on both sides of a piece boundary: exactly `size` bytes stay one piece, one byte
  // more starts a second, and 3 * size ends without an empty fourth.
  for (const Case& c : std::vector<Case>{{1, 1}, {size, 1}, {size + 1, 2}, {2 * size + 5, 3}, {3 * size, 3}}) {
    auto meta = random_bytes(c.meta, static_cast<uint32_t>(c.meta));
    auto roots = contract_meta_roots(meta, size);
    ASSERT_TRUE(roots.ok());
    ASSERT_EQ(roots->size(), c.pieces) << c.meta;
    // The last piece: its bytes padded with zeros to the chunk size.
    const size_t last_start = (c.pieces - 1) * size;
    auto want = piece_merkle_root(std::span<const uint8_t>(meta).subspan(last_start), size);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(roots->back(), *want) << c.meta;
  }
}

TEST(ContractMerkleRoot, DataBlockCounts) {
  EXPECT_EQ(contract_data_block_count(4194304, 11), 45056u);
  EXPECT_EQ(contract_data_block_count(1000000, 3), 2930u);
  EXPECT_EQ(contract_data_block_count(1024, 1), 1u);
  // The product is close to 2^72 and would not fit 64 bits. Divided by the 1024-byte leaf it is
  // (2^32 - 1) * 2^30, which is 2^62 - 2^30.
  EXPECT_EQ(contract_data_block_count(4294967295u, uint64_t{1} << 40), (((uint64_t{1} << 40) * 4194304) - (uint64_t{1} << 30)));
}

TEST(ContractMerkleRoot, RootOverMetaThenChunkRoots) {
  const uint32_t size = 4096;
  auto meta = random_bytes(3000, 1);
  const HashValue c1 = tolm_base::hash_data(random_bytes(8, 2)), c2 = tolm_base::hash_data(random_bytes(8, 3));
  auto r = contract_merkle_root(meta, {c1, c2}, size);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->meta_roots.size(), 1u);
  const HashValue l0 = r->meta_roots[0];
  auto pair = [](const HashValue& a, const HashValue& b) { return merkle_hash_pair(a.as_slice(), b.as_slice()); };
  // Three leaves leave c2 without a partner on the lowest layer, so it is hashed with itself. The
  // meta root comes first.
  EXPECT_EQ(r->root, pair(pair(l0, c1), pair(c2, c2)));
  // Three slots of 4096 bytes are 12 leaves of 1024; the 3000 meta bytes count as a full slot.
  EXPECT_EQ(r->data_block_count, 12u);

  // No chunks: the meta roots alone; a single leaf is its own root.
  auto alone = contract_merkle_root(meta, {}, size);
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(alone->root, l0);
  EXPECT_EQ(alone->data_block_count, 4u);
  EXPECT_FALSE(contract_merkle_root(meta, {}, 0).ok());
}

// States standing in for contract states: an id, a kind, a previous change.
struct FakeState {
  ObjectId id;
  bool data_source_changed = true;
  std::optional<ObjectId> prev;
};

ObjectId oid(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b[0] = n;
  return ObjectId(b);
}

TEST(ContractStateChain, NewestFirstDownToTheFirstChange) {
  std::map<ObjectId, FakeState> stored;
  stored[oid(1)] = FakeState{oid(1), true, std::nullopt};
  stored[oid(2)] = FakeState{oid(2), true, oid(1)};
  stored[oid(4)] = FakeState{oid(4), true, oid(3)};  // 3 was never stored
  stored[oid(6)] = FakeState{oid(6), false, std::nullopt};
  StateChainOps<FakeState> ops;
  // The walk asks this for the id to follow; an error here must end it.
  ops.prev_change = [](const FakeState& s) -> HalvoResult<std::optional<ObjectId>> {
    if (!s.data_source_changed) return HalvoError(HalvoErrorCode::InvalidData, "not a data-source change");
    return s.prev;
  };
  ops.get_state = [&](ObjectId id) -> Task<std::optional<FakeState>> {
    auto it = stored.find(id);
    if (it == stored.end()) co_return std::optional<FakeState>();
    co_return std::optional<FakeState>(it->second);
  };
  auto walk = [&](FakeState s) {
    return tolm_test::run_coro([&]() -> Task<std::optional<std::vector<FakeState>>> { co_return co_await contract_state_chain(s, ops); });
  };
  auto first = walk(FakeState{oid(1), true, std::nullopt});
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->size(), 1u);

  // State 9 is not in the map: the walk starts from the state it is handed and looks up only the
  // earlier ones, 2 and then 1.
  auto third = walk(FakeState{oid(9), true, oid(2)});
  ASSERT_TRUE(third.ok() && third->has_value());
  ASSERT_EQ((*third)->size(), 3u);
  EXPECT_EQ((**third)[0].id, oid(9));
  EXPECT_EQ((**third)[1].id, oid(2));
  EXPECT_EQ((**third)[2].id, oid(1));

  // 5 leads to 4, and 4 names 3, which is not stored. The answer is an empty optional and not an
  // error, so callers can tell a gap from a failure.
  auto missing = walk(FakeState{oid(5), true, oid(4)});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // State 6 is found but is of the other kind, so the callback's own error code has to come
  // through.
  auto wrong_kind = walk(FakeState{oid(7), true, oid(6)});
  ASSERT_FALSE(wrong_kind.ok());
  EXPECT_EQ(wrong_kind.error().code(), HalvoErrorCode::InvalidData);
}

}  // namespace
}  // namespace zel_rivo_revev::merkle
