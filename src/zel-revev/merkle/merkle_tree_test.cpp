/*
 * Checks the Merkle tree code against expectations computed separately in the helpers. Small
 * helpers make repeatable random data, hash it into leaves and fold those leaves up by the plain
 * rule, and the root that gives is what the build tests compare with. The first tests fix the
 * layer table and the node numbering, since the later ones address nodes by layer and index. The
 * build tests then send the same data through the streamed, in-memory and coroutine forms, and
 * reopen trees from their upper layers. The last ones cover the padding reader and the two hashers
 * on which those builds rest.
 */
#include "zel_revev/merkle/merkle_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "test_util.h"
#include "tolm_base/log/log.h"

namespace zel_revev::merkle {
namespace {

using tolm_base::hash_data;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using zel_revev::test::run_coro;

// The generator is seeded by the caller, so a given size and seed yield the same bytes on each run
// and a failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Hashes the 64 bytes of left then right. The order matters: swapping the two gives another
// parent.
HashValue pair_of(const HashValue& l, const HashValue& r) {
  std::vector<uint8_t> b(l.as_array().begin(), l.as_array().end());
  b.insert(b.end(), r.as_array().begin(), r.as_array().end());
  return hash_data(b);
}

// The tree rule written out plainly: the oracle for every build path.
HashValue fold(std::vector<HashValue> layer) {
  // An odd layer pairs its last node with itself: with three nodes, i = 2 has no neighbour, so the
  // second argument is layer[2] again. The layer must not be empty, as the root is read from
  // layer[0].
  while (layer.size() > 1) {
    std::vector<HashValue> up;
    for (size_t i = 0; i < layer.size(); i += 2) up.push_back(pair_of(layer[i], layer[i + 1 < layer.size() ? i + 1 : i]));
    layer = std::move(up);
  }
  return layer[0];
}

// The last leaf is hashed at its real length, without padding: 1025 bytes give one leaf of 1024
// bytes and one of a single byte. Tests that expect zero padding must add it to the data
// themselves.
std::vector<HashValue> leaves_of(const std::vector<uint8_t>& data) {
  std::vector<HashValue> out;
  for (size_t p = 0; p < data.size(); p += kLeafSize) {
    out.push_back(hash_data(std::span<const uint8_t>(data).subspan(p, std::min<size_t>(kLeafSize, data.size() - p))));
  }
  return out;
}

// A failed lookup is reported with EXPECT because gtest's fatal ASSERT macros return void and
// don't compile in a function that returns a value.
HashValue node_value(const MerkleTree& t, uint16_t layer, uint64_t index) {
  auto n = t.get_node(layer, index);
  EXPECT_TRUE(n.ok());
  HashValue h;
  std::memcpy(h.as_mut_slice().data(), n->data(), 32);
  return h;
}

// Each pair is a layer's first node index and its node count, with nodes numbered from the leaves
// up. Five leaves halve, rounding up, to 3, 2 and 1, so the layers start at 0, 5, 8 and 10. The
// root is the last node, hence (10 + 1) * 32 = 352 bytes.
TEST(MerkleLayers, TablesOfTheWorkedExamples) {
  struct Case {
    uint64_t n;
    std::vector<MerkleLayer> layers;
  };
  const std::vector<Case> cases = {
      {1, {{0, 1}}},
      {2, {{0, 2}, {2, 1}}},
      {3, {{0, 3}, {3, 2}, {5, 1}}},
      {5, {{0, 5}, {5, 3}, {8, 2}, {10, 1}}},
      {6, {{0, 6}, {6, 3}, {9, 2}, {11, 1}}},
      {64, {{0, 64}, {64, 32}, {96, 16}, {112, 8}, {120, 4}, {124, 2}, {126, 1}}},
  };
  for (const auto& c : cases) {
    auto t = MerkleTree::create(c.n);
    ASSERT_TRUE(t.ok()) << c.n;
    EXPECT_EQ(t->layers(), c.layers) << c.n;
    EXPECT_EQ(t->data().size(), (c.layers.back().start + 1) * 32) << c.n;
    EXPECT_EQ(t->start_index(), 0u);
    EXPECT_EQ(t->start_layer(), 0u);
  }
  auto big = MerkleTree::create(4096);
  ASSERT_TRUE(big.ok());
  // 4096 is 2^12, so there are 12 halvings and 13 layers, with 8191 nodes of 32 bytes. Layer 6
  // starts after 4096 + 2048 + 1024 + 512 + 256 + 128 = 8064 nodes.
  EXPECT_EQ(big->layer_total(), 13);
  EXPECT_EQ(big->data().size(), 262112u);
  EXPECT_EQ(big->layers()[6], (MerkleLayer{8064, 64}));
}

TEST(MerkleLayers, ZeroLeavesAreRefusedBeforeAnyAllocation) {
  auto t = MerkleTree::create(0);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().code(), HalvoErrorCode::InvalidParam);
  auto d = MerkleTree::from_data(0, std::vector<uint8_t>(32));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code(), HalvoErrorCode::InvalidParam);
  // 2^62 leaves of 32 bytes would need 2^67 bytes, more than 64 bits can count, so the size has to
  // be refused before it wraps round to a small number.
  auto huge = MerkleTree::create(uint64_t{1} << 62);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().code(), HalvoErrorCode::OutOfLimit);
}

