/*
 * Runs the SQL object store against a test database and checks both what its insert, get and
 * delete calls answer and what the noc table holds afterwards. Each test opens its own database
 * and runs one coroutine through run_coro; an error that ends the coroutine early surfaces in the
 * ASSERT on its result. Objects are small File values whose update time, signatures and size the
 * test picks, turned into requests with a matching id and raw bytes. The steps inside a test build
 * on the row left by the step before, so they cannot be reordered.
 */
#include "tolm_mini/yro_store/noc.h"

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "yro_store/ndc_test_util.h"
#include "yro_store/test_util.h"

namespace tolm_mini::yro_store::noc {
namespace {

using db_helper::sql_stmt;
using db_helper::Statement;
using test::open_pool;
using test::run_coro;
using tolm_base::File;
using tolm_base::HalvoErrorCode;
using tolm_base::StandardObject;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using tolm_base::crypto::signature::ObjectSigns;
using tolm_base::crypto::signature::Signature;
using tolm_base::crypto::signature::SignatureSource;
using tolm_base::crypto::signature::SignData;

// Log target that the captured messages must carry to count as a match.
constexpr std::string_view kTarget = "tolm_mini::yro_store::noc";

// Takes the object id of a default DeviceId, sets byte 31 to 7 and converts it back. The result is
// one fixed id, which the stores write to the device_id column.
DeviceId local_device() {
  ObjectId id = DeviceId().object_id();
  id.as_mut_slice()[31] = 7;
  return *DeviceId::try_from(id);
}

// The index alone tells signers apart here: sig(0, 1) and sig(0, 9) count as the same signature,
// while sig(1, 2) is a new one.
Signature sig(uint8_t index, uint64_t time) { return Signature(SignatureSource::ref_index(index), 0, time, SignData()); }

// A file object with the given body update time and desc signatures.
File file_object(uint64_t update_time, std::vector<Signature> signs, size_t user_data = 0, uint64_t create = 1000) {
  File f = tolm_base::objects::object_impl::new_file(ObjectId(), 10, test::hash_of("x"), tolm_base::ChunkList{})
               .update_time(update_time)
               .user_data(std::vector<uint8_t>(user_data, 0xAB))
               .build();
  // The create time is pinned because the object id must repeat between calls: files with update
  // times 500 and 400 have to land on the same row.
  f.desc.create_time = create;
  f.desc.owner = std::nullopt;
  f.signs = ObjectSigns(std::move(signs), std::nullopt);
  return f;
}

// Object, raw bytes and id all come from the same value, so they agree. A test that wants a
// mismatch changes object_id afterwards.
NocInsertObjectRequest request(const File& f, uint32_t flags = 0) {
  NocInsertObjectRequest r;
  auto any = std::make_shared<AnyNamedObject>();
  any->value = StandardObject{f};
  r.object = any;
  r.object_raw = *any->to_vec();
  r.object_id = *any->calculate_id();
  r.flags = flags;
  return r;
}

// Reads the row with plain SQL instead of get_object, so the tests see the column values
// themselves.
Task<SqlRow> stored(const SqlPool& pool, const ObjectId& id) {
  HALVO_CO_TRY(auto c, co_await pool.get_conn());
  co_return co_await c.query_one(sql_stmt("select * from noc where object_id=?", id.to_string()));
}

TEST(SqlNocStoreTest, InsertKeepsTheNewestVersionAndMergesSignatures) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  ScopedCapture cap;
  test::ManualClock clock;
  const uint64_t t0 = clock.get();
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db));
    SqlNocStore store(pool, local_device(), clock.fn());
    HALVO_CO_CHECK(co_await store.init());
    // The flags value has bit 31 set, which does not fit a signed 32-bit integer. The get further
    // down expects it back unchanged, even after a merge whose own request carries flags 0.
    auto first = request(file_object(500, {sig(0, 1)}), 0x80000000u);
    HALVO_CO_TRY(auto a, co_await store.insert_object(first));
    EXPECT_EQ(a.result, NocInsertResult::Accept);
    EXPECT_EQ(a.object_update_time, std::optional<uint64_t>(500));
    HALVO_CO_TRY(auto row, co_await stored(pool, first.object_id));
    EXPECT_EQ(*row.get_i64("insert_time"), static_cast<int64_t>(t0));
    // 60 is also what RankScorer gives a File.
    EXPECT_EQ(*row.get_i64("rank"), 60);
    EXPECT_EQ(*row.get_text("dec_id"), "");
    // The file has no owner, and that is stored as empty text, not as NULL.
    EXPECT_EQ(*row.get_text("owner_id"), "");
    EXPECT_EQ(*row.get_text("protocol"), "native");
    EXPECT_EQ(*row.get_text("device_id"), local_device().to_string());
    EXPECT_EQ(*row.get_i64("object_type_code"), 8);

    // The very same object: nothing written.
    clock.set(t0 + 10);
    HALVO_CO_TRY(auto same, co_await store.insert_object(first));
    EXPECT_EQ(same.result, NocInsertResult::AlreadyExists);
    EXPECT_TRUE(cap->contains(LogLevel::Debug, kTarget, "signs not changed! obj="));
    // A later sign time of a signer it has is no new signature.
    auto later_sign = request(file_object(500, {sig(0, 9)}));
    HALVO_CO_TRY(auto ls, co_await store.insert_object(later_sign));
    EXPECT_EQ(ls.result, NocInsertResult::AlreadyExists);
    // One more signature merges; the clock behind the row gives old + 1.
    clock.set(t0 - 50);
    auto more = request(file_object(500, {sig(0, 1), sig(1, 2)}));
    HALVO_CO_TRY(auto m, co_await store.insert_object(more));
    EXPECT_EQ(m.result, NocInsertResult::Merged);
    HALVO_CO_TRY(auto merged_row, co_await stored(pool, first.object_id));
    // The stored insert_time t0 is ahead of the clock at t0 - 50, so the merge writes t0 + 1 and
    // the value still grows. It also shows that the two AlreadyExists inserts, made at t0 + 10,
    // left the column alone.
    EXPECT_EQ(*merged_row.get_i64("insert_time"), static_cast<int64_t>(t0 + 1));
    NocGetObjectRequest get{NONInputProtocol::Native, DeviceId(), first.object_id};
    HALVO_CO_TRY(auto got, co_await store.get_object(get));
    // The ASSERT macros of gtest use a plain return, which a coroutine cannot contain, so an
    // EXPECT followed by an if guards the dereference.
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(got->object->signs()->desc_signs()->size(), 2u);
      EXPECT_EQ(got->flags, 0x80000000u);
      EXPECT_EQ(got->insert_time, t0 + 1);
    }

    // A later body replaces the row; an earlier one is refused with the
    // stored version's times.
    clock.set(t0 + 100);
    auto newer = request(file_object(600, {sig(0, 1)}));
    newer.object_id = first.object_id;
    HALVO_CO_TRY(auto u, co_await store.insert_object(newer));
    EXPECT_EQ(u.result, NocInsertResult::Updated);
    auto older = request(file_object(400, {sig(0, 1)}));
    HALVO_CO_TRY(auto o, co_await store.insert_object(older));
    EXPECT_EQ(o.result, NocInsertResult::AlreadyExists);
    EXPECT_EQ(o.object_update_time, std::optional<uint64_t>(600));
    HALVO_CO_TRY(auto updated_row, co_await stored(pool, first.object_id));
    EXPECT_EQ(*updated_row.get_i64("update_time"), 600);
    // The clock is now past the stored t0 + 1, so insert_time takes the clock value as it is.
    EXPECT_EQ(*updated_row.get_i64("insert_time"), static_cast<int64_t>(t0 + 100));

    // Both update times 0: a signature merge, not a replacement.
    auto zero = request(file_object(0, {sig(0, 1)}, 0, 2000));
    // Create time 2000 gives this file an id of its own, so the first insert is an Accept and not
    // a merge into the row above.
    HALVO_CO_TRY(auto z1, co_await store.insert_object(zero));
    EXPECT_EQ(z1.result, NocInsertResult::Accept);
    auto zero_more = request(file_object(0, {sig(0, 1), sig(2, 1)}, 0, 2000));
    HALVO_CO_TRY(auto z2, co_await store.insert_object(zero_more));
    EXPECT_EQ(z2.result, NocInsertResult::Merged);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

