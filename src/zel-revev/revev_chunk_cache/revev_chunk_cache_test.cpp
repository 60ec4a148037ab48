/*
 * Checks chunk indexing against a real database and a cache in a temporary directory. Most tests
 * build random data, run index_chunk on it, then look at three things: the result, whether the
 * chunk is held, and the rows in chunk_merkle. Expected roots come from a plain tree computation
 * written here, so the production tree code is not compared with itself. Inside coroutines the
 * checks are EXPECT ones, since a failing ASSERT does a plain return, which a coroutine does not
 * allow. The last test needs no database and covers the record key and row decoding.
 */
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "chunk_cache/local_chunk_cache.h"
#include "chunk_cache/single_disk_chunk_cache.h"
#include "mysql_store/store_test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_test/temp_dir.h"
#include "zel_revev/merkle/merkle_tree.h"

namespace zel_revev::revev_chunk_cache {
namespace {

namespace fs = std::filesystem;
using db_helper::Statement;
using db_helper::sql_stmt;
using mysql_store::MysqlStore;
using mysql_store::test::make_id;
using mysql_store::test::open_store;
using mysql_store::test::run_coro;
using tolm_base::HalvoErrorCode;
using tolm_base::HashValue;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using tolm_chunk_lib::MemChunk;

// The same seed gives the same bytes on every run, since the mt19937 sequence is fixed by the C++
// standard. Tests use another seed when they need data with a different id.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Writes the size most significant byte first, the order index_chunk reads it in: 65536 becomes 00
// 01 00 00.
std::vector<uint8_t> params_of(uint32_t size) {
  return {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
          static_cast<uint8_t>(size)};
}

// The tree rule written out plainly over the padded data.
HashValue oracle_root(std::vector<uint8_t> data, size_t padded) {
  // max keeps the data from being cut when padded is smaller. With padded 0 the data stays as it
  // is: 70000 bytes give 69 leaves, the last of only 368 bytes. There must be at least one byte
  // after this step, or there is no layer to return a root from.
  data.resize(std::max(data.size(), padded), 0);
  std::vector<HashValue> layer;
  for (size_t p = 0; p < data.size(); p += 1024) {
    layer.push_back(tolm_base::hash_data(std::span<const uint8_t>(data).subspan(p, std::min<size_t>(1024, data.size() - p))));
  }
  while (layer.size() > 1) {
    std::vector<HashValue> up;
    for (size_t i = 0; i < layer.size(); i += 2) {
      // The last hash of an odd layer is paired with itself: of 69 hashes, number 68 has no
      // neighbour, and the next layer has 35.
      up.push_back(merkle::merkle_hash_pair(layer[i].as_slice(), layer[i + 1 < layer.size() ? i + 1 : i].as_slice()));
    }
    layer = std::move(up);
  }
  return layer[0];
}

struct Row {
  std::string chunk_id;
  int64_t chunk_size = 0;
  std::string merkle_hash;
  std::vector<uint8_t> merkle_data;
};

// Reads the table directly instead of through the store connection. It selects by chunk id alone,
// so a chunk indexed under two sizes gives two rows, in no fixed order.
Task<std::vector<Row>> rows_of(MysqlStore& store, const ChunkId& chunk) {
  HALVO_CO_TRY(auto c, co_await store.main_pool().get_conn());
  Statement st = sql_stmt("select hash, chunk_id, chunk_size, merkle_hash, merkle_data from chunk_merkle where chunk_id = ?",
                          chunk.to_string());
  HALVO_CO_TRY(auto rows, co_await c.query_all(std::move(st)));
  std::vector<Row> out;
  for (const auto& r : rows) {
    Row row;
    HALVO_CO_TRY(row.chunk_id, r.get_text("chunk_id"));
    HALVO_CO_TRY(row.chunk_size, r.get_i64("chunk_size"));
    HALVO_CO_TRY(row.merkle_hash, r.get_text("merkle_hash"));
    HALVO_CO_TRY(row.merkle_data, r.get_bytes("merkle_data"));
    HALVO_CO_TRY(auto key, r.get_text("hash"));
    // Every row read is also checked for its key, which must be the one computed from its own
    // chunk id and size.
    EXPECT_EQ(key, mysql_store::chunk_merkle_key(chunk, static_cast<uint32_t>(row.chunk_size)).to_hex_string());
    out.push_back(std::move(row));
  }
  co_return out;
}

class RevevChunkCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    // The cache named "default" keeps its files under dir_ / "default", the path the damage test
    // uses to reach a chunk's file. The shift is done in 64 bits because 4 << 30 is 4294967296,
    // one more than a uint32_t can hold.
    auto cache = chunk_cache::LocalChunkCache::create_sync("default", {{dir_, uint64_t{4} << 30}});
    ASSERT_TRUE(cache.ok());
    auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
    manager->set_cache(*cache);
    local_ = std::make_shared<local_store::RevevLocalStore>(manager);
  }