// The byte count alone tells which layers are present, as the bytes must reach from the start of
// some layer to the root. For five leaves, 96 bytes are three nodes, which fits layers 2 and 3
// starting at node 8. 64 bytes are two nodes, and no run of top layers has that many. More bytes
// than the whole tree, 400 against 352, are accepted as a full tree.
TEST(MerkleLayers, FromDataFindsTheStoredLayers) {
  struct Case {
    uint64_t n;
    size_t bytes;
    bool ok;
    uint16_t start_layer;
    uint64_t start_index;
  };
  const std::vector<Case> cases = {
      {5, 352, true, 0, 0}, {5, 96, true, 2, 8},     {5, 32, true, 3, 10},      {5, 64, false, 0, 0},
      {5, 400, true, 0, 0}, {5, 0, false, 0, 0},     {4096, 4064, true, 6, 8064}, {1, 32, true, 0, 0},
  };
  for (const auto& c : cases) {
    // The capture lives for one case, so the log line checked below comes from this case and not
    // from an earlier one.
    ScopedCapture cap;
    auto t = MerkleTree::from_data(c.n, std::vector<uint8_t>(c.bytes));
    ASSERT_EQ(t.ok(), c.ok) << c.n << "/" << c.bytes;
    if (!c.ok) {
      EXPECT_EQ(t.error().code(), HalvoErrorCode::InvalidData);
      EXPECT_EQ(t.error().msg(), "data len is invalid");
      EXPECT_TRUE(cap->contains(LogLevel::Info, kMerkleTarget, "data len is invalid"));
      continue;
    }
    EXPECT_EQ(t->start_layer(), c.start_layer) << c.n << "/" << c.bytes;
    EXPECT_EQ(t->start_index(), c.start_index) << c.n << "/" << c.bytes;
  }
}

TEST(MerkleLayers, NodeAccessErrorsNameLayerAndIndex) {
  ScopedCapture cap;
  auto t = MerkleTree::create(5);
  ASSERT_TRUE(t.ok());
  // The indexes asked for here are the first ones out of range: five leaves have three nodes in
  // layer 1, and layers 0 to 3.
  auto n = t->get_node(1, 3);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(n.error().msg(), "can't find index 3 at 1");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kMerkleTarget, "can't find index 3 at 1"));
  auto c = t->node_count(4);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().msg(), "can't find layer 4");
  auto s = t->set_node(0, 5, HashValue());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().msg(), "can't find index 5 at 0");
  auto g = t->get_layer(4);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().msg(), "can't find layer 4");

  // A tree opened from its upper layers has no bytes below them.
  auto upper = MerkleTree::from_data(5, std::vector<uint8_t>(96), kMerkleTreeTarget);
  ASSERT_TRUE(upper.ok());
  auto below = upper->get_node(1, 0);
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().code(), HalvoErrorCode::NotFound);
  EXPECT_FALSE(upper->set_node(0, 0, HashValue()).ok());
  EXPECT_TRUE(cap->contains(LogLevel::Error, kMerkleTreeTarget, "can't find index 0 at 1"));
  // Layers keep their numbers in a partial tree. Node 1 of layer 2 is node 9 of the whole tree,
  // and since the bytes start at node 8 it is the second hash stored.
  EXPECT_TRUE(upper->get_node(2, 1).ok());
}

