// The in-memory store answers as the MySQL store does, for what the loops
// rely on: each case runs on both (the MySQL one on the per-test database,
// skipped without one).
#include <gtest/gtest.h>

#include "tolm_test/db_options.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/test_db.h"
#include "zel_revev/mysql_store/mysql_store.h"
#include "zel_rivo_revev_testing/mem_meta_store.h"

namespace zel_rivo_revev_testing {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_test::run_coro;
using zel_revev::mysql_store::ContractStatus;

// Byte 1 is overwritten by `n` after the fill, so id_of(0x41) is 41 00 41 41 and so on; different
// fills give different ids.
ObjectId id_of(uint8_t fill, uint8_t n = 0) {
  ObjectId::Bytes b;
  b.fill(fill);
  b[1] = n;
  return ObjectId(b);
}
// The braces zero the bytes that are not set below. Only byte 5 varies, so chunk_of(1) and
// chunk_of(2) differ there and nowhere else.
ChunkId chunk_of(uint8_t n) {
  ChunkId::Bytes b{};
  b[0] = 0x5c;
  b[1] = 16;
  b[5] = n;
  return ChunkId(b);
}
HashValue hash_of(uint8_t fill) {
  HashValue::Bytes b;
  b.fill(fill);
  return HashValue(b);
}

// The error's code; none for a success.
template <class T>
std::optional<HalvoErrorCode> code_of(const HalvoResult<T>& r) {
  // An unexpected success gives no code, and so fails the comparison with an expected one.
  if (r.ok()) return std::nullopt;
  return r.error().code();
}

enum class Backend { Mysql, Memory };

// Runs each test body once per backend through the StoreConnection interface, so a difference
// between the stores shows as a failure on one side. SetUp builds a new store for each test, and
// both backends get the same device id.
class StoreConformanceTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      meta_ = std::make_shared<MemMetaStore>(id_of(0xDD));
      return;
    }
    TOLM_REQUIRE_TEST_DB(params);
    db_ = std::make_unique<tolm_test::TestDatabase>(params);
    // A fatal failure in SetUp keeps the test body from running, so on_conn does not meet an empty
    // meta_.
    ASSERT_TRUE(db_->error().empty()) << db_->error();
    auto s = run_coro([this]() -> Task<std::shared_ptr<zel_revev::mysql_store::MysqlStore>> {
      HALVO_CO_TRY(auto main, co_await zel_revev::db_helper::RevevSqlPool::open(tolm_test::db_options(*db_), 4));
      HALVO_CO_TRY(auto store, co_await zel_revev::mysql_store::MysqlStore::create(std::move(main), std::nullopt));
      store->set_stack_handle(id_of(0xDD));
      co_return store;
    });
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    meta_ = zel_rivo_revev::meta_store::mysql_meta_store(*s);
  }

  // `f` on a new connection, which is dropped when `f` is done.
  template <class F>
  auto on_conn(F f) {
    // The connection lives in this coroutine's frame until `f` has been awaited to its end. `f` is
    // captured by copy, so its captures last as long as the coroutine that uses them. No begin is
    // called here, so the memory store keeps a body's writes when the connection is dropped.
    return run_coro([this, f]() -> decltype(f(std::declval<StoreConnection&>())) {
      HALVO_CO_TRY(auto meta, co_await meta_->create_meta_connection());
      co_return co_await f(meta.conn());
    });
  }

  std::unique_ptr<tolm_test::TestDatabase> db_;
  // Declared after db_ and so destroyed before it: the fixture lets go of the store while the test
  // database still exists.
  std::shared_ptr<zel_rivo_revev::meta_store::MetaStore> meta_;
};

// One id per case, so the rows of the cases never meet.
constexpr uint8_t kContract = 0x41;