TEST(SqlNocStoreTest, RacesRetryAndTheSeventeenthAttemptFails) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  ScopedCapture cap;
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db));
    SqlNocStore a(pool, local_device());
    SqlNocStore b(pool, local_device());
    // Both stores work on the same pool and table, so one init serves both.
    HALVO_CO_CHECK(co_await a.init());
    auto req = request(file_object(500, {sig(0, 1)}));
    // Another writer inserts the id between b's read and b's insert.
    bool once = false;
    // The hook runs before a write. Store a has no hook, so its insert cannot recurse, and the
    // once flag limits the interference to b's first attempt.
    b.set_before_write_for_test([&]() -> Task<void> {
      if (once) co_return tolm_base::halvo_ok();
      once = true;
      HALVO_CO_TRY(auto ra, co_await a.insert_object(req));
      EXPECT_EQ(ra.result, NocInsertResult::Accept);
      co_return tolm_base::halvo_ok();
    });
    // The first attempt saw no row and then collided with the one a wrote. The retry finds that
    // row holding the same object and answers AlreadyExists.
    HALVO_CO_TRY(auto rb, co_await b.insert_object(req));
    EXPECT_EQ(rb.result, NocInsertResult::AlreadyExists);
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget, "insert but already exists! will retry! obj="));

    // Every attempt to merge loses to a writer that moves insert_time.
    int attempts = 0;
    b.set_before_write_for_test([&]() -> Task<void> {
      ++attempts;
      HALVO_CO_TRY(auto c, co_await pool.get_conn());
      HALVO_CO_CHECK(co_await c.execute_sql(Statement("update noc set insert_time = insert_time + 1")));
      co_return tolm_base::halvo_ok();
    });
    // The second signature matters: without it the insert would answer AlreadyExists and have
    // nothing to write, so the hook would not be reached.
    auto more = request(file_object(500, {sig(0, 1), sig(1, 1)}));
    auto lost = co_await b.insert_object(more);
    // Sixteen writes are tried and lost, then the insert gives up without reaching the hook again.
    EXPECT_EQ(attempts, 16);
    EXPECT_EQ(lost.error().code(), HalvoErrorCode::Unknown);
    // The text is compared whole. The id of req serves here because adding a signature leaves the
    // object id unchanged.
    EXPECT_EQ(lost.error().msg(), "udpate object extend max retry count! obj=" + req.object_id.to_string());
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