// The lone fifth leaf is doubled twice on its way up: layer 1 holds it paired with itself, and
// layer 2 pairs that result with itself again. Promoting it unchanged would give a different root.
TEST(MerkleBuild, FiveLeavesFoldAsTheWorkedExample) {
  auto data = random_bytes(5 * 1024, 5);
  auto l = leaves_of(data);
  auto t = MerkleTree::create(5);
  ASSERT_TRUE(t.ok());
  PaddedDataReader r(data, static_cast<uint32_t>(data.size()));
  auto root = t->build_sync(r);
  ASSERT_TRUE(root.ok());
  HashValue want = pair_of(pair_of(pair_of(l[0], l[1]), pair_of(l[2], l[3])),
                           pair_of(pair_of(l[4], l[4]), pair_of(l[4], l[4])));
  EXPECT_EQ(*root, want);
  EXPECT_EQ(node_value(*t, 1, 2), pair_of(l[4], l[4]));
  EXPECT_EQ(node_value(*t, 3, 0), want);
}

// With a single leaf nothing is paired. The reader's total equals the 700 bytes of data, so the
// leaf is hashed at that length and not filled up to 1024.
TEST(MerkleBuild, OneLeafIsItsOwnRoot) {
  auto data = random_bytes(700, 1);
  auto t = MerkleTree::create(1);
  ASSERT_TRUE(t.ok());
  PaddedDataReader r(data, 700);
  auto root = t->build_sync(r);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, hash_data(data));
}

TEST(MerkleBuild, UpperLayersOverLeavesSetDirectly) {
  std::vector<HashValue> l = {hash_data(random_bytes(3, 1)), hash_data(random_bytes(3, 2)),
                              hash_data(random_bytes(3, 3))};
  auto t = MerkleTree::create(3);
  ASSERT_TRUE(t.ok());
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(t->set_node(0, i, l[i]).ok());
  // The tree is moved into the store, so from here on it is reached through store.tree() and no
  // longer through t.
  MerkleTreeNodes store(std::move(*t));
  auto root = run_coro([&]() -> Task<HashValue> { co_return co_await build_upper_layers(store, 0); });
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(node_value(store.tree(), 1, 0), pair_of(l[0], l[1]));
  EXPECT_EQ(node_value(store.tree(), 1, 1), pair_of(l[2], l[2]));
  EXPECT_EQ(*root, pair_of(pair_of(l[0], l[1]), pair_of(l[2], l[2])));
  EXPECT_EQ(node_value(store.tree(), 2, 0), *root);

  // A layer of one node is the root already: returned, nothing written.
  auto again = run_coro([&]() -> Task<HashValue> { co_return co_await build_upper_layers(store, 2); });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *root);
  // The tree's own synchronous form has to agree with the coroutine on the same single-node layer.
  auto fast = store.tree().build_upper_layers(2);
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(*fast, *root);
}

