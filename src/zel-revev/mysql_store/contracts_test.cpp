/*
 * Takes contract records and contract queues through the store's own methods on a real test
 * database and checks results, error codes and stored text. The first test follows one contract
 * from saving through syncing and promotion to removal and saving again, each step relying on the
 * rows the earlier ones left. The second plants damaged values through a raw connection, to see
 * that reading them gives errors. The third opens two stores with different device ids on one
 * database, to tell which queue methods look at the device.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "mysql_store/store_test_util.h"

namespace zel_revev::mysql_store {
namespace {

using db_helper::Statement;
using db_helper::sql_stmt;
using test::FakeObject;
using test::list_of;
using test::make_chunk;
using test::make_id;
using test::open_store;
using test::run_coro;

// Fills all 32 bytes with n, so the stored hex text is easy to predict: 0xab gives "ab" 32 times.
HashValue hash_of(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b.fill(n);
  return HashValue(b);
}

// The steps build on each other, so moving one changes what the later ones find. The store has a
// second pool here, so the tables reached through it are covered as well.
TEST(ContractRecordsTest, ContractWalksItsLifecycle) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  const FakeObject contract{"contract-1", "body", "order-77"};
  const FakeObject state_a{"state-a", "s1", ""};
  const FakeObject state_b{"state-b", "s2", ""};
  const FakeObject challenge{"challenge", "c1", ""};
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto store, co_await open_store(db, true, make_id(1)));
    HALVO_CO_TRY(auto c, co_await store->open_connection());
    HALVO_CO_TRY(ObjectId id, contract.object_id());
    HALVO_CO_TRY(ObjectId sa, state_a.object_id());
    HALVO_CO_TRY(ObjectId sb, state_b.object_id());

    HALVO_CO_CHECK(co_await c.save_contract(contract));
    // The contract_meta row already exists, so the second save stops at its first insert.
    auto again = co_await c.save_contract(contract);
    EXPECT_EQ(again.error().code(), HalvoErrorCode::AlreadyExists);
    HALVO_CO_TRY(auto got, co_await c.get_contract<FakeObject>(id));
    EXPECT_EQ(got, std::optional<FakeObject>(contract));
    HALVO_CO_TRY(auto chunks, co_await c.get_chunks(id));
    // A new contract has an empty chunk list, not a missing one, because saving writes an encoded
    // empty list.
    EXPECT_EQ(chunks, std::optional<std::vector<ChunkId>>(std::vector<ChunkId>()));
    HALVO_CO_TRY(auto no_ch, co_await c.get_challenge<FakeObject>(id));
    EXPECT_FALSE(no_ch.has_value());
    // The state column is still NULL, and that reads as none without an error.
    HALVO_CO_TRY(auto no_state, co_await c.get_contract_state<FakeObject>(id));
    EXPECT_FALSE(no_state.has_value());
    // down_status 0 is no status yet.
    auto info0 = co_await c.get_contract_info(id);
    EXPECT_EQ(info0.error().code(), HalvoErrorCode::UnSupport);

    ContractInfo info;
    info.down_status = ContractStatus::Syncing;
    info.meta_hash = {hash_of(0xab), hash_of(0x01)};
    HALVO_CO_CHECK(co_await c.set_contract_info(id, info));
    HALVO_CO_TRY(auto back, co_await c.get_contract_info(id));
    // The sizes were never set in info. They are stored as 0 and come back as 0, so the record
    // read is not equal to the one written.
    EXPECT_EQ(back.stored_size, std::optional<uint64_t>(0));
    EXPECT_EQ(back.sum_size, std::optional<uint64_t>(0));
    EXPECT_EQ(back.down_status, ContractStatus::Syncing);
    EXPECT_EQ(back.meta_hash, info.meta_hash);

    HALVO_CO_CHECK(co_await c.set_challenge(id, challenge));
    HALVO_CO_TRY(auto ch, co_await c.get_challenge<FakeObject>(id));
    EXPECT_EQ(ch, std::optional<FakeObject>(challenge));

    HALVO_CO_CHECK(co_await c.save_state(state_a));
    HALVO_CO_CHECK(co_await c.save_state(state_a));  // the same state again is kept once
    HALVO_CO_TRY(auto st, co_await c.get_state<FakeObject>(sa));
    EXPECT_EQ(st, std::optional<FakeObject>(state_a));
    // Syncing keeps its own copy of the state in contract_meta; saving the state above wrote to
    // the states table, which is a separate record.
    HALVO_CO_CHECK(co_await c.set_syncing_state(id, state_a));
    HALVO_CO_TRY(auto syncing, co_await c.get_syncing_state<FakeObject>(id));
    EXPECT_EQ(syncing, std::optional<FakeObject>(state_a));

    // Promoting with the wrong state id writes nothing.
    auto wrong = co_await c.update_syncing_state_and_state<FakeObject>(id, sb);
    EXPECT_EQ(wrong.error().code(), HalvoErrorCode::NotMatch);
    HALVO_CO_TRY(auto still, co_await c.get_syncing_state<FakeObject>(id));
    // The refused call must leave the syncing state in place, or the correct promotion below would
    // have nothing to work on.
    EXPECT_TRUE(still.has_value());
    HALVO_CO_CHECK(co_await c.update_syncing_state_and_state<FakeObject>(id, sa));
    // Promotion empties the column without making it NULL; the getter has to turn those zero bytes
    // into none.
    HALVO_CO_TRY(auto after, co_await c.get_syncing_state<FakeObject>(id));
    EXPECT_FALSE(after.has_value());
    HALVO_CO_TRY(auto current, co_await c.get_contract_state<FakeObject>(id));
    EXPECT_EQ(current, std::optional<FakeObject>(state_a));
    // Nothing is being synced now: the empty bytes do not decode.
    auto twice = co_await c.update_syncing_state_and_state<FakeObject>(id, sa);
    EXPECT_FALSE(twice.ok());

    // The order of the chunks counts: the list has to come back just as it was stored.
    auto list = list_of(make_chunk(1), make_chunk(2));
    HALVO_CO_CHECK(co_await c.set_chunks(id, list));
    HALVO_CO_TRY(auto stored, co_await c.get_chunks(id));
    EXPECT_EQ(stored, std::optional<std::vector<ChunkId>>(list));
    HALVO_CO_CHECK(co_await c.set_chunks(make_id(9), list));  // no row: nothing changes

    info.down_status = ContractStatus::Storing;
    info.stored_size = 4096;
    info.latest_check_time = 13300000000000000;
    // Two hashes are stored from the first write. Clearing the list must overwrite them with an
    // empty text, not leave the old ones in the column.
    info.meta_hash.clear();
    HALVO_CO_CHECK(co_await c.set_contract_info(id, info));
    HALVO_CO_TRY(auto storing, co_await c.get_contract_info(id));
    EXPECT_EQ(storing.down_status, ContractStatus::Storing);
    EXPECT_EQ(storing.stored_size, std::optional<uint64_t>(4096));
    EXPECT_EQ(storing.latest_check_time, 13300000000000000);
    EXPECT_TRUE(storing.meta_hash.empty());

    // Puts the contract in the available queue too, so that the removal has a row to delete in
    // both tables.
    HALVO_CO_CHECK(co_await c.add_available_contract(list_of(id)));
    HALVO_CO_CHECK(co_await c.remove_contract(list_of(id)));
    // An empty list is allowed and runs no statement.
    HALVO_CO_CHECK(co_await c.remove_contract(std::vector<ObjectId>()));
    HALVO_CO_TRY(auto gone, co_await c.get_contract<FakeObject>(id));
    EXPECT_FALSE(gone.has_value());
    HALVO_CO_TRY(auto avail, co_await c.get_available_contracts());
    EXPECT_TRUE(avail.empty());
    // With the row gone the info is an error, NotFound, whereas the contract getter above gives
    // none.
    auto info_gone = co_await c.get_contract_info(id);
    EXPECT_EQ(info_gone.error().code(), HalvoErrorCode::NotFound);
    // Its copy in `contracts` stays; saving it again works.
    HALVO_CO_CHECK(co_await c.save_contract(contract));
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

TEST(ContractRecordsTest, ColumnTextsAndBadRows) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  const FakeObject contract{"contract-2", "b", "o"};
  auto r = run_coro([&]() -> Task<void> {
    // Only one pool is used here, and the raw connection comes from it, so planted values are seen
    // by the store's methods.
    HALVO_CO_TRY(auto store, co_await open_store(db, false, make_id(1)));
    HALVO_CO_TRY(auto c, co_await store->open_connection());
    HALVO_CO_TRY(ObjectId id, contract.object_id());
    HALVO_CO_CHECK(co_await c.save_contract(contract));
    // down_status keeps the default of ContractInfo, which the check further down expects to be
    // stored as 1.
    ContractInfo info;
    info.meta_hash = {hash_of(0xab), hash_of(0x01)};
    HALVO_CO_CHECK(co_await c.set_contract_info(id, info));
    HALVO_CO_TRY(auto raw, co_await store->main_pool().get_conn());
    Statement read = sql_stmt("select meta_hash, zel_order, down_status from contract_meta where contract_id = ?",
                              id.to_string());
    HALVO_CO_TRY(auto row, co_await raw.query_one(std::move(read)));
    HALVO_CO_TRY(auto text, row.get_text("meta_hash"));
    // Builds the expected text by hand: 64 digits, a comma and 64 digits, 129 characters in all,
    // with no comma at the end. The 0x01 hash shows that leading zeros are kept.
    std::string expected;
    for (int i = 0; i < 32; ++i) expected += "ab";
    expected += ",";
    for (int i = 0; i < 32; ++i) expected += "01";
    EXPECT_EQ(text, expected);
    HALVO_CO_TRY(auto order, row.get_text("zel_order"));
    EXPECT_EQ(order, "o");
    HALVO_CO_TRY(int64_t status, row.get_i64("down_status"));
    EXPECT_EQ(status, 1);

    // Empty pieces of the hash list are skipped; a piece that is no hash fails.
    Statement commas = sql_stmt("update contract_meta set meta_hash = ',,' where contract_id = ?", id.to_string());
    HALVO_CO_CHECK(co_await raw.execute_sql(std::move(commas)));
    // Splitting ",," gives only empty pieces, so the result is an empty list and not an error.
    HALVO_CO_TRY(auto empty, co_await c.get_contract_info(id));
    EXPECT_TRUE(empty.meta_hash.empty());
    // This piece is not empty, so it has to be read as a hash, and the whole record fails with it.
    Statement junk = sql_stmt("update contract_meta set meta_hash = 'zz0' where contract_id = ?", id.to_string());
    HALVO_CO_CHECK(co_await raw.execute_sql(std::move(junk)));
    auto bad_hash = co_await c.get_contract_info(id);
    EXPECT_FALSE(bad_hash.ok());

    // A queue row that holds no id fails the listing as a whole.
    HALVO_CO_CHECK(co_await raw.execute_sql(Statement("insert into available_contracts (contract_id) values ('0OIl')")));
    // One unreadable row must not be skipped silently: the caller gets an error in place of a
    // shorter list.
    auto listing = co_await c.get_available_contracts();
    EXPECT_FALSE(listing.ok());

    // Damaged object bytes are an error, not a crash or a half value.
    Statement damage = sql_stmt("update contract_meta set contract = 'x' where contract_id = ?", id.to_string());
    HALVO_CO_CHECK(co_await raw.execute_sql(std::move(damage)));
    auto damaged = co_await c.get_contract<FakeObject>(id);
    EXPECT_FALSE(damaged.ok());

    // The row exists but its state_id is no id, which must be an error. The missing path below is
    // the other case and gives none.
    HALVO_CO_CHECK(co_await raw.execute_sql(Statement("insert into path_ref (path, state_id) values ('/a/b', 'bad!')")));
    auto path = co_await c.get_state_id_by_path("/a/b");
    EXPECT_FALSE(path.ok());
    HALVO_CO_TRY(auto none, co_await c.get_state_id_by_path("/missing"));
    EXPECT_FALSE(none.has_value());
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// Queues list per device but add and remove by contract alone.
TEST(ContractQueuesTest, FilterPerDeviceOnListingOnly) {
  // c1 and c2 belong to different devices but share the tables, so each check on one shows whether
  // a method looks at the device that queued the row.
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  const ObjectId a = make_id(0x10, 1), b = make_id(0x10, 2);
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto mine, co_await open_store(db, false, make_id(1)));
    HALVO_CO_TRY(auto other, co_await open_store(db, false, make_id(2)));
    HALVO_CO_TRY(auto c1, co_await mine->open_connection());
    HALVO_CO_TRY(auto c2, co_await other->open_connection());
    HALVO_CO_CHECK(co_await c1.add_sync_contract(list_of(a, b)));
    HALVO_CO_CHECK(co_await c1.add_proof_contract(list_of(a)));
    HALVO_CO_CHECK(co_await c1.add_available_contract(list_of(a)));
    // A repeat, from either device, keeps the one row.
    HALVO_CO_CHECK(co_await c1.add_sync_contract(list_of(a)));
    // The repeat from the other device succeeds but does not take the row over: below, a is still
    // listed for c1 and not for c2.
    HALVO_CO_CHECK(co_await c2.add_sync_contract(list_of(a)));
    HALVO_CO_CHECK(co_await c2.add_available_contract(std::vector<ObjectId>()));

    HALVO_CO_TRY(auto s1, co_await c1.get_sync_contracts());
    HALVO_CO_TRY(auto s2, co_await c2.get_sync_contracts());
    // The order of the listing is not relied on, so it is sorted first. The expected list is not,
    // which needs a to sort before b.
    std::sort(s1.begin(), s1.end());
    EXPECT_EQ(s1, list_of(a, b));
    EXPECT_TRUE(s2.empty());
    HALVO_CO_TRY(auto p2, co_await c2.get_proof_contracts());
    EXPECT_TRUE(p2.empty());
    // The three questions differ in one thing each: a asked by the device that queued it, a asked
    // by the other device, and b, which was queued for syncing but not for proof.
    HALVO_CO_TRY(bool owed1, co_await c1.has_proof_contract(a));
    HALVO_CO_TRY(bool owed2, co_await c2.has_proof_contract(a));
    HALVO_CO_TRY(bool owed_b, co_await c1.has_proof_contract(b));
    EXPECT_TRUE(owed1);
    EXPECT_FALSE(owed2);
    EXPECT_FALSE(owed_b);
    // The available queue is not split by device: c2 sees the contract c1 added.
    HALVO_CO_TRY(auto av2, co_await c2.get_available_contracts());
    EXPECT_EQ(av2, list_of(a));
    // Adding to the available queue again is an error, unlike the sync queue above, where a repeat
    // succeeds.
    auto dup = co_await c2.add_available_contract(list_of(a));
    EXPECT_EQ(dup.error().code(), HalvoErrorCode::AlreadyExists);

    // Removal ignores the device that queued the row.
    HALVO_CO_CHECK(co_await c2.remove_proof_contract(list_of(a)));
    // The second id was never queued. Removing it matches no row and does not stop the call from
    // succeeding.
    HALVO_CO_CHECK(co_await c2.remove_sync_contract(list_of(b, make_id(0x33))));
    HALVO_CO_TRY(auto p1, co_await c1.get_proof_contracts());
    EXPECT_TRUE(p1.empty());
    HALVO_CO_TRY(bool owed_after, co_await c1.has_proof_contract(a));
    EXPECT_FALSE(owed_after);
    // Only b has left the sync queue. Removing a from the proof queue did not touch its sync row,
    // so the queues are independent.
    HALVO_CO_TRY(auto s1b, co_await c1.get_sync_contracts());
    EXPECT_EQ(s1b, list_of(a));
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

}  // namespace
}  // namespace zel_revev::mysql_store
