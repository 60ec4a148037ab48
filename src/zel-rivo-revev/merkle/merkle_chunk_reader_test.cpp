/*
 * Tests the slot reader and the joined tree nodes, first apart and then together. The ChunkDir
 * tests read real chunks from a cache in a temporary directory and check slot padding, seeking and
 * errors. The ChunkMerkleNodes test uses a source in memory that counts its reads, which shows
 * what is cached. The last test indexes chunks in a test database, computes the contract root in
 * two ways and folds leaf proofs back to it.
 */
#include "zel_rivo_revev/merkle/merkle_chunk_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "chunk_cache/local_chunk_cache.h"
#include "db_test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/temp_dir.h"
#include "tolm_test/test_db.h"
#include "zel_revev/mysql_store/mysql_store.h"
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"
#include "zel_rivo_revev/merkle/contract_merkle_root.h"

namespace zel_rivo_revev::merkle {
namespace {

namespace fs = std::filesystem;
using tolm_base::log::LogLevel;
using zel_rivo_revev::test::db_options;
using tolm_base::log::ScopedCapture;
using zel_revev::merkle::build_upper_layers;

std::vector<uint8_t> reader_random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Gives each test its own chunk cache in a temporary directory, reached through local_.
class ChunkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    auto cache = chunk_cache::LocalChunkCache::create_sync("default", {{dir_, uint64_t{4} << 30}});
    ASSERT_TRUE(cache.ok());
    auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
    manager->set_cache(*cache);
    local_ = std::make_shared<zel_revev::local_store::RevevLocalStore>(manager);
  }

  // The id is calculated from the data, so its length is the real one, and the reader relies on
  // that length to find where the padding starts.
  ChunkId put(const std::vector<uint8_t>& data) {
    ChunkId id = tolm_chunk_lib::chunk_id_calculate(data);
    auto r = tolm_test::run_coro([&]() -> Task<void> { co_return co_await local_->put_chunk(id, data); });
    EXPECT_TRUE(r.ok());
    return id;
  }

  // Takes no open chunks, so every chunk is opened through local_.
  std::unique_ptr<MerkleChunkReader> reader(std::vector<ChunkId> chunks, uint32_t chunk_size) {
    auto r = MerkleChunkReader::create(local_, std::move(chunks), chunk_size);
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }

  tolm_test::TestTempDir temp_;
  fs::path dir_;
  std::shared_ptr<zel_revev::local_store::LocalStore> local_;
};

HalvoResult<size_t> read_into(MerkleChunkReader& r, std::vector<uint8_t>& buf) {
  return tolm_test::run_coro([&]() -> Task<size_t> { co_return co_await r.read(buf); });
}

TEST_F(ChunkDir, SlotsHoldTheChunkThenZeros) {
  auto a = reader_random_bytes(4096, 1), b = reader_random_bytes(4096, 2), c = reader_random_bytes(1000, 3);
  std::vector<ChunkId> ids{put(a), put(b), put(c)};
  auto r = reader(ids, 4096);
  std::vector<uint8_t> want(a);
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  // The third chunk has 1000 bytes, so 3096 zeros fill its slot up to 3 * 4096.
  want.resize(12288, 0);

  // Filled with 0xee so that padding the reader failed to write would show up.
  std::vector<uint8_t> buf(12288, 0xee);
  auto n = read_into(*r, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 12288u);
  EXPECT_EQ(buf, want);
  // The position is at the end now, and a read there gives 0 bytes and no error.
  EXPECT_EQ(*read_into(*r, buf), 0u);

  // From 9000: the third chunk from offset 808, then zeros to the end.
  auto s = tolm_test::run_coro([&]() -> Task<uint64_t> { co_return co_await r->seek(9000); });
  ASSERT_TRUE(s.ok());
  std::vector<uint8_t> tail(5000, 0xee);
  n = read_into(*r, tail);
  ASSERT_TRUE(n.ok());
  // Only 3288 bytes are left from 9000, fewer than the buffer holds: 192 of the chunk (808 to
  // 1000) and 3096 zeros.
  EXPECT_EQ(*n, 12288u - 9000);
  EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 3288, want.begin() + 9000));

  // Inside a slot's zeros: zeros up to the slot end, then the next chunk.
  auto r2 = reader(std::vector<ChunkId>{ids[2], ids[0]}, 4096);
  (void)tolm_test::run_coro([&]() -> Task<uint64_t> { co_return co_await r2->seek(2000); });
  std::vector<uint8_t> mid(4000, 0xee);
  ASSERT_EQ(*read_into(*r2, mid), 4000u);
  // The slot ends at 4096, 2096 bytes on from 2000; the other 1904 bytes come from the next chunk.
  EXPECT_TRUE(std::all_of(mid.begin(), mid.begin() + 2096, [](uint8_t x) { return x == 0; }));
  EXPECT_TRUE(std::equal(mid.begin() + 2096, mid.end(), a.begin()));
}