  // Declared before local_ and so destroyed after it: the store lets go of the cache while the
  // directory object still exists.
  tolm_test::TestTempDir temp_;
  fs::path dir_;
  std::shared_ptr<local_store::LocalStore> local_;
};

// index_chunk compares the computed id with the claimed one before it writes anything, so a
// mismatch must leave neither a file nor a row, under either id.
TEST_F(RevevChunkCacheTest, WrongIdStoresNothingAndLogsOnce) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto data = random_bytes(5000, 1);
  const ChunkId real = tolm_chunk_lib::chunk_id_calculate(data);
  const ChunkId claimed = tolm_chunk_lib::chunk_id_calculate(random_bytes(5000, 2));
  ScopedCapture cap;
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto store, co_await open_store(db, true, make_id(1)));
    RevevChunkCache cache(local_, store);
    MemChunk chunk(data);
    auto got = co_await cache.index_chunk(claimed, chunk, params_of(4096 * 16));
    EXPECT_FALSE(got.ok());
    if (!got.ok()) {
      EXPECT_EQ(got.error().code(), HalvoErrorCode::InvalidData);
      EXPECT_EQ(got.error().msg(), "chunk verify err,real " + real.to_string() + " expect " + claimed.to_string());
    }
    EXPECT_FALSE(co_await cache.has_chunk(claimed));
    EXPECT_FALSE(co_await cache.has_chunk(real));
    HALVO_CO_TRY(auto rows, co_await rows_of(*store, claimed));
    EXPECT_TRUE(rows.empty());
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Only error entries that start with the message are counted, so the mismatch has to be logged
  // once and not again by another layer.
  size_t logged = 0;
  for (const auto& e : cap->entries()) {
    if (e.level == LogLevel::Error && e.target == kTarget && e.message.find("chunk verify err,real ") == 0) ++logged;
  }
  EXPECT_EQ(logged, 1u);
}

// 4 MiB is 4096 leaves of 1024 bytes. Layers 6 and up are stored: 64 + 32 + 16 + 8 + 4 + 2 + 1 =
// 127 hashes of 32 bytes, or 4064 bytes, with the root as the last 32.
TEST_F(RevevChunkCacheTest, FourMiBChunkGetsOneRecord) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  const uint32_t size = 4 * 1024 * 1024;
  auto data = random_bytes(size, 3);
  const ChunkId id = tolm_chunk_lib::chunk_id_calculate(data);
  const HashValue want = oracle_root(data, size);
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto store, co_await open_store(db, true, make_id(1)));
    RevevChunkCache cache(local_, store);
    MemChunk chunk(data);
    HALVO_CO_CHECK(co_await cache.index_chunk(id, chunk, params_of(size)));
    HALVO_CO_TRY(auto rows, co_await rows_of(*store, id));
    EXPECT_EQ(rows.size(), 1u);
    // The failed EXPECT above has already marked the test as failed; returning here only keeps
    // rows[0] from being read when it may not exist.
    if (rows.size() != 1) co_return tolm_base::halvo_ok();
    EXPECT_EQ(rows[0].chunk_size, int64_t{size});
    EXPECT_EQ(rows[0].merkle_hash, want.to_hex_string());
    EXPECT_EQ(rows[0].merkle_data.size(), 4064u);
    EXPECT_TRUE(std::equal(rows[0].merkle_data.end() - 32, rows[0].merkle_data.end(), want.as_array().begin()));
    EXPECT_TRUE(co_await cache.has_chunk(id));

    // Again: the chunk is stored again, no second record.
    HALVO_CO_CHECK(co_await cache.index_chunk(id, chunk, params_of(size)));
    HALVO_CO_TRY(auto again, co_await rows_of(*store, id));
    EXPECT_EQ(again.size(), 1u);

    // Read back through the store connection; another size has no record.
    HALVO_CO_TRY(auto conn, co_await store->open_connection());
    HALVO_CO_TRY(auto rec, co_await conn.get_chunk_merkle(id, size));
    EXPECT_EQ(rec.merkle_hash, want);
    EXPECT_EQ(rec.merkle_data, rows[0].merkle_data);
    auto tree = merkle::MerkleTree::from_data(size / 1024, rec.merkle_data);
    // The stored part begins after layers 0 to 5, which hold 4096 + 2048 + 1024 + 512 + 256 + 128
    // = 8064 hashes.
    EXPECT_TRUE(tree.ok() && tree->start_layer() == 6 && tree->start_index() == 8064);
    // The size is part of the record's key, so half the size finds nothing although the chunk has
    // a record.
    auto other = co_await conn.get_chunk_merkle(id, size / 2);
    EXPECT_TRUE(!other.ok() && other.error().code() == HalvoErrorCode::NotFound);
    std::vector<ChunkId> one{id};
    HALVO_CO_TRY(auto hashes, co_await conn.get_merkle_hash(one, size));
    EXPECT_EQ(hashes.size(), 1u);
    if (!hashes.empty()) {
      EXPECT_EQ(hashes[0].second, want);
    }
    HALVO_CO_TRY(auto none, co_await conn.get_merkle_hash(std::vector<ChunkId>(), size));
    EXPECT_TRUE(none.empty());
    // One chunk without a record fails the whole lookup; the hash of the other is not returned
    // alone.
    std::vector<ChunkId> with_missing{id, tolm_chunk_lib::chunk_id_calculate(random_bytes(10, 4))};
    auto missing = co_await conn.get_merkle_hash(with_missing, size);
    EXPECT_TRUE(!missing.ok() && missing.error().code() == HalvoErrorCode::NotFound);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// 70000 bytes under a size of 256 KiB count as 256 leaves, the rest filled with zeros. Layer 6
