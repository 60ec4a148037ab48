/*
 * Checks leaf proofs against trees built from generated data, reading each tree both with all its
 * layers and from its stored upper layers. A proof passes when its bytes match the data and it
 * folds to the root that the build returned. The failure cases cover a null reader, a reader whose
 * seek or read fails, and leaves past the end, with the log captured where an entry is expected.
 */
#include "zel_rivo_revev/merkle/merkle_tree_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "tolm_base/log/log.h"
#include "tolm_test/run_coro.h"

namespace zel_rivo_revev::merkle {
namespace {

using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

// The same seed gives the same bytes on every run, so a failing case can be repeated.
std::vector<uint8_t> tree_random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A full tree and the same tree opened from its stored upper layers.
struct Built {
  HashValue root;
  std::shared_ptr<MerkleTreeNodes> full;
  std::shared_ptr<MerkleTreeNodes> upper;  // null when the tree has no layer 6
};

// The leaf count is rounded up, so a short last leaf still counts. The upper layer must be fetched
// before the tree is moved into full. When that layer does not exist, upper stays null and callers
// have to test it.
Built build(const std::vector<uint8_t>& data) {
  const uint64_t n = (data.size() + kLeafSize - 1) / kLeafSize;
  auto t = MerkleTree::create(n);
  EXPECT_TRUE(t.ok());
  auto root = t->build_padded(data, 0);
  EXPECT_TRUE(root.ok());
  Built b{*root, nullptr, nullptr};
  auto upper = t->get_layer(zel_revev::merkle::kStoredFromLayer);
  if (upper.ok()) {
    auto u = MerkleTree::from_data(n, *upper);
    EXPECT_TRUE(u.ok());
    b.upper = std::make_shared<MerkleTreeNodes>(std::move(*u));
  }
  b.full = std::make_shared<MerkleTreeNodes>(std::move(*t));
  return b;
}

TEST(MerkleTreeReader, EveryLeafProofFoldsToTheRoot) {
  // Trees of 1, 33, 4096 and 4097 leaves, the last leaf short; first, middle
  // and last leaves; through the full tree and through the stored layers
  // (33 and 4097 take the short-block path there).
  for (uint64_t n : {1u, 33u, 4096u, 4097u}) {
    // Dropping 300 bytes leaves the count at n after rounding up, so even the one-leaf tree has a
    // short leaf.
    auto data = tree_random_bytes(n * kLeafSize - 300, static_cast<uint32_t>(n));
    Built b = build(data);
    for (uint64_t leaf : {uint64_t{0}, n / 2, n - 1}) {
      for (bool stored : {false, true}) {
        // The single-leaf tree has no layer 6 to open from, while 33 leaves (33, 17, 9, 5, 3, 2,
        // 1) have their root exactly there.
        if (stored && !b.upper) continue;
        SCOPED_TRACE(::testing::Message() << n << " leaves, leaf " << leaf << (stored ? ", stored layers" : ", full"));
        MerkleTreeReader reader(stored ? b.upper : b.full, std::make_shared<MemoryReader>(data));
        auto p = tolm_test::run_coro([&]() -> Task<MerkleLeafProof> { co_return co_await reader.leaf_proof(leaf); });
        ASSERT_TRUE(p.ok()) << p.error().to_string();
        const size_t want_len = leaf == n - 1 ? kLeafSize - 300 : kLeafSize;
        EXPECT_EQ(p->data.size(), want_len);
        EXPECT_EQ(p->data, std::vector<uint8_t>(data.begin() + static_cast<ptrdiff_t>(leaf * kLeafSize),
                                                data.begin() + static_cast<ptrdiff_t>(leaf * kLeafSize + want_len)));
        // One sibling for each layer below the root, whichever way the tree was opened: 33 leaves
        // make 7 layers and a path of 6, 4097 leaves make 14 layers and a path of 13.
        EXPECT_EQ(p->path.size(), b.full->tree().layer_total() - 1u);
        EXPECT_EQ(fold_leaf_proof(*p, leaf), b.root);
      }
    }
  }
}

TEST(MerkleTreeReader, ShortLastBlockPairsItsRootUpToTheStoredLayer) {
  // 64 + 10 leaves: the second block holds 10 leaves (10, 5, 3, 2, 1).
  auto data = tree_random_bytes(74 * kLeafSize, 3);
  Built b = build(data);
  ASSERT_TRUE(b.upper);
  MerkleTreeReader reader(b.upper, std::make_shared<MemoryReader>(data));
  auto p = tolm_test::run_coro([&]() -> Task<MerkleLeafProof> { co_return co_await reader.leaf_proof(70); });
  ASSERT_TRUE(p.ok());
  // Six entries lead up to layer 6, where two nodes remain. The block of leaf 70 is node 1 there,
  // so the seventh entry is node 0, the root of the first 64 leaves.
  ASSERT_EQ(p->path.size(), 7u);
  // Entry 4 is the 10-leaf tree's root, entry 5 its self-pair.
  EXPECT_EQ(p->path[5], zel_revev::merkle::merkle_hash_pair(p->path[4].as_slice(), p->path[4].as_slice()));
  EXPECT_EQ(fold_leaf_proof(*p, 70), b.root);
}

// Forty leaves fit in one block of 64, so layer 6 holds just the root and every stored-layer read
// starts at offset 0.
TEST(MerkleTreeReader, FailuresEndTheProof) {
  auto data = tree_random_bytes(40 * kLeafSize, 4);
  Built b = build(data);
  {
    ScopedCapture cap;
    MerkleTreeReader none(b.full, nullptr);
    auto p = tolm_test::run_coro([&]() -> Task<MerkleLeafProof> { co_return co_await none.leaf_proof(0); });
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().code(), HalvoErrorCode::Failed);
    EXPECT_EQ(p.error().msg(), "reader is none");
    EXPECT_TRUE(cap->contains(LogLevel::Error, kMerkleTarget, "reader is none"));
  }
  // Read always fails, while seek fails on request. A working seek is needed to reach the read
  // error, because leaf_proof stops at the first failure.
  class Broken final : public AsyncSeekReader {
   public:
    explicit Broken(bool seek_fails) : seek_fails_(seek_fails) {}
    Task<size_t> read(MutBytes) override { co_return HalvoError(HalvoErrorCode::UnknownIOError, "bad sector"); }
    Task<uint64_t> seek(uint64_t p) override {
      if (seek_fails_) co_return HalvoError(HalvoErrorCode::Failed, "seek failed");
      co_return p;
    }