TEST_F(ChunkDir, SeekForms) {
  auto a = reader_random_bytes(4096, 1), b = reader_random_bytes(4096, 2), c = reader_random_bytes(1000, 3);
  auto r = reader(std::vector<ChunkId>{put(a), put(b), put(c)}, 4096);
  auto end = tolm_test::run_coro([&]() -> Task<uint64_t> { co_return co_await r->seek_from(SeekFrom::end(0)); });
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 12288u);
  (void)tolm_test::run_coro([&]() -> Task<uint64_t> { co_return co_await r->seek(0); });
  auto back = tolm_test::run_coro([&]() -> Task<uint64_t> { co_return co_await r->seek_from(SeekFrom::current(-1)); });
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().code(), HalvoErrorCode::Failed);
  EXPECT_EQ(back.error().msg(), "seek failed");
  // A refused seek must leave the position alone.
  EXPECT_EQ(r->position(), 0u);
  // A start position past the end is accepted; the read after it gives 0 bytes.
  auto far = tolm_test::run_coro([&]() -> Task<uint64_t> { co_return co_await r->seek_from(SeekFrom::start(20000)); });
  ASSERT_TRUE(far.ok());
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(*read_into(*r, buf), 0u);
  // One byte before the start: 12288 - 12289 is -1. The position stays at the 20000 set before.
  auto minus = tolm_test::run_coro([&]() -> Task<uint64_t> { co_return co_await r->seek_from(SeekFrom::end(-12289)); });
  EXPECT_FALSE(minus.ok());
  EXPECT_EQ(r->position(), 20000u);

  auto zero = MerkleChunkReader::create(local_, {}, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().code(), HalvoErrorCode::InvalidParam);
}

TEST_F(ChunkDir, AChunkThatCannotBeOpenedFailsTheReadEvenInItsZeros) {
  ScopedCapture cap;
  // The reader has no meta bytes, so the default id is looked up in the store, where nothing was
  // put under it.
  auto r = reader(std::vector<ChunkId>{ChunkId()}, 4096);
  (void)tolm_test::run_coro([&]() -> Task<uint64_t> { co_return co_await r->seek(2000); });
  std::vector<uint8_t> buf(100);
  auto n = read_into(*r, buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().code(), HalvoErrorCode::UnknownIOError);
  // The message carries the position of the failed read, and the log has to hold the same text.
  EXPECT_EQ(n.error().msg().rfind("get_chunk_by_pos 2000 failed.err ", 0), 0u) << n.error().msg();
  EXPECT_TRUE(cap->contains(LogLevel::Error, kChunkReaderTarget, "get_chunk_by_pos 2000 failed.err "));
}