// then has 4 hashes, followed by 2 and 1, so the record holds 7 * 32 = 224 bytes.
TEST_F(RevevChunkCacheTest, ShortChunkIsIndexedAsPaddedToTheChunkSize) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  const uint32_t size = 256 * 1024;
  auto data = random_bytes(70000, 5);
  const ChunkId id = tolm_chunk_lib::chunk_id_calculate(data);
  const HashValue padded = oracle_root(data, size);
  // Makes sure that padding changes the root for this data; otherwise the checks below would also
  // pass for a tree built without it.
  ASSERT_NE(padded, oracle_root(data, 0));
  auto piece = merkle::piece_merkle_root(data, size);
  ASSERT_TRUE(piece.ok());
  EXPECT_EQ(*piece, padded);
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto store, co_await open_store(db, false, make_id(1)));
    RevevChunkCache cache(local_, store);
    MemChunk chunk(data);
    HALVO_CO_CHECK(co_await cache.index_chunk(id, chunk, params_of(size)));
    HALVO_CO_TRY(auto rows, co_await rows_of(*store, id));
    EXPECT_EQ(rows.size(), 1u);
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].merkle_hash, padded.to_hex_string());
      EXPECT_EQ(rows[0].merkle_data.size(), (4u + 2 + 1) * 32);
    }
    // The same chunk under a second size: a second record with its own key.
    HALVO_CO_CHECK(co_await cache.index_chunk(id, chunk, params_of(2 * size)));
    HALVO_CO_TRY(auto both, co_await rows_of(*store, id));
    EXPECT_EQ(both.size(), 2u);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// In each case the chunk itself must be stored, even when the call returns an error: index_chunk