   private:
    bool seek_fails_;
  };
  // The single-leaf and block branches have their own seek and read error returns, so the four
  // combinations visit each one.
  for (bool stored : {false, true}) {
    for (bool seek_fails : {true, false}) {
      ScopedCapture cap;
      MerkleTreeReader r(stored ? b.upper : b.full, std::make_shared<Broken>(seek_fails));
      auto p = tolm_test::run_coro([&]() -> Task<MerkleLeafProof> { co_return co_await r.leaf_proof(3); });
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().code(), HalvoErrorCode::Failed);
      const std::string prefix = seek_fails ? "merkle tree seek err " : "merkle tree read err ";
      // rfind with position 0 matches only at the start, making this a prefix test; the next check
      // wants the reader's own message kept after it.
      EXPECT_EQ(p.error().msg().rfind(prefix, 0), 0u) << p.error().msg();
      EXPECT_NE(p.error().msg().find(seek_fails ? "seek failed" : "bad sector"), std::string::npos);
      EXPECT_TRUE(cap->contains(LogLevel::Error, kMerkleTarget, prefix));
    }
  }
  // A leaf past the data has no proof (never a tree of zero leaves).
  for (bool stored : {false, true}) {
    MerkleTreeReader r(stored ? b.upper : b.full, std::make_shared<MemoryReader>(data));
    // Through the stored layers, leaf 40 falls in a block that has data but ends before it, while
    // 64 and 1000 fall in blocks with no bytes. Both cases must give NotFound.
    for (uint64_t leaf : {uint64_t{40}, uint64_t{64}, uint64_t{1000}}) {
      auto p = tolm_test::run_coro([&]() -> Task<MerkleLeafProof> { co_return co_await r.leaf_proof(leaf); });
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().code(), HalvoErrorCode::NotFound);
    }
  }
}

}  // namespace
}  // namespace zel_rivo_revev::merkle