TEST_F(ChunkDir, DamagedChunkShorterThanItsIdEndsTheRead) {
  auto a = reader_random_bytes(4096, 5);
  const ChunkId id = tolm_chunk_lib::chunk_id_calculate(a);
  MerkleChunkReader::OpenChunks open;
  // The id names 4096 bytes but the open chunk has only 1000. It is passed in as already open, so
  // the store is not asked for it.
  open[id] = std::make_unique<tolm_chunk_lib::MemChunk>(std::vector<uint8_t>(a.begin(), a.begin() + 1000));
  auto r = MerkleChunkReader::create(local_, std::vector<ChunkId>{id}, 4096, std::move(open));
  ASSERT_TRUE(r.ok());
  std::vector<uint8_t> buf(4096);
  auto n = read_into(**r, buf);
  ASSERT_FALSE(n.ok());
  // The first pass copies 1000 bytes and the second gets none, which is the error. The position
  // still counts the bytes copied.
  EXPECT_EQ((*r)->position(), 1000u);
}

// Records served from memory, counting reads.
class FakeSource final : public ChunkMerkleSource {
 public:
  std::map<ChunkId, ChunkMerkleRecord> records;
  // Tests compare this before and after a call to see whether a tree came from the cache or from
  // the source.
  std::atomic<int> reads{0};
  Task<ChunkMerkleRecord> get_chunk_merkle(ChunkId chunk, uint32_t) override {
    ++reads;
    auto it = records.find(chunk);
    if (it == records.end()) co_return HalvoError(HalvoErrorCode::NotFound, "not found, chunk_merkle");
    co_return it->second;
  }
};

// Only b[10] changes, so the ids differ while the length they name stays the same.
ChunkId numbered(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b[0] = 0x5c;
  b[3] = 0x40;  // 4 MiB
  b[10] = n;
  return ChunkId(b);
}