// Random sizes through every build path: the streamed window, the in-memory
// form, the asynchronous form with irregular reads, and both hashers.
class Irregular final : public ChunkByteReader {
 public:
  Irregular(const std::vector<uint8_t>& d, uint32_t seed) : d_(d), rng_(seed) {}
  Task<size_t> read(MutBytes buf) override {
    // The remaining length is one of the bounds, so pos_ never passes the end and the subtraction
    // can't wrap. Once all is read the minimum is 0, which signals the end.
    size_t n = std::min<size_t>({buf.size(), d_.size() - pos_, 1 + rng_() % 3000});
    std::memcpy(buf.data(), d_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  const std::vector<uint8_t>& d_;
  size_t pos_ = 0;
  std::mt19937 rng_;
};

TEST(MerkleBuild, EveryPathGivesTheOracleRoot) {
  std::mt19937 rng(77);
  // The sizes sit on both sides of a leaf boundary and include odd leaf counts at several levels.
  // 64 * 1024 + 17 makes 65 leaves, the last of 17 bytes, and 4 MiB + 5 makes 4097.
  const std::vector<size_t> sizes = {1, 1023, 1024, 1025, 33 * 1024, 64 * 1024 + 17, 300000, 4 * 1024 * 1024 + 5};
  for (size_t size : sizes) {
    auto data = random_bytes(size, static_cast<uint32_t>(size));
    // Rounds up, so a partial leaf counts: 1025 bytes give 2048 / 1024 = 2 leaves, while 1024 give
    // 2047 / 1024 = 1.
    const uint64_t n = (size + kLeafSize - 1) / kLeafSize;
    const HashValue want = fold(leaves_of(data));

    auto a = MerkleTree::create(n);
    ASSERT_TRUE(a.ok());
    PaddedDataReader r(data, static_cast<uint32_t>(size));
    auto ra = a->build_sync(r, single_stream_sha256());
    ASSERT_TRUE(ra.ok());
    EXPECT_EQ(*ra, want) << size;

    auto b = MerkleTree::create(n);
    ASSERT_TRUE(b.ok());
    // build_padded can feed a second digest over the data while it builds the tree. The padded
    // length equals the data size here, so the result must match a plain hash of the data.
    tolm_base::crypto::hash::Sha256 id;
    auto rb = b->build_padded(data, size, best_sha256(), &id);
    ASSERT_TRUE(rb.ok());
    EXPECT_EQ(*rb, want) << size;
    EXPECT_EQ(id.finish(), hash_data(data)) << size;
    // Comparing every node byte also catches a wrong inner node that an equal root would not show.
    EXPECT_TRUE(std::equal(a->data().begin(), a->data().end(), b->data().begin(), b->data().end())) << size;

    auto c = MerkleTree::create(n);
    ASSERT_TRUE(c.ok());
    Irregular ir(data, static_cast<uint32_t>(rng()));
    auto rc = run_coro([&]() -> Task<std::pair<MerkleTree, HashValue>> {
      // The coroutine takes the tree by value and hands it back in a pair with the root.
      co_return co_await MerkleTree::build(std::move(*c), ir);
    });
    ASSERT_TRUE(rc.ok());
    EXPECT_EQ(rc->second, want) << size;
  }
}

// The data stops 100 bytes short of the last leaf's end, so the padding is part of the stored
// nodes. Even the smallest count, 33 leaves with layers 0 to 6, must contain kStoredFromLayer, or
// get_layer fails.
TEST(MerkleBuild, StoredUpperLayersReopenToTheSameNodes) {
  for (uint64_t n : {33u, 64u, 100u, 4096u, 4097u}) {
    auto data = random_bytes(n * 1024 - 100, static_cast<uint32_t>(n));
    auto t = MerkleTree::create(n);
    ASSERT_TRUE(t.ok());
    auto root = t->build_padded(data, n * 1024);
    ASSERT_TRUE(root.ok());
    // get_layer returns the bytes from that layer up to and including the root, not one layer
    // alone. That is why its last 32 bytes are the root and from_data can take the result as it
    // is.
    auto upper = t->get_layer(kStoredFromLayer);
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(std::vector<uint8_t>(upper->end() - 32, upper->end()),
              std::vector<uint8_t>(root->as_array().begin(), root->as_array().end()));
    auto back = MerkleTree::from_data(n, *upper);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->start_layer(), kStoredFromLayer);
    for (uint16_t l = kStoredFromLayer; l < t->layer_total(); ++l) {
      for (uint64_t i = 0; i < t->layers()[l].count; ++i) EXPECT_EQ(node_value(*back, l, i), node_value(*t, l, i));
    }
    // Refolding the stored layer gives the root again.
    auto refold = back->build_upper_layers(kStoredFromLayer);
    ASSERT_TRUE(refold.ok());
    EXPECT_EQ(*refold, *root);
  }
}

TEST(MerkleBuild, ReaderErrorsAndSurplusDataFail) {
  class Broken final : public ByteReader {
   public:
    HalvoResult<size_t> read(MutBytes) override { return HalvoError(HalvoErrorCode::UnknownIOError, "disk gone"); }
  };
  ScopedCapture cap;
  auto t = MerkleTree::create(4);
  ASSERT_TRUE(t.ok());
  Broken broken;
  auto r = t->build_sync(broken);
  ASSERT_FALSE(r.ok());
  // The reader's own code is replaced by Failed, and its text survives only inside the message.
  // rfind with position 0 tests that the message starts with the prefix.
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Failed);
  EXPECT_EQ(r.error().msg().rfind("read error ", 0), 0u);
  EXPECT_NE(r.error().msg().find("disk gone"), std::string::npos);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kMerkleTarget, "read error "));

  // More pieces than leaves: the first piece without a leaf fails.
  auto data = random_bytes(5000, 9);
  for (int form = 0; form < 2; ++form) {
    auto s = MerkleTree::create(4);
    ASSERT_TRUE(s.ok());
    PaddedDataReader pr(data, 5000);
    // 5000 bytes make five pieces for four leaves, so index 4 is the first without a place. The
    // in-memory form is given 4096 as its length, yet must report the surplus instead of cutting
    // the data.
    auto res = form == 0 ? s->build_sync(pr) : s->build_padded(data, 4096);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().code(), HalvoErrorCode::NotFound);
    EXPECT_EQ(res.error().msg(), "can't find index 4 at 0");
  }
}