// The steps share one row and their order matters, as each check relies on what earlier calls left
// in it. Inside the coroutine only EXPECT macros fit, since ASSERT uses a plain return; a failed
// store call ends the coroutine early and shows at the ASSERT_TRUE after it.
TEST_P(StoreConformanceTest, AContractRowFromSaveToRemoval) {
  const ObjectId id = id_of(kContract);
  const ObjectId state = id_of(0x51);
  auto r = on_conn([&](StoreConnection& c) -> Task<int> {
    HALVO_CO_CHECK(co_await c.save_contract_bytes(id, "order-1", Bytes{1, 2, 3}));
    auto again = co_await c.save_contract_bytes(id, "order-1", Bytes{1, 2, 3});
    EXPECT_EQ(code_of(again), HalvoErrorCode::AlreadyExists);
    HALVO_CO_TRY(auto chunks, co_await c.get_chunks(id));
    EXPECT_EQ(chunks, std::vector<ChunkId>());
    HALVO_CO_TRY(auto challenge, co_await c.get_challenge_bytes(id));
    EXPECT_FALSE(challenge.has_value());
    HALVO_CO_TRY(auto current, co_await c.get_contract_state_bytes(id));
    EXPECT_FALSE(current.has_value());
    // The status column is 0 until the info is written.
    auto unset = co_await c.get_contract_info(id);
    EXPECT_EQ(code_of(unset), HalvoErrorCode::UnSupport);

    ContractInfo info;
    info.down_status = ContractStatus::Storing;
    info.meta_hash = {hash_of(7), hash_of(8)};
    info.latest_check_time = 42;
    HALVO_CO_CHECK(co_await c.set_contract_info(id, info));
    HALVO_CO_TRY(auto got, co_await c.get_contract_info(id));
    EXPECT_EQ(got.down_status, ContractStatus::Storing);
    EXPECT_EQ(got.meta_hash, info.meta_hash);
    EXPECT_EQ(got.latest_check_time, 42);
    // The info left both sizes unset; they come back as 0, not as absent.
    EXPECT_EQ(got.stored_size, std::optional<uint64_t>(0));
    EXPECT_EQ(got.sum_size, std::optional<uint64_t>(0));

    // Promotion: the check decides the id; a mismatch writes nothing, and
    // the emptied syncing state then no longer promotes.
    HALVO_CO_CHECK(co_await c.set_syncing_state_bytes(id, Bytes{9, 9}));
    // Refuses empty bytes and otherwise always names `state`, so the id passed to
    // promote_syncing_state alone decides between match and mismatch.
    auto as = [state](tolm_base::codec::raw::ConstBytes b) -> HalvoResult<std::pair<ObjectId, Bytes>> {
      if (b.empty()) return HalvoError(HalvoErrorCode::InvalidData, "empty");
      return std::pair<ObjectId, Bytes>(state, Bytes(b.begin(), b.end()));
    };
    auto wrong = co_await c.promote_syncing_state(id, id_of(0x52), as);
    EXPECT_EQ(code_of(wrong), HalvoErrorCode::NotMatch);
    // Succeeds only because the mismatch above left {9, 9} in place.
    HALVO_CO_CHECK(co_await c.promote_syncing_state(id, state, as));
    HALVO_CO_TRY(auto syncing, co_await c.get_syncing_state_bytes(id));
    EXPECT_FALSE(syncing.has_value());
    HALVO_CO_TRY(auto promoted, co_await c.get_contract_state_bytes(id));
    EXPECT_EQ(promoted, std::optional<Bytes>(Bytes{9, 9}));
    // The stored bytes are empty by now, so `as` refuses them before any id is compared.
    auto twice = co_await c.promote_syncing_state(id, state, as);
    EXPECT_EQ(code_of(twice), HalvoErrorCode::InvalidData);
    // The missing row has to be reported as such, not as the InvalidData that empty bytes would
    // give.
    auto missing = co_await c.promote_syncing_state(id_of(0x49), state, as);
    EXPECT_EQ(code_of(missing), HalvoErrorCode::NotFound);

    HALVO_CO_CHECK(co_await c.set_chunks(id, {chunk_of(1), chunk_of(2)}));
    HALVO_CO_CHECK(co_await c.set_chunks(id_of(0x49), {chunk_of(3)}));  // no row: nothing changes
    HALVO_CO_TRY(auto none, co_await c.get_chunks(id_of(0x49)));
    EXPECT_FALSE(none.has_value());

    HALVO_CO_CHECK(co_await c.add_available_contract({id}));
    auto listed_twice = co_await c.add_available_contract({id});
    EXPECT_EQ(code_of(listed_twice), HalvoErrorCode::AlreadyExists);
    HALVO_CO_CHECK(co_await c.remove_contract({id}));
    HALVO_CO_TRY(auto gone, co_await c.get_contract_bytes(id));
    EXPECT_FALSE(gone.has_value());
    HALVO_CO_TRY(auto available, co_await c.get_available_contracts());
    EXPECT_TRUE(available.empty());
    // Saved again after its removal, the contract finds its copy kept.
    HALVO_CO_CHECK(co_await c.save_contract_bytes(id, "order-1", Bytes{1, 2, 3}));
    co_return 0;
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

TEST_P(StoreConformanceTest, QueuesHoldAContractOnce) {
  const ObjectId a = id_of(0x61), b = id_of(0x62);
  auto r = on_conn([&](StoreConnection& c) -> Task<int> {
    HALVO_CO_CHECK(co_await c.add_sync_contract({a, b}));
    // A repeat changes nothing, so the list below has two entries, not three.
    HALVO_CO_CHECK(co_await c.add_sync_contract({a}));
    HALVO_CO_CHECK(co_await c.add_proof_contract({b}));
    HALVO_CO_CHECK(co_await c.add_proof_contract({b}));
    HALVO_CO_TRY(auto sync, co_await c.get_sync_contracts());
    EXPECT_EQ(sync.size(), 2u);
    HALVO_CO_TRY(auto proof, co_await c.get_proof_contracts());
    EXPECT_EQ(proof, std::vector<ObjectId>{b});
    HALVO_CO_TRY(bool owes_b, co_await c.has_proof_contract(b));
    HALVO_CO_TRY(bool owes_a, co_await c.has_proof_contract(a));
    EXPECT_TRUE(owes_b);
    EXPECT_FALSE(owes_a);
    // 0x63 was never queued; removing it is no error, and `a` still goes.
    HALVO_CO_CHECK(co_await c.remove_sync_contract({a, id_of(0x63)}));
    HALVO_CO_CHECK(co_await c.remove_proof_contract({b}));
    HALVO_CO_TRY(auto left, co_await c.get_sync_contracts());
    EXPECT_EQ(left, std::vector<ObjectId>{b});
    HALVO_CO_TRY(auto no_proof, co_await c.get_proof_contracts());
    EXPECT_TRUE(no_proof.empty());
    co_return 0;
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

TEST_P(StoreConformanceTest, ChunkReferencesAndMerkleRecords) {
  const ObjectId one = id_of(0x71), two = id_of(0x72);
  const ChunkId x = chunk_of(0x71), y = chunk_of(0x72);
  auto r = on_conn([&](StoreConnection& c) -> Task<int> {
    HALVO_CO_CHECK(co_await c.add_chunk_ref(one, {x, y}));
    HALVO_CO_CHECK(co_await c.add_chunk_ref(two, {x}));
    // The repeat adds no second entry: x now has [one, two] and y has [one].
    HALVO_CO_CHECK(co_await c.add_chunk_ref(two, {x}));
    HALVO_CO_TRY(auto refs, co_await c.get_chunk_ref(x));
    EXPECT_EQ(refs, (std::optional<std::vector<std::string>>({one.to_string(), two.to_string()})));
    // Takes `one` off both chunks. x keeps [two], while y loses its last reference and its row
    // with it, so y reads as none and not as an empty list.
    HALVO_CO_CHECK(co_await c.remove_chunk_ref(one, {x, y}));
    HALVO_CO_TRY(auto x_left, co_await c.get_chunk_ref(x));
    EXPECT_EQ(x_left, (std::optional<std::vector<std::string>>({two.to_string()})));
    HALVO_CO_TRY(auto y_left, co_await c.get_chunk_ref(y));
    EXPECT_FALSE(y_left.has_value());
    HALVO_CO_CHECK(co_await c.remove_chunk_del({y}));

    HALVO_CO_CHECK(co_await c.add_chunk_merkle(x, 1024, hash_of(1), Bytes{1}));
    auto again = co_await c.add_chunk_merkle(x, 1024, hash_of(2), Bytes{2});
    EXPECT_EQ(code_of(again), HalvoErrorCode::AlreadyExists);
    auto other_size = co_await c.get_chunk_merkle(x, 2048);
    EXPECT_EQ(code_of(other_size), HalvoErrorCode::NotFound);
    HALVO_CO_CHECK(co_await c.replace_chunk_merkle(x, 1024, hash_of(3), Bytes{3, 3}));
    HALVO_CO_TRY(auto rec, co_await c.get_chunk_merkle(x, 1024));
    EXPECT_EQ(rec.merkle_hash, hash_of(3));
    EXPECT_EQ(rec.merkle_data, (Bytes{3, 3}));
    HALVO_CO_CHECK(co_await c.add_chunk_merkle(y, 1024, hash_of(4), Bytes{4}));
    // Asked as y then x, though x was added first, so the answer must follow the request; x brings
    // hash 3 from the replacement, not 1.
    HALVO_CO_TRY(auto roots, co_await c.get_merkle_hash({y, x}, 1024));
    EXPECT_EQ(roots, (std::vector<std::pair<ChunkId, HashValue>>{{y, hash_of(4)}, {x, hash_of(3)}}));
    // One missing record fails the whole call, although x has one.
    auto lacking = co_await c.get_merkle_hash({x, chunk_of(0x73)}, 1024);
    EXPECT_EQ(code_of(lacking), HalvoErrorCode::NotFound);
    co_return 0;
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// Four writes, one for each way a transaction ends here: dropped with its connection, rolled back,
// cut off by a second begin, and committed. Only the last may be seen afterwards.
TEST_P(StoreConformanceTest, OnlyACommittedScopeKeepsItsWrites) {
  const ObjectId dropped = id_of(0x81), rolled = id_of(0x82), reopened = id_of(0x83), kept = id_of(0x84);
  // Calls run_coro directly because begin, commit and rollback belong to the object
  // create_meta_connection returns, while on_conn passes on only the connection inside it.
  auto r = run_coro([&]() -> Task<int> {
    {
      HALVO_CO_TRY(auto scope, co_await meta_->create_meta_connection());
      HALVO_CO_CHECK(co_await scope.begin());
      HALVO_CO_CHECK(co_await scope->add_available_contract({dropped}));
    }  // dropped uncommitted
    {
      HALVO_CO_TRY(auto scope, co_await meta_->create_meta_connection());
      HALVO_CO_CHECK(co_await scope.begin());
      HALVO_CO_CHECK(co_await scope->add_available_contract({rolled}));
      HALVO_CO_CHECK(co_await scope.rollback());
      // A begin over an open transaction does not commit it.
      HALVO_CO_CHECK(co_await scope.begin());
      HALVO_CO_CHECK(co_await scope->add_available_contract({reopened}));
      // Undoes `reopened` and starts a new transaction, so the commit below covers `kept` alone.
      HALVO_CO_CHECK(co_await scope.begin());
      HALVO_CO_CHECK(co_await scope->add_available_contract({kept}));
      HALVO_CO_CHECK(co_await scope.commit());
      EXPECT_TRUE(scope.committed());
    }
    co_return 0;
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Read on a new connection once both scopes are gone, so the result cannot include a
  // connection's own uncommitted writes.
  auto listed = on_conn([](StoreConnection& c) { return c.get_available_contracts(); });
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(*listed, std::vector<ObjectId>{kept});
}

// The generator gives each backend a readable suffix, so one side can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Backends, StoreConformanceTest, ::testing::Values(Backend::Mysql, Backend::Memory),
                         [](const auto& info) { return info.param == Backend::Mysql ? "Mysql" : "Memory"; });

}  // namespace
}  // namespace zel_rivo_revev_testing