// The base is layer 12 because 4 MiB hold 4096 = 2^12 leaves. Every node call is checked at, above
// or below that layer.
TEST(ChunkMerkleNodes, LayersAroundTheBase) {
  const uint32_t size = 4 * 1024 * 1024;
  auto source = std::make_shared<FakeSource>();
  std::vector<ChunkMerkleNodes::Entry> entries;
  std::vector<MerkleTree> trees;
  for (uint8_t i = 0; i < 5; ++i) {
    auto t = MerkleTree::create(4096);
    ASSERT_TRUE(t.ok());
    auto data = reader_random_bytes(64 * 1024, i);
    // 64 KiB of data stand for a short chunk: the tree still has all 4096 leaves, the rest being
    // padding.
    auto root = t->build_padded(data, size);
    ASSERT_TRUE(root.ok());
    // The record starts at layer 6, so this is the start layer expected below, and layer 3 has
    // nothing to read.
    auto upper = t->get_layer(6);
    ASSERT_TRUE(upper.ok());
    source->records[numbered(i)] = ChunkMerkleRecord{*root, *upper};
    entries.emplace_back(numbered(i), *root);
    trees.push_back(std::move(*t));
  }
  auto nodes_r = ChunkMerkleNodes::create(12, size, entries, source);
  ASSERT_TRUE(nodes_r.ok());
  auto nodes = *nodes_r;
  auto count = [&](uint16_t l) { return tolm_test::run_coro([&]() -> Task<uint64_t> { co_return co_await nodes->node_count(l); }); };
  // 5 entries at the base, 5 * 4 two layers below it, and (5 + 1) / 2 = 3 one layer above.
  EXPECT_EQ(*count(12), 5u);
  EXPECT_EQ(*count(10), 20u);
  EXPECT_EQ(*count(13), 3u);

  // Nothing loaded: the shape is read from the store, and not kept.
  auto sl = tolm_test::run_coro([&]() -> Task<uint16_t> { co_return co_await nodes->start_layer(); });
  ASSERT_TRUE(sl.ok());
  EXPECT_EQ(*sl, 6u);
  EXPECT_EQ(source->reads.load(), 1);

  ScopedCapture cap;
  auto past = tolm_test::run_coro([&]() -> Task<HashValue> { co_return co_await nodes->get_sub_hash(12, 5); });
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(past.error().msg(), "can't find index 5 at 12");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kChunkReaderTarget, "can't find index 5 at 12"));

  auto sub = tolm_test::run_coro([&]() -> Task<HashValue> { co_return co_await nodes->get_sub_hash(10, 7); });
  ASSERT_TRUE(sub.ok());
  // Layer 10 has four nodes per chunk, so index 7 is node 3 of chunk 1.
  auto want = trees[1].get_node(10, 3);
  ASSERT_TRUE(want.ok());
  EXPECT_TRUE(std::equal(want->begin(), want->end(), sub->as_array().begin()));
  // One read for the start layer, whose tree was not kept, and one for chunk 1.
  EXPECT_EQ(source->reads.load(), 2);
  // Cached now: neither a second node of that chunk nor the start layer reads again.
  (void)tolm_test::run_coro([&]() -> Task<HashValue> { co_return co_await nodes->get_sub_hash(10, 4); });
  sl = tolm_test::run_coro([&]() -> Task<uint16_t> { co_return co_await nodes->start_layer(); });
  ASSERT_TRUE(sl.ok());
  EXPECT_EQ(*sl, 6u);
  EXPECT_EQ(source->reads.load(), 2);
  // Below the stored layers of a chunk tree there is nothing to give.
  auto low = tolm_test::run_coro([&]() -> Task<HashValue> { co_return co_await nodes->get_sub_hash(3, 0); });
  EXPECT_FALSE(low.ok());

  // The base layer holds the given roots and cannot be overwritten.
  auto base_set = tolm_test::run_coro([&]() -> Task<void> { co_return co_await nodes->set_node(12, 0, HashValue()); });
  ASSERT_FALSE(base_set.ok());
  EXPECT_EQ(base_set.error().code(), HalvoErrorCode::Failed);
  EXPECT_EQ(base_set.error().msg(), "set node error, base_layer 12 input layrer 12");
  const HashValue mark = tolm_base::hash_data(reader_random_bytes(4, 9));
  // Layer 13 is the first one that can be set, and the value has to come back through
  // get_sub_hash.
  ASSERT_TRUE(tolm_test::run_coro([&]() -> Task<void> { co_return co_await nodes->set_node(13, 0, mark); }).ok());
  auto back = tolm_test::run_coro([&]() -> Task<HashValue> { co_return co_await nodes->get_sub_hash(13, 0); });
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, mark);
  auto outside = tolm_test::run_coro([&]() -> Task<void> { co_return co_await nodes->set_node(13, 3, mark); });
  ASSERT_FALSE(outside.ok());
  // Layer 13 has nodes 0 to 2. The message names layer 0 because the upper tree counts its layers
  // from its own bottom.
  EXPECT_EQ(outside.error().msg(), "can't find index 3 at 0");

  auto empty = ChunkMerkleNodes::create(12, size, {}, source);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code(), HalvoErrorCode::InvalidParam);
  // 1000 bytes are less than one leaf of 1024.
  auto tiny = ChunkMerkleNodes::create(0, 1000, entries, source);
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error().code(), HalvoErrorCode::InvalidParam);
}