// reports a bad size or a failed tree only after the file is written. Fewer than four parameter
// bytes mean no size at all, which is a success without a record.
TEST_F(RevevChunkCacheTest, UnusableChunkSizesStoreTheChunkWithoutARecord) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  // code and msg are compared only when the call fails, so the successful cases leave them at
  // neutral values.
  struct Case {
    const char* what;
    size_t len;
    std::optional<std::vector<uint8_t>> params;
    bool ok;
    HalvoErrorCode code;
    std::string msg;  // prefix
  };
  // Sizes up to the maximum fail in the tree. 16384 gives 16 leaves, whose root is already layer
  // 4. 1500 / 1024 gives one leaf, but the data needs a second at index 1. 65536 has leaves 0 to
  // 63, and byte 65536 of the longer chunk falls in leaf 64. 512 / 1024 gives no leaf at all. Zero
  // and the sizes above the maximum are refused before a tree is tried.
  const std::vector<Case> cases = {
      {"no parameters", 3000, std::nullopt, true, HalvoErrorCode::Ok, ""},
      {"two bytes", 3000, std::vector<uint8_t>{0, 1}, true, HalvoErrorCode::Ok, ""},
      {"16 leaves have no layer 6", 16384, params_of(16384), false, HalvoErrorCode::NotFound, "can't find layer 6"},
      {"1500 bytes: two pieces, one leaf", 1500, params_of(1500), false, HalvoErrorCode::NotFound,
       "can't find index 1 at 0"},
      {"chunk longer than its size", 70000, params_of(65536), false, HalvoErrorCode::NotFound,
       "can't find index 64 at 0"},
      {"below one leaf", 500, params_of(512), false, HalvoErrorCode::InvalidParam, "MerkleTree::new"},
      {"zero", 3000, params_of(0), false, HalvoErrorCode::InvalidParam, "RevevChunkCache::index_chunk/chunk_size"},
      {"near 4 GiB", 3000, params_of(0xfffffc00u), false, HalvoErrorCode::InvalidParam,
       "RevevChunkCache::index_chunk/chunk_size"},
      {"just above 64 MiB", 3000, params_of(64u * 1024 * 1024 + 1024), false, HalvoErrorCode::InvalidParam,
       "RevevChunkCache::index_chunk/chunk_size"},
  };
  uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new seed for each case gives a new id, so has_chunk below cannot be satisfied by a chunk
    // that an earlier case left in the shared cache.
    auto data = random_bytes(c.len, ++seed);
    const ChunkId id = tolm_chunk_lib::chunk_id_calculate(data);
    auto r = run_coro([&]() -> Task<void> {
      HALVO_CO_TRY(auto store, co_await open_store(db, false, make_id(1)));
      RevevChunkCache cache(local_, store);
      MemChunk chunk(data);
      auto got = co_await cache.index_chunk(id, chunk, c.params);
      EXPECT_EQ(got.ok(), c.ok);
      if (!got.ok()) {
        EXPECT_EQ(got.error().code(), c.code);
        EXPECT_EQ(got.error().msg().rfind(c.msg, 0), 0u) << got.error().msg();
      }
      EXPECT_TRUE(co_await cache.has_chunk(id));
      HALVO_CO_TRY(auto rows, co_await rows_of(*store, id));
      EXPECT_TRUE(rows.empty());
      co_return tolm_base::halvo_ok();
    });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
}

// Both calls may look for the record before either has written it. The later insert then gets
// AlreadyExists, which index_chunk takes as success because the other call wrote the same content;
// one row must remain.
TEST_F(RevevChunkCacheTest, ConcurrentCallsForOneChunkBothSucceed) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  const uint32_t size = 4 * 1024 * 1024;
  auto data = random_bytes(size, 9);
  const ChunkId id = tolm_chunk_lib::chunk_id_calculate(data);
  MemChunk chunk(data);
  auto store_r = run_coro([&]() -> Task<std::shared_ptr<MysqlStore>> { co_return co_await open_store(db, true, make_id(1)); });
  ASSERT_TRUE(store_r.ok());
  auto store = *store_r;
  RevevChunkCache cache(local_, store);
  boost::asio::io_context ioc;
  auto call = [&]() -> Task<void> { co_return co_await cache.index_chunk(id, chunk, params_of(size)); };
  auto f1 = boost::asio::co_spawn(ioc, call, boost::asio::use_future);
  auto f2 = boost::asio::co_spawn(ioc, call, boost::asio::use_future);
  // Both coroutines make progress only inside run, so it has to come before the gets, which would
  // otherwise wait forever.
  ioc.run();
  auto r1 = f1.get();
  auto r2 = f2.get();
  EXPECT_TRUE(r1.ok()) << r1.error().to_string();
  EXPECT_TRUE(r2.ok()) << r2.error().to_string();
  auto rows = run_coro([&]() -> Task<std::vector<Row>> { co_return co_await rows_of(*store, id); });
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
}