// A 4 MiB piece length means 4096 leaves however short the data is. Only leaf 0 holds data, 1000
// bytes and 24 zeros; the other 4095 are hashes of 1024 zero bytes.
TEST(PieceMerkleRoot, PaddedToThePieceLength) {
  auto piece = random_bytes(1000, 3);
  auto root = piece_merkle_root(piece, 4 * 1024 * 1024);
  ASSERT_TRUE(root.ok());
  std::vector<uint8_t> first(piece);
  first.resize(1024, 0);
  std::vector<HashValue> l(4096, hash_data(std::vector<uint8_t>(1024, 0)));
  l[0] = hash_data(first);
  EXPECT_EQ(*root, fold(l));

  // 1500 bytes of piece length: two leaves, the second of 476 bytes.
  auto two = random_bytes(1200, 4);
  auto r2 = piece_merkle_root(two, 1500);
  ASSERT_TRUE(r2.ok());
  // The second leaf has 176 bytes of data and 300 zeros. It ends at the piece length, 476 bytes,
  // and isn't filled up to a whole leaf.
  std::vector<uint8_t> second(two.begin() + 1024, two.end());
  second.resize(476, 0);
  EXPECT_EQ(*r2, pair_of(hash_data(std::span<const uint8_t>(two).first(1024)), hash_data(second)));

  // A full piece is its plain tree; a zero piece length has no tree.
  auto full = random_bytes(8192, 5);
  auto r3 = piece_merkle_root(full, 8192);
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(*r3, fold(leaves_of(full)));
  auto r4 = piece_merkle_root(full, 0);
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.error().code(), HalvoErrorCode::InvalidParam);
}

// A read fills the buffer across the border between data and padding: with 2000 bytes, a total of
// 2500 and a buffer of 1500, the second read returns 500 data bytes and 500 zeros. The final 0 in
// each list is the end of the stream.
TEST(PaddedDataReader, ReadSequences) {
  struct Case {
    size_t data;
    uint32_t total;
    size_t buf;
    std::vector<size_t> reads;
  };
  const std::vector<Case> cases = {
      {3000, 4096, 4 * 1024 * 1024, {4096, 0}},
      {4096, 4096, 1000, {1000, 1000, 1000, 1000, 96, 0}},
      {0, 2500, 1024, {1024, 1024, 452, 0}},
      {2000, 2500, 1500, {1500, 1000, 0}},
      // Data longer than the total: never more than the total.
      {5000, 3000, 4096, {3000, 0}},
  };
  for (const auto& c : cases) {
    auto data = random_bytes(c.data, 8);
    PaddedDataReader r(data, c.total);
    std::vector<uint8_t> got;
    // The buffer starts out non-zero, so padding that the reader counts but doesn't write shows up
    // as a mismatch.
    std::vector<uint8_t> buf(c.buf, 0xee);
    for (size_t want : c.reads) {
      size_t n = r.read_now(buf);
      EXPECT_EQ(n, want) << c.data << "/" << c.total;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    }
    std::vector<uint8_t> expect(data.begin(), data.begin() + static_cast<ptrdiff_t>(std::min<size_t>(c.data, c.total)));
    expect.resize(c.total, 0);
    EXPECT_EQ(got, expect) << c.data << "/" << c.total;
  }
}

// Mixed lengths, with every seventh input empty, check that each digest lands in the slot of its
// own input. Where best_sha256 falls back to the single-stream form both arrays come from the same
// hasher, and the comparison with hash_data below is the independent one.
TEST(Sha256Many, MatchesTheSingleStreamDigests) {
  std::mt19937 rng(11);
  auto data = random_bytes(1 << 20, 12);
  std::vector<ConstBytes> in;
  for (int i = 0; i < 600; ++i) {
    size_t len = i % 7 == 0 ? 0 : rng() % 5000;
    size_t at = rng() % (data.size() - len);
    in.push_back(ConstBytes(data).subspan(at, len));
  }
  std::vector<uint8_t> a(in.size() * 32), b(in.size() * 32);
  single_stream_sha256().hash(in, a.data());
  best_sha256().hash(in, b.data());
  EXPECT_EQ(a, b) << best_sha256().name();
  for (size_t i = 0; i < in.size(); ++i) {
    auto h = hash_data(in[i]);
    ASSERT_TRUE(std::equal(h.as_array().begin(), h.as_array().end(), a.begin() + static_cast<ptrdiff_t>(32 * i)));
  }
}

}  // namespace
}  // namespace zel_revev::merkle