// A contract of two meta pieces and four chunks (the last one short), its
// chunks indexed the way downloads index them: the root through the stored
// chunk roots and ChunkMerkleNodes equals the root over the leaves, and leaf
// proofs read through the chunk reader fold to it.
TEST_F(ChunkDir, ContractRootAndLeafProofsOverStoredChunks) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  const uint32_t size = 256 * 1024;
  const uint16_t base = 8;  // 256 leaves per chunk
  std::vector<std::vector<uint8_t>> chunks = {reader_random_bytes(size, 21), reader_random_bytes(size, 22), reader_random_bytes(size, 23),
                                              reader_random_bytes(100000, 24)};
  std::vector<ChunkId> ids;
  for (const auto& c : chunks) ids.push_back(tolm_chunk_lib::chunk_id_calculate(c));
  // 4000 bytes more than one chunk size, so the meta takes two pieces and two slots.
  const auto meta = reader_random_bytes(size + 4000, 25);

  auto r = tolm_test::run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await zel_revev::db_helper::RevevSqlPool::open(db_options(db), 4));
    HALVO_CO_TRY(auto store, co_await zel_revev::mysql_store::MysqlStore::create(std::move(pool), std::nullopt));
    store->set_stack_handle(tolm_base::ObjectId());
    zel_revev::revev_chunk_cache::RevevChunkCache cache(local_, store);
    const std::vector<uint8_t> chunk_params{0x00, 0x04, 0x00, 0x00};
    // The test never puts the chunks into local_ itself. The leaf proofs below read them from
    // there, so indexing has to store the bytes as well as the merkle record.
    for (size_t i = 0; i < chunks.size(); ++i) {
      tolm_chunk_lib::MemChunk mc(chunks[i]);
      HALVO_CO_CHECK(co_await cache.index_chunk(ids[i], mc, chunk_params));
    }
    HALVO_CO_TRY(auto conn, co_await store->open_connection());
    HALVO_CO_TRY(auto pairs, co_await conn.get_merkle_hash(ids, size));
    std::vector<HashValue> chunk_roots;
    for (const auto& p : pairs) chunk_roots.push_back(p.second);

    HALVO_CO_TRY(ContractMerkleRoot direct, contract_merkle_root(meta, chunk_roots, size));
    EXPECT_EQ(direct.meta_roots.size(), 2u);
    // Two meta pieces and four chunks are six slots of 256 leaves; the short chunk counts in full.
    EXPECT_EQ(direct.data_block_count, 6u * 256);

    std::vector<ChunkMerkleNodes::Entry> entries;
    std::vector<ChunkId> slots;
    // Entries and slots are filled in step, meta first and then chunks, so that number i means the
    // same piece in the tree and in the byte stream.
    for (const auto& m : direct.meta_roots) {
      entries.emplace_back(ChunkId(), m);
      slots.push_back(ChunkId());
    }
    for (const auto& p : pairs) {
      entries.push_back(p);
      slots.push_back(p.first);
    }
    HALVO_CO_TRY(auto nodes, ChunkMerkleNodes::create(base, size, entries, std::make_shared<StoreChunkMerkleSource>(meta_store::mysql_meta_store(store))));
    // This also fills the upper layers inside `nodes`, which the leaf proofs below need, so it has
    // to run before them.
    HALVO_CO_TRY(HashValue via_nodes, co_await build_upper_layers(*nodes, base));
    EXPECT_EQ(via_nodes, direct.root);

    HALVO_CO_TRY(auto chunk_reader, MerkleChunkReader::create(local_, slots, size));
    std::shared_ptr<AsyncSeekReader> shared_reader(std::move(chunk_reader));
    MerkleTreeReader tree_reader(nodes, shared_reader);
    const uint64_t per = size / kLeafSize;
    // The leaves are the first one of the first chunk, one inside the second chunk, one in the
    // short chunk's real data (100000 bytes reach into leaf 97, and this is leaf 50), and the last
    // one of all.
    for (uint64_t leaf : {2 * per, 3 * per + 77, 5 * per + 50, 6 * per - 1}) {
      HALVO_CO_TRY(MerkleLeafProof proof, co_await tree_reader.leaf_proof(leaf));
      EXPECT_EQ(proof.data.size(), kLeafSize) << leaf;
      EXPECT_EQ(fold_leaf_proof(proof, leaf), direct.root) << leaf;
    }
    // The last leaf of the short chunk's slot is all padding.
    HALVO_CO_TRY(MerkleLeafProof last, co_await tree_reader.leaf_proof(6 * per - 1));
    EXPECT_EQ(last.data, std::vector<uint8_t>(kLeafSize, 0));
    // Meta slots have no chunk to read.
    auto meta_leaf = co_await tree_reader.leaf_proof(3);
    // Leaf 3 lies in slot 0. Neither the nodes nor the reader were given the meta bytes here, so
    // the proof has to fail.
    EXPECT_FALSE(meta_leaf.ok());
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

}  // namespace
}  // namespace zel_rivo_revev::merkle