// A chunk marked damaged (its bytes on disk changed) is not held as far as
// the object stack can tell, so a download fetches it; the fetched bytes,
// checked against the id, replace the damaged file, the record is built
// anew from them (whatever the stored one said), and the mark goes.
TEST_F(RevevChunkCacheTest, AMarkedChunkIsFetchedOverItsDamagedFileAndIndexedAgain) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  // 65536 bytes are 64 leaves, so layer 6 exists and holds just the root.
  const uint32_t size = 65536;
  auto data = random_bytes(size, 21);
  const ChunkId id = tolm_chunk_lib::chunk_id_calculate(data);
  auto store_r = run_coro([&]() -> Task<std::shared_ptr<MysqlStore>> { co_return co_await open_store(db, false, make_id(1)); });
  ASSERT_TRUE(store_r.ok());
  auto store = *store_r;
  RevevChunkCache cache(local_, store);
  MemChunk chunk(data);
  ASSERT_TRUE(run_coro([&]() { return cache.index_chunk(id, chunk, params_of(size)); }).ok());

  // One byte changes on disk, and the record says another root.
  const fs::path file = chunk_cache::local_chunk_cache::SingleDiskChunkCache(dir_ / "default").chunk_file_path(id);
  {
    // Opening for both reading and writing does not truncate the file, so its length stays the
    // same. That matters here: a put leaves a file of equal length alone, so the repair works only
    // if the damaged file is removed first.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5000);
    // Flipping a bit makes the byte differ from the original whatever its value was.
    f.put(static_cast<char>(data[5000] ^ 0x40));
  }
  auto spoil = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto c, co_await store->main_pool().get_conn());
    // 64 times "a" is still a well-formed hash in hex, so the row decodes and is merely wrong. The
    // lookup therefore succeeds, and only the damage mark keeps index_chunk from relying on the
    // record.
    HALVO_CO_CHECK(co_await c.execute_sql(sql_stmt("update chunk_merkle set merkle_hash = ? where chunk_id = ?",
                                                   std::string(64, 'a'), id.to_string())));
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(spoil.ok()) << spoil.error().to_string();
  // The mark is set by hand; changing the file does not set it.
  local_->damaged().mark({id, size, make_id(7)});

  // The file is still on disk, so false can only come from the mark.
  EXPECT_FALSE(run_coro([&]() -> boost::asio::awaitable<bool> { co_return co_await cache.has_chunk(id); }));
  auto got = run_coro([&]() { return cache.get_chunk(id); });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), HalvoErrorCode::NotFound);

  // With the mark set, index_chunk builds the tree despite the existing record, removes the old
  // file, stores the new bytes, replaces the record and clears the mark last.
  ASSERT_TRUE(run_coro([&]() { return cache.index_chunk(id, chunk, params_of(size)); }).ok());
  EXPECT_FALSE(local_->damaged().contains(id));
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> on_disk((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(on_disk == data);
  auto rows = run_coro([&]() -> Task<std::vector<Row>> { co_return co_await rows_of(*store, id); });
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // One row with the computed root shows that the wrong record was replaced rather than kept or
  // joined by a second one.
  EXPECT_EQ((*rows)[0].merkle_hash, oracle_root(data, size).to_hex_string());
  EXPECT_TRUE(run_coro([&]() -> boost::asio::awaitable<bool> { co_return co_await cache.has_chunk(id); }));
}

// The key is the hash of the 32 id bytes followed by the size. The size is little-endian here, the
// reverse of its order in the chunk parameters, so the two encodings must not be shared.
TEST(ChunkMerkleRecord, KeyAndRowDecoding) {
  std::array<uint8_t, 32> b{};
  b[0] = 0x5c;
  b[1] = 0x10;
  const ChunkId id(b);
  // The id, then 4 MiB least significant byte first: 00 00 40 00.
  std::vector<uint8_t> in(b.size() + 4, 0);
  std::copy(b.begin(), b.end(), in.begin());
  in[b.size() + 2] = 0x40;
  EXPECT_EQ(mysql_store::chunk_merkle_key(id, 4 * 1024 * 1024), tolm_base::hash_data(in));
  EXPECT_NE(mysql_store::chunk_merkle_key(id, 4 * 1024 * 1024), mysql_store::chunk_merkle_key(id, 1024 * 1024));

  const HashValue root = tolm_base::hash_data(in);
  // The 32 bytes of data do not match the root and the row still decodes: decoding does not
  // compare the two columns.
  auto ok = mysql_store::decode_chunk_merkle_row(root.to_hex_string(), std::vector<uint8_t>(32, 7));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->merkle_hash, root);
  // A null in either column, or a root that is not a hash in hex, is an error rather than an empty
  // record.
  EXPECT_FALSE(mysql_store::decode_chunk_merkle_row(std::nullopt, std::vector<uint8_t>()).ok());
  EXPECT_FALSE(mysql_store::decode_chunk_merkle_row(root.to_hex_string(), std::nullopt).ok());
  EXPECT_FALSE(mysql_store::decode_chunk_merkle_row("not a hash", std::vector<uint8_t>()).ok());
}

}  // namespace
}  // namespace zel_revev::revev_chunk_cache