TEST(SqlNocStoreTest, RefusalsPoisonRowsAndDeletes) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db));
    SqlNocStore store(pool, local_device());
    HALVO_CO_CHECK(co_await store.init());
    // Too big for the BLOB column, refused before SQL.
    auto big = request(file_object(1, {}, 65536));
    auto too_big = co_await store.insert_object(big);
    EXPECT_EQ(too_big.error().code(), HalvoErrorCode::OutOfLimit);
    // An id that is not the object's.
    auto req = request(file_object(1, {sig(0, 1)}));
    // Only the id field differs; object and raw bytes stay as they were, so the store has to
    // compare the id with the object to notice.
    auto wrong = req;
    wrong.object_id = local_device().object_id();
    EXPECT_EQ((co_await store.insert_object(wrong)).error().code(), HalvoErrorCode::Unmatch);

    HALVO_CO_TRY(auto ok, co_await store.insert_object(req));
    EXPECT_EQ(ok.result, NocInsertResult::Accept);
    // This connection alters the row behind the store's back. The updates need no where clause
    // because the accepted object is the only row.
    HALVO_CO_TRY(auto c, co_await pool.get_conn());
    NocGetObjectRequest get{NONInputProtocol::Native, DeviceId(), req.object_id};
    // An unknown protocol text reads as native.
    HALVO_CO_CHECK(co_await c.execute_sql(Statement("update noc set protocol = 'carrier-pigeon'")));
    HALVO_CO_TRY(auto native, co_await store.get_object(get));
    EXPECT_TRUE(native && native->protocol == NONInputProtocol::Native);
    // A NULL column is bad data naming it, never "absent".
    HALVO_CO_CHECK(co_await c.execute_sql(Statement("update noc set `rank` = NULL")));
    auto null_rank = co_await store.get_object(get);
    EXPECT_EQ(null_rank.error().code(), HalvoErrorCode::InvalidData);
    EXPECT_NE(null_rank.error().msg().find("rank"), std::string::npos) << null_rank.error().msg();
    // A poison object fails reads and inserts until deleted without 0x2.
    HALVO_CO_CHECK(co_await c.execute_sql(Statement("update noc set `rank` = 0, object = x'00'")));
    EXPECT_FALSE((co_await store.get_object(get)).ok());
    EXPECT_FALSE((co_await store.insert_object(req)).ok());
    NocDeleteObjectRequest with_row{kNocDeleteReturnsObject, NONInputProtocol::Native, DeviceId(), req.object_id};
    // Returning the object means decoding it, so this delete fails. The count of 1 from the plain
    // delete below shows that the failure left the row in place.
    EXPECT_FALSE((co_await store.delete_object(with_row)).ok());
    NocDeleteObjectRequest plain{0, NONInputProtocol::Native, DeviceId(), req.object_id};
    HALVO_CO_TRY(auto del, co_await store.delete_object(plain));
    EXPECT_EQ(del.deleted_count, 1u);
    HALVO_CO_TRY(auto none, co_await store.get_object(get));
    EXPECT_FALSE(none.has_value());
    // Deleting an absent row is no error, even when the object is asked for: the count is just 0.
    HALVO_CO_TRY(auto del0, co_await store.delete_object(with_row));
    EXPECT_EQ(del0.deleted_count, 0u);
    // With 0x2 the deleted row comes back.
    HALVO_CO_CHECK(co_await store.insert_object(req));
    HALVO_CO_TRY(auto del1, co_await store.delete_object(with_row));
    EXPECT_EQ(del1.deleted_count, 1u);
    EXPECT_TRUE(del1.object && del1.object->object_id == req.object_id);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

}  // namespace
}  // namespace tolm_mini::yro_store::noc
