// Challenge intake on the real MariaDB, with a fake object stack as the
// challenging peer and the loopback chain and tracker: every row of the
// intake table, the refusals that must leave nothing behind, deadlines and
// the per-contract lock; and one refusal over two stacks through the
// object front.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tolm_mini_testing/yro_front.h"
#include "db_test_util.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_lib_testing/fake_object_stack.h"
#include "tolm_mini/stack/non_request_handler.h"
#include "tolm_mini/stack/non_requestor.h"
#include "zel_rivo_base/zel/signature_provider.h"
#include "zel_rivo_revev/revev_challenge/rivo_revev.h"
#include "zel_rivo_testing/mock_chain.h"

namespace zel_rivo_revev::revev_challenge {
namespace {

using test::chunk_of;
using test::chunk_list_hash;
using test::id_of;
using test::make_challenge;
using test::make_changed_state;
using test::make_contract;
using test::run_coro;
using tolm_base::ChunkId;
using tolm_base::log::LogLevel;
using tolm_rivo_client::RivoChallengeSample;
using zel_revev::mysql_store::ContractInfo;
using zel_revev::mysql_store::ContractStatus;
using zel_rivo_testing::MockChain;
using zel_rivo_testing::MockReply;

constexpr const char* kKey = "PVT_K1_2Xpoa19ScNtKhFatgRdej32gLT1HuUw6iQb4FXUDpABueWHGD3";

// The tracker's reply with one order, "o1" of user alice, in state 1. The amount is the order's
// locked capacity: "1" covers the 3000 bytes of the fixture's state, "0" is refused for them.
std::string order_json(const std::string& amount) {
  return R"({"data":{"find_order":[{"id":"o1","user":{"id":"alice"},"revev":{"id":"miner"},"bill":{"id":"b"},)"
         R"("state":1,"user_pledge_amount":"1","latest_settlement_date":"d","revev_lock_kov_amount":")" +
         amount + R"(","revev_lock_kov_symbol":"KOV"}]}})";
}

// Drives a real RivoRevev over its own database, a loopback chain that also answers as the
// tracker, and a fake object stack. SetUp prepares one contract on order "o1" and one state with
// chunks of 1000 and 2000 bytes, but does not give them to the peer: a test calls peer_has for
// what the intake is to find.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLM_REQUIRE_TEST_DB(params);
    db_ = std::make_unique<tolm_test::TestDatabase>(params);
    ASSERT_TRUE(db_->error().empty()) << db_->error();
    auto s = run_coro([this]() { return test::open_store(*db_, id_of(0xDD)); });
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    store_ = *s;
    auto m = MockChain::start();
    ASSERT_TRUE(m.ok());
    chain_ = std::move(*m);
    auto provider = zel_rivo_base::zel::SignatureProvider::create({kKey});
    ASSERT_TRUE(provider.ok());
    auto api = std::make_shared<zel_rivo_base::zel::ZelApi>(std::make_shared<zel_rivo_base::zel::ZelRpc>(chain_->url()),
                                                            "miner", std::move(*provider));
    auto client = std::make_shared<zel_rivo_base::zel::ZelClient>(api, chain_->url());

    // The challenging peer is the contract owner's device, which signs.
    const auto device = test::owner_device(id_of(0x33));
    // The id comes from the device's own descriptor, so the device fetched under source_ matches
    // the id it was asked for.
    source_ = *device.desc.calculate_id();
    non_ = std::make_shared<tolm_lib_testing::FakeNonRequestor>();
    // The device can be asked for both without a target and at the device itself, so the intake
    // finds it either way.
    non_->put_object(std::nullopt, source_, *tolm_base::codec::raw::to_vec(device));
    non_->put_object(source_, source_, *tolm_base::codec::raw::to_vec(device));
    auto tolm = std::make_shared<zel_revev::local_tolm_client::LocalTolmClient>(
        non_, std::make_shared<tolm_lib_testing::FakeUtilRequestor>());
    chain_->set_reply("/1.1", MockReply::json(order_json("1")));
    // The chain's row binds alice, the user named in order_json, to the challenging device. The
    // address is itself JSON text inside a JSON string, hence the escaped quotes.
    chain_->set_reply("/v1/chain/get_table_rows",
                      MockReply::json(R"({"rows":[{"account":"alice","address":"{\"addr\":\")" + source_.to_string() +
                                      R"(\"}"}],"more":false,"next_key":""})"));

    // The parts are kept in a member so that a test can change a setting and build a second
    // RivoRevev over the same store, locks and chain.
    parts_.tolm_client = tolm;
    parts_.meta_store = meta_store::mysql_meta_store(store_);
    parts_.chain = std::make_shared<zel::ZelChain>(client, tolm);
    revev_ = RivoRevev::create_for_test(parts_);

    // The order id must be the one order_json answers with. The contract names no chunk size here;
    // the chunk size test builds its own contracts.
    contract_ = make_contract("o1", std::nullopt, id_of(0x33));
    contract_id_ = *contract_.id();
    chunks_ = {chunk_of(1, 1000), chunk_of(2, 2000)};
    // A state carries the hash of the contract's whole chunk list after its change. For this first
    // state the change is the whole list, so both arguments use chunks_.
    state_ = make_changed_state(contract_id_, chunks_, chunk_list_hash(chunks_));
    state_id_ = *state_.id();
  }

  template <class F>
  auto with_conn(F f) {
    // The work runs on a connection of its own, apart from the intake's, so what it reads back has
    // really reached the database. The lambda names f's return type because a failed
    // open_connection has to come back as the same result type as f's own errors.
    auto store = store_;
    return run_coro([store, f]() -> decltype(f(std::declval<zel_revev::mysql_store::MysqlStoreConnection&>())) {
      HALVO_CO_TRY(auto conn, co_await store->open_connection());
      co_return co_await f(conn);
    });
  }
  // The peer holds `obj` under its id.
  template <class O>
  void peer_has(const O& obj) {
    // The key is the object's computed id, so an object given this way passes the intake's id
    // check. AForgedObjectIsRefused goes round this helper to break that match.
    non_->put_object(source_, *obj.id(), *obj.to_vec());
  }
  // Posted signed by the owner device, as the owner sends it.
  HalvoResult<void> post(const RivoChallengeObject& c) { return post_as_is(test::signed_challenge(c)); }
  // Sends the challenge exactly as given, so a test can post it unsigned or signed with a key of
  // its choice. Without a sender it comes from source_, the owner's device.
  HalvoResult<void> post_as_is(const RivoChallengeObject& c, std::optional<ObjectId> from = std::nullopt) {
    auto r = revev_;
    auto src = from.value_or(source_);
    return run_coro([r, c, src]() { return r->on_challenge(c, src); });
  }
  // One sample of 16 bytes at the start of chunk 0. The tag makes otherwise equal challenges
  // differ in id and also orders their expiry: with tag 5 stored, tag 4 is refused as expiring
  // earlier and tag 9 replaces it. Tests that post several in a row therefore count upwards.
  RivoChallengeObject challenge_of(ObjectId state, uint8_t tag = 0) {
    std::vector<RivoChallengeSample> samples{{0, 0, 16}};
    return make_challenge(contract_id_, state, std::move(samples), tag);
  }
  // A contract accepted and its data stored: Storing with `chunks_` held.
  void accept_and_store(uint64_t stored_size) {
    // Puts the rows into the state a finished sync leaves, without any download: no chunk bytes
    // exist, only their list. The intake has to run first, because it creates the contract's rows
    // that are changed below.
    peer_has(contract_);
    peer_has(state_);
    ASSERT_TRUE(post(challenge_of(state_id_)).ok());
    auto r = with_conn([this, stored_size](zel_revev::mysql_store::MysqlStoreConnection& c) -> zel_revev::db_helper::Task<int> {
      // Makes the state that was being synced the contract's current one; later challenges are
      // compared with it to choose between a proof and a new sync.
      HALVO_CO_CHECK(co_await c.update_syncing_state_and_state<RivoContractStateObject>(contract_id_, state_id_));
      HALVO_CO_CHECK(co_await c.set_chunks(contract_id_, chunks_));
      // The info is read, changed and written back whole, so the fields not named here, such as
      // the time of the last order check, keep what the intake set.
      HALVO_CO_TRY(auto info, co_await c.get_contract_info(contract_id_));
      info.down_status = ContractStatus::Storing;
      info.stored_size = stored_size;
      HALVO_CO_CHECK(co_await c.set_contract_info(contract_id_, std::move(info)));
      std::vector<ObjectId> ids{contract_id_};
      // Off the sync queue as after a real sync, so that an entry found there later comes from the
      // challenge under test.
      HALVO_CO_CHECK(co_await c.remove_sync_contract(std::move(ids)));
      co_return 0;
    });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  // A snapshot of what the database holds for contract_id_. The two queues are read whole, with
  // the entries of other contracts too.
  struct Rows {
    std::optional<RivoContract> contract;
    std::optional<ContractInfo> info;
    std::optional<RivoContractStateObject> syncing;
    std::optional<RivoContractStateObject> current;
    std::optional<RivoChallengeObject> challenge;
    std::vector<ChunkId> chunks;
    std::vector<ObjectId> sync_queue;
    std::vector<ObjectId> proof_queue;
  };
  Rows rows() {
    auto r = with_conn([this](zel_revev::mysql_store::MysqlStoreConnection& c) -> zel_revev::db_helper::Task<Rows> {
      Rows out;
      HALVO_CO_TRY(auto contract, co_await c.get_contract<RivoContract>(contract_id_));
      out.contract = std::move(contract);
      // get_contract_info gives a plain value and not an optional, so it is asked only when the
      // contract's row is there.
      if (out.contract) {
        HALVO_CO_TRY(auto info, co_await c.get_contract_info(contract_id_));
        out.info = std::move(info);
      }
      HALVO_CO_TRY(auto syncing, co_await c.get_syncing_state<RivoContractStateObject>(contract_id_));
      out.syncing = std::move(syncing);
      HALVO_CO_TRY(auto current, co_await c.get_contract_state<RivoContractStateObject>(contract_id_));
      out.current = std::move(current);
      HALVO_CO_TRY(auto challenge, co_await c.get_challenge<RivoChallengeObject>(contract_id_));
      out.challenge = std::move(challenge);
      HALVO_CO_TRY(auto chunks, co_await c.get_chunks(contract_id_));
      // A contract without a chunk list and one with an empty list look the same in the snapshot.
      if (chunks) out.chunks = std::move(*chunks);
      HALVO_CO_TRY(auto sq, co_await c.get_sync_contracts());
      out.sync_queue = std::move(sq);
      HALVO_CO_TRY(auto pq, co_await c.get_proof_contracts());
      out.proof_queue = std::move(pq);
      co_return out;
    });
    // A read error fails the test here; the empty Rows returned then lets the caller run on to its
    // own checks.
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? std::move(*r) : Rows{};
  }
  // Without a stored challenge the default id is returned, so the caller's comparison has
  // something to work on instead of an empty optional.
  static ObjectId stored_id(const std::optional<RivoChallengeObject>& c) {
    EXPECT_TRUE(c.has_value());
    return c ? c->id().value() : ObjectId();
  }
  // Looks the state up by its own id and not through the contract, so a state saved ahead of a
  // refusal is found even when no contract row exists.
  bool state_stored(ObjectId id) {
    auto r = with_conn([id](zel_revev::mysql_store::MysqlStoreConnection& c) -> zel_revev::db_helper::Task<bool> {
      HALVO_CO_TRY(auto s, co_await c.get_state<RivoContractStateObject>(id));
      co_return s.has_value();
    });
    return r.ok() && *r;
  }
  // Checks contract_id_ and state_id_ as they stand now, so a test that builds another contract
  // must set both members first. The queues must be empty altogether: an earlier contract accepted
  // in the same test and still queued makes this fail.
  void expect_nothing_stored(const char* name) {
    Rows r = rows();
    EXPECT_FALSE(r.contract.has_value()) << name;
    EXPECT_TRUE(r.sync_queue.empty()) << name;
    EXPECT_TRUE(r.proof_queue.empty()) << name;
    EXPECT_FALSE(state_stored(state_id_)) << name;
  }

  // Members are destroyed in reverse order: the miner and its parts let go of the store and the
  // chain first, and the database, declared first, goes last.
  std::unique_ptr<tolm_test::TestDatabase> db_;
  std::shared_ptr<zel_revev::mysql_store::MysqlStore> store_;
  std::unique_ptr<MockChain> chain_;
  std::shared_ptr<tolm_lib_testing::FakeNonRequestor> non_;
  ObjectId source_;
  RivoRevevParts parts_;
  std::shared_ptr<RivoRevev> revev_;
  RivoContract contract_;
  ObjectId contract_id_;
  std::vector<ChunkId> chunks_;
  RivoContractStateObject state_;
  ObjectId state_id_;
};

// The first challenge on an unknown contract stores everything needed to fetch the data later:
// contract, state and challenge, with the contract on the sync queue. The proof queue stays empty,
// as there is no data to prove yet.
TEST_F(IntakeTest, NewContractIsStoredSyncingAndQueuedForSync) {
  peer_has(contract_);
  peer_has(state_);
  tolm_base::log::ScopedCapture capture;
  auto r = post(challenge_of(state_id_));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  Rows s = rows();
  ASSERT_TRUE(s.contract.has_value());
  EXPECT_EQ(*s.contract, contract_);
  ASSERT_TRUE(s.info.has_value());
  EXPECT_EQ(s.info->down_status, ContractStatus::Syncing);
  // The order was checked at the intake: the weekly check counts from then.
  EXPECT_GT(s.info->latest_check_time, 0);
  // Nothing has been downloaded, so the fields that describe held data are still at their start
  // values.
  EXPECT_TRUE(s.info->meta_hash.empty());
  EXPECT_EQ(s.info->stored_size, 0U);
  ASSERT_TRUE(s.syncing.has_value());
  EXPECT_EQ(*s.syncing->id(), state_id_);
  // The state is recorded as the one being synced and is not current until its data is there.
  EXPECT_FALSE(s.current.has_value());
  EXPECT_EQ(stored_id(s.challenge), challenge_of(state_id_).id().value());
  EXPECT_TRUE(s.chunks.empty());
  EXPECT_EQ(s.sync_queue, std::vector<ObjectId>{contract_id_});
  EXPECT_TRUE(s.proof_queue.empty());
  EXPECT_TRUE(state_stored(state_id_));
  EXPECT_TRUE(capture->contains(LogLevel::Info, kRevevChallengeTarget, "recv contract RivoContractObject{id="));
  EXPECT_TRUE(capture->contains(LogLevel::Info, kRevevChallengeTarget,
                                "first challenge sync contract success, wait sync chunk"));
  // The order was checked for the state's whole data.
  EXPECT_EQ(chain_->requests("/1.1").size(), 1U);
}

// While a sync runs, the challenge's state decides. A challenge on the same state replaces the
// stored one and queues a proof; one on another state is refused, as a contract syncs one state at
// a time.
TEST_F(IntakeTest, WhileSyncingTheSameStateIsProvedAndAnotherRefused) {
  peer_has(contract_);
  peer_has(state_);
  ASSERT_TRUE(post(challenge_of(state_id_)).ok());
  auto again = post(challenge_of(state_id_, 1));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  Rows s = rows();
  EXPECT_EQ(stored_id(s.challenge), challenge_of(state_id_, 1).id().value());
  EXPECT_EQ(s.proof_queue, std::vector<ObjectId>{contract_id_});
  // Queued once, however often it is challenged.
  ASSERT_TRUE(post(challenge_of(state_id_, 2)).ok());
  EXPECT_EQ(rows().proof_queue, std::vector<ObjectId>{contract_id_});

  // This state is not given to the peer. The refusal below is IsSyncing and not NotFound, so the
  // intake decides on the state's id before it fetches anything for it.
  auto other = make_changed_state(contract_id_, {chunk_of(9, 10)}, std::nullopt);
  tolm_base::log::ScopedCapture capture;
  auto refused = post(challenge_of(*other.id(), 3));
  ASSERT_FALSE(refused.ok());
  // The code is one of the application's own, carried inside a dec error code; its name appears in
  // the message text, checked next.
  EXPECT_EQ(refused.error().code(), tolm_base::HalvoErrorCode::dec(kErrorIsSyncing));
  const std::string text = "contract " + contract_id_.to_string() + " is syncing " + state_id_.to_string();
  EXPECT_NE(refused.error().msg().find(" app_code_err:ZEL_RIVO_ERROR_IS_SYNCING msg:" + text), std::string::npos)
      << refused.error().msg();
  EXPECT_TRUE(capture->contains(LogLevel::Error, kRevevChallengeTarget, "ZEL_RIVO_ERROR_IS_SYNCING " + text));
  // The refused challenge, tag 3, has not replaced the accepted one, tag 2.
  EXPECT_EQ(stored_id(rows().challenge), challenge_of(state_id_, 2).id().value());
}

// For a contract whose data is held, a challenge on the current state goes straight to the proof
// queue, while one on a new state starts another sync and leaves the current state in place.
TEST_F(IntakeTest, StoringCurrentStateIsProvedNewStateIsSynced) {
  accept_and_store(3000);
  ASSERT_TRUE(post(challenge_of(state_id_, 1)).ok());
  Rows s = rows();
  EXPECT_EQ(s.proof_queue, std::vector<ObjectId>{contract_id_});
  EXPECT_TRUE(s.sync_queue.empty());
  EXPECT_EQ(s.info->down_status, ContractStatus::Storing);

  // New data added by the owner: the whole list after the change is hashed.
  std::vector<ChunkId> added{chunk_of(3, 4000)};
  // The change lists only the added chunk of 4000 bytes, but its hash covers all three chunks, of
  // 1000, 2000 and 4000 bytes. A hash over the added chunk alone would not match the list the
  // intake builds.
  std::vector<ChunkId> full = chunks_;
  full.push_back(added[0]);
  auto next = make_changed_state(contract_id_, added, chunk_list_hash(full), state_id_);
  peer_has(next);
  // Counted after the earlier posts, which asked the tracker too, so the check at the end sees
  // just the one request made for the new state.
  const size_t orders_before = chain_->requests("/1.1").size();
  auto r = post(challenge_of(*next.id(), 2));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  s = rows();
  EXPECT_EQ(s.info->down_status, ContractStatus::Syncing);
  EXPECT_EQ(s.info->stored_size, 3000U);  // counters kept
  ASSERT_TRUE(s.syncing.has_value());
  EXPECT_EQ(*s.syncing->id(), *next.id());
  // Until the new data is fetched the old state and its chunk list stay as they are, so the
  // contract still has a complete state on record.
  EXPECT_EQ(*s.current->id(), state_id_);
  EXPECT_EQ(s.sync_queue, std::vector<ObjectId>{contract_id_});
  EXPECT_EQ(s.chunks, chunks_);
  EXPECT_EQ(chain_->requests("/1.1").size(), orders_before + 1);
}

// Having a state's row in the database is no short cut: unless the state is the contract's current
// one, it is fetched from the peer and checked again like a new one.
TEST_F(IntakeTest, AKnownButNotCurrentStateTakesTheFullCourse) {
  accept_and_store(3000);
  // A state already in `states` (an older change of the same contract).
  std::vector<ChunkId> added{chunk_of(4, 10)};
  std::vector<ChunkId> full = chunks_;
  full.push_back(added[0]);
  // Follows 0x99, not the current state, while its hash is that of the current chunks with the
  // added one. The hash check can therefore pass once the peer delivers it.
  auto old = make_changed_state(contract_id_, added, chunk_list_hash(full), id_of(0x99));
  auto saved = with_conn([old](zel_revev::mysql_store::MysqlStoreConnection& c) { return c.save_state(old); });
  ASSERT_TRUE(saved.ok());
  // Without the peer delivering it, the checks cannot pass again.
  auto r = post(challenge_of(*old.id(), 1));
  ASSERT_FALSE(r.ok());
  // The refused challenge leaves the contract Storing; a change to Syncing here would set it to
  // fetch data for a state that was not accepted.
  EXPECT_EQ(rows().info->down_status, ContractStatus::Storing);
  peer_has(old);
  r = post(challenge_of(*old.id(), 2));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(rows().info->down_status, ContractStatus::Syncing);
  EXPECT_EQ(*rows().syncing->id(), *old.id());
}

// Only the contract owner's device may set a challenge, and only one that
// has not expired; a replay of an older challenge cannot cancel the pending
// proof of a later one.
TEST_F(IntakeTest, ChallengesTheOwnerDidNotSignOrThatExpireEarlierAreRefused) {
  peer_has(contract_);
  peer_has(state_);
  // Posted without a signature while contract and state are both available, so the signature is
  // the one thing that can stop it.
  auto unsigned_new = post_as_is(challenge_of(state_id_));
  ASSERT_FALSE(unsigned_new.ok());
  EXPECT_EQ(unsigned_new.error().code(), tolm_base::HalvoErrorCode::InvalidSignature);
  expect_nothing_stored("unsigned new contract");

  accept_and_store(3000);
  // Tag 5 sits between the tags used below: 4 expires before it and 9 after it.
  ASSERT_TRUE(post(challenge_of(state_id_, 5)).ok());
  const ObjectId pending = challenge_of(state_id_, 5).id().value();
  ASSERT_EQ(rows().proof_queue, std::vector<ObjectId>{contract_id_});

  // The stranger's device can be fetched, so its case is refused for belonging to owner 0x34 and
  // not for an unknown device.
  const auto stranger = test::owner_device(id_of(0x34), 0x43);
  const ObjectId stranger_id = *stranger.desc.calculate_id();
  non_->put_object(stranger_id, stranger_id, *tolm_base::codec::raw::to_vec(stranger));
  auto expired = challenge_of(state_id_, 6);
  // Changed before signing, so the challenge carries a good signature and fails on its expiry
  // alone.
  expired.desc.expired_time = 1000;
  auto other_key = tolm_base::crypto::private_key::PrivateKey::generate_secp256k1();
  ASSERT_TRUE(other_key.ok());
  // Each challenge has one fault, and the expected code tells which check caught it. In the fourth
  // case the signature is the right owner's and just the sender differs, so the sender is checked
  // as well as the signature.
  const struct {
    const char* name;
    RivoChallengeObject challenge;
    std::optional<ObjectId> from;
    tolm_base::HalvoErrorCode code;
  } cases[] = {
      {"expired", test::signed_challenge(expired), std::nullopt, tolm_base::HalvoErrorCode::Expired},
      {"unsigned", challenge_of(state_id_, 7), std::nullopt, tolm_base::HalvoErrorCode::InvalidSignature},
      {"signed by another key", test::signed_challenge(challenge_of(state_id_, 8), *other_key), std::nullopt,
       tolm_base::HalvoErrorCode::InvalidSignature},
      {"sent by another owner's device", test::signed_challenge(challenge_of(state_id_, 8)), stranger_id,
       tolm_base::HalvoErrorCode::PermissionDenied},
      {"expires before the stored one", test::signed_challenge(challenge_of(state_id_, 4)), std::nullopt,
       tolm_base::HalvoErrorCode::ErrorState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post_as_is(c.challenge, c.from);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
    Rows s = rows();
    // A refusal must neither replace the pending challenge nor take its contract off the proof
    // queue, or a bad post could cancel a proof that is due.
    EXPECT_EQ(stored_id(s.challenge), pending);
    EXPECT_EQ(s.proof_queue, std::vector<ObjectId>{contract_id_});
  }
  // A later challenge of the owner replaces it.
  ASSERT_TRUE(post(challenge_of(state_id_, 9)).ok());
  EXPECT_EQ(stored_id(rows().challenge), challenge_of(state_id_, 9).id().value());
}

// The whole road on two stacks on loopback: A, a device of the contract's
// owner, posts challenges to B's object front over yro, whose router hands
// them to the miner's intake. One that no signature of A's key proves is
// refused there before any chain or tracker request, nothing stored, and A
// reads the refusal's code; one that A signed goes on to the chain.
TEST_F(IntakeTest, OverTheObjectFrontAnUnprovenChallengeIsRefusedBeforeAnyChainWork) {
  const ObjectId dec = id_of(0x51);
  auto router = std::make_shared<tolm_lib::RouterHandlers>();
  // The handler is registered under this dec id, so the request built below has to name the same
  // one to reach the intake.
  zel_revev::revev::OnChallengeHandler::register_on(*router, dec, revev_);
  auto zones = std::make_shared<tolm_mini::zone::ZoneManager>(tolm_base::DeviceId(), id_of(0x0f));
  tolm_mini::http_yro_server::HttpListener app;
  ASSERT_TRUE(tolm_mini::stack::NONRequestHandler::register_on(app.server(), zones,
                                                              tolm_lib::NONInputProtocol::HttpYro, router)
                  .ok());
  // A's device is given the contract's owner, which the intake asks of a sender; without that a
  // signed challenge would be refused too.
  tolm_lib::test::SideOptions owners_device;
  owners_device.owner = contract_.desc.owner;
  tolm_mini::http_yro_server::test::YroFront front(app.handle(), {}, std::move(owners_device));
  // The miner asks the sender for its device and the contract's objects.
  const ObjectId sender = front.a.me.id.object_id();
  // The yro front carries just the posted challenge. The intake's own fetches still go through the
  // fake requestor, so it needs the objects under A's device id and not under source_.
  non_->put_object(sender, sender, *tolm_base::codec::raw::to_vec(front.a.me.device));
  non_->put_object(sender, contract_id_, *contract_.to_vec());
  non_->put_object(sender, state_id_, *state_.to_vec());
  // Hides the fixture's post: this one encodes the challenge as a request to B and sends it from
  // A, and returns B's raw response.
  auto post = [&](const RivoChallengeObject& c) {
    tolm_lib::NONPostObjectOutputRequest out;
    out.common.target = front.b.me.id.object_id();
    out.object = tolm_lib::NONObjectInfo(*c.id(), *c.to_vec());
    auto req = tolm_mini::stack::NONRequestor::encode_post_object_request(front.addr(), out, dec);
    return front.respond(tolm_asio::HttpServerRequest{req.method, "/non/", req.headers, req.body});
  };

  auto other_key = tolm_base::crypto::private_key::PrivateKey::generate_secp256k1();
  ASSERT_TRUE(other_key.ok());
  const struct {
    const char* name;
    RivoChallengeObject challenge;
  } refused[] = {
      {"unsigned", challenge_of(state_id_, 1)},
      {"signed by another key", test::signed_challenge(challenge_of(state_id_, 2), *other_key)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, over all chain and tracker requests, so that work done for an
    // unproven challenge shows.
    const size_t chain_requests = chain_->requests().size();
    auto answer = post(c.challenge);
    // The exchange itself succeeds even for a refusal; the refusal travels in the response's
    // status and body and is turned back into an error code there.
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    const auto e = tolm_lib::RequestorHelper::error_from_body(answer->status, answer->body);
    EXPECT_EQ(e.code(), tolm_base::HalvoErrorCode::InvalidSignature) << answer->body;
    EXPECT_EQ(chain_->requests().size(), chain_requests);
    expect_nothing_stored(c.name);
  }
  // Signed by A, the same challenge is taken further, to the chain.
  const size_t chain_requests = chain_->requests().size();
  // Signed with the key of A's device on this front, the one the intake finds in the device object
  // fetched from the sender.
  auto signed_by_a = post(test::signed_challenge(challenge_of(state_id_, 3), front.a.me.key));
  ASSERT_TRUE(signed_by_a.ok()) << signed_by_a.error().to_string();
  // The test asks only that the chain was reached, which shows the signature passed. The final
  // outcome is not checked, as the chain's row still names source_ for alice.
  EXPECT_GT(chain_->requests().size(), chain_requests) << signed_by_a->body;
}

// A peer's object in a log line is cut like other peer texts.
TEST_F(IntakeTest, APeersLongContractTextIsCutInTheLog) {
  // The order id alone is 5000 characters long. The contract's id changes with it, and the state
  // names the contract by id, so both are built again.
  contract_ = make_contract(std::string(5000, '7'), std::nullopt, id_of(0x33));
  contract_id_ = *contract_.id();
  state_ = make_changed_state(contract_id_, chunks_, chunk_list_hash(chunks_));
  state_id_ = *state_.id();
  peer_has(contract_);
  peer_has(state_);
  tolm_base::log::ScopedCapture capture;
  (void)post(challenge_of(state_id_));
  bool seen = false;
  for (const auto& e : capture->entries()) {
    // rfind with position 0 tests for a prefix without searching the rest of the message.
    if (e.message.rfind("recv contract RivoContractObject", 0) != 0) continue;
    seen = true;
    EXPECT_LT(e.message.size(), 600u);
  }
  // Without this the test would pass when the line is not logged at all.
  EXPECT_TRUE(seen);
}

// Each case breaks one rule for the state while the contract is good, then the order is made to
// fail with a good state. After each refusal the database must hold neither contract, state nor
// queue entry, because a later challenge chooses its course by what is stored.
TEST_F(IntakeTest, RefusalsLeaveNothingBehind) {
  peer_has(contract_);
  auto initial = state_;
  initial.desc.desc_content.state.value = tolm_rivo_client::RivoContractState::Initial{};
  auto no_hash = make_changed_state(contract_id_, chunks_, std::nullopt);
  auto bad_hash = make_changed_state(contract_id_, chunks_, test::hash_of(7));
  // Its chunk hash is right; just the contract it names, 0x71, is not the one challenged.
  auto alien = make_changed_state(id_of(0x71), chunks_, chunk_list_hash(chunks_));
  for (const auto* s : {&initial, &no_hash, &bad_hash, &alien}) peer_has(*s);
  // The text is looked for in the returned error and the log in the captured log lines; the log is
  // searched only for cases that give one.
  const struct {
    const char* name;
    ObjectId state;
    tolm_base::HalvoErrorCode code;
    std::string text;
    std::string log;
  } cases[] = {
      {"initial_state", *initial.id(), tolm_base::HalvoErrorCode::ErrorState, "state Initial", ""},
      {"no_stored_hash", *no_hash.id(), tolm_base::HalvoErrorCode::InvalidData, "chunk hash unmatch",
       "hash unmatch " + chunk_list_hash(chunks_).to_hex_string() + " " + std::string(64, '0')},
      {"wrong_stored_hash", *bad_hash.id(), tolm_base::HalvoErrorCode::InvalidData, "chunk hash unmatch",
       "contract " + contract_id_.to_string() + " hash unmatch " + chunk_list_hash(chunks_).to_hex_string() + " " +
           test::hash_of(7).to_hex_string()},
      {"state_of_another_contract", *alien.id(), tolm_base::HalvoErrorCode::InvalidData, "belongs to contract", ""},
      {"state_not_delivered", id_of(0x72), tolm_base::HalvoErrorCode::NotFound, "", ""},
  };
  for (const auto& c : cases) {
    tolm_base::log::ScopedCapture capture;
    auto r = post(make_challenge(contract_id_, c.state, {{0, 0, 16}}));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().to_string();
    EXPECT_NE(r.error().msg().find(c.text), std::string::npos) << c.name << ": " << r.error().msg();
    if (!c.log.empty()) {
      EXPECT_TRUE(capture->contains(LogLevel::Error, kRevevChallengeTarget, c.log)) << c.name;
    }
    expect_nothing_stored(c.name);
    // expect_nothing_stored looks for state_id_, which this loop does not post, so the case's own
    // state is checked separately.
    EXPECT_FALSE(state_stored(c.state)) << c.name;
  }

  // The tracker knows no such order: refused, nothing stored.
  peer_has(state_);
  // The state is good now, so the empty order list is the only reason left to refuse.
  chain_->set_reply("/1.1", MockReply::json(R"({"data":{"find_order":[]}})"));
  auto r = post(challenge_of(state_id_));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::InvalidData);
  EXPECT_EQ(r.error().msg(), "check contract failed");
  expect_nothing_stored("order");
  // Order capacity below the data: 1 unit is 2^30 bytes, the state 3000.
  chain_->set_reply("/1.1", MockReply::json(order_json("0")));
  r = post(challenge_of(state_id_));
  ASSERT_FALSE(r.ok());
  expect_nothing_stored("capacity");
}

TEST_F(IntakeTest, AForgedObjectIsRefused) {
  // The peer answers another contract's bytes under the challenged id.
  auto other = make_contract("o2", std::nullopt, id_of(0x33), 2);
  // Put under the wrong id by hand. The error names both ids, which shows that the intake computes
  // the id from the bytes it received and does not rely on the id it asked for.
  non_->put_object(source_, contract_id_, *other.to_vec());
  peer_has(state_);
  auto r = post(challenge_of(state_id_));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::InvalidData);
  EXPECT_NE(r.error().msg().find("asked for " + contract_id_.to_string() + ", got " + other.id()->to_string()),
            std::string::npos);
  expect_nothing_stored("forged");
  // The id is checked before the order, so a forged contract causes no tracker request.
  EXPECT_TRUE(chain_->requests("/1.1").empty());
}

// What a challenge may ask for is limited by the state's data, both in bytes and in number of
// samples, so that one small object cannot demand unlimited reading.
TEST_F(IntakeTest, OversizedChallengesAreRefused) {
  peer_has(contract_);
  peer_has(state_);
  // The state's data holds 3000 bytes.
  std::vector<RivoChallengeSample> too_long{{0, 0, 2000}, {1, 0, 1001}};
  // These samples add up to 0 bytes, so the byte limit cannot refuse them; it is their number that
  // does. The list above has just two samples but 2000 + 1001 = 3001 bytes.
  std::vector<RivoChallengeSample> too_many(3001, RivoChallengeSample{0, 0, 0});
  std::vector<RivoChallengeSample> exact{{0, 0, 1000}, {1, 0, 2000}};
  for (const auto* samples : {&too_long, &too_many}) {
    auto r = post(make_challenge(contract_id_, state_id_, *samples));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::OutOfLimit) << r.error().to_string();
    expect_nothing_stored("oversized");
  }
  // 1000 + 2000 = 3000 bytes, exactly the state's data: the limit itself is still allowed. This
  // also stores the contract, so the next post on the same state takes the proof course.
  ASSERT_TRUE(post(make_challenge(contract_id_, state_id_, exact)).ok());
  // And on the proof course: nothing stored, nothing queued.
  auto r = post(make_challenge(contract_id_, state_id_, too_long, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::OutOfLimit);
  EXPECT_TRUE(rows().proof_queue.empty());
  EXPECT_EQ(stored_id(rows().challenge), make_challenge(contract_id_, state_id_, exact).id().value());
}

// Sizes whose chunk trees cannot be indexed, or whose leaves cannot be
// arbitrated (no power of two of 1024-byte leaves, as 1,024,000 bytes).
TEST_F(IntakeTest, UnindexableChunkSizesAreRefusedBeforeAnythingIsStored) {
  // 33 KiB is a multiple of 1024 but has 33 leaves, no power of two; 1024000 has 1000 and 3 MiB
  // has 3072. 32 KiB has 32 leaves and is still refused, so there is a lower bound as well, while
  // 64 KiB and 64 MiB pass and 1024 bytes more than 64 MiB do not. A contract without a size is
  // accepted.
  const struct {
    std::optional<uint32_t> size;
    bool ok;
  } cases[] = {
      {0, false},          {33 * 1024, false},  {33 * 1024 + 1, false}, {(64u << 20) + 1024, false},
      {4294966272u, false}, {1024000, false},   {3u << 20, false},      {32 * 1024, false},
      {64 * 1024, true},    {1u << 20, true},   {64u << 20, true},      {std::nullopt, true},
  };
  // The refused sizes must stand before the accepted ones in the table: an accepted contract stays
  // on the sync queue, and expect_nothing_stored wants that queue empty.
  uint8_t tag = 10;
  for (const auto& c : cases) {
    contract_ = make_contract("o1", c.size, id_of(0x33), tag++);
    contract_id_ = *contract_.id();
    state_ = make_changed_state(contract_id_, chunks_, chunk_list_hash(chunks_));
    state_id_ = *state_.id();
    peer_has(contract_);
    peer_has(state_);
    // A refused case may add one fetch, the contract's, since the chunk size is read from the
    // contract before its state is asked for.
    const size_t gets = non_->get_requests().size();
    auto r = post(challenge_of(state_id_));
    const std::string name = c.size ? std::to_string(*c.size) : "none";
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << name;
      EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::InvalidParam) << name;
      EXPECT_NE(r.error().msg().find("chunk size " + name + " cannot be indexed"), std::string::npos) << name;
      expect_nothing_stored(name.c_str());
      EXPECT_EQ(non_->get_requests().size(), gets + 1) << name;  // the state was never fetched
    }
  }
}

TEST_F(IntakeTest, ASlowPeerTimesOutAndReleasesTheLock) {
  // The settings are taken when the miner is built, so it is built again. A short limit keeps the
  // test quick, as the hanging fetch runs all of it.
  parts_.settings.peer_fetch_timeout = std::chrono::milliseconds(100);
  revev_ = RivoRevev::create_for_test(parts_);
  non_->hang_object(contract_id_);
  auto r = post(challenge_of(state_id_));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::Timeout);
  expect_nothing_stored("timeout");
  // The lock table belongs to the store, which both miners share, so a lock left behind would also
  // block the challenge posted below.
  EXPECT_FALSE(parts_.meta_store->lockers().is_locked_for_test(
      contract_lock_name(contract_id_)));
  // The same challenge is accepted once the peer answers, so the timed-out one left neither a lock
  // nor a row in its way.
  non_->unhang_object(contract_id_);
  peer_has(contract_);
  peer_has(state_);
  EXPECT_TRUE(post(challenge_of(state_id_)).ok());
}

TEST_F(IntakeTest, OneContractSerialisesWhileAnotherProceeds) {
  // Long enough for B's whole intake to finish while A's fetch still hangs; with a shorter limit A
  // could time out first and the order checked below would change.
  parts_.settings.peer_fetch_timeout = std::chrono::milliseconds(2000);
  revev_ = RivoRevev::create_for_test(parts_);
  // The same order but another tag, hence another contract id and another lock, while the
  // tracker's single reply serves both contracts.
  auto b = make_contract("o1", std::nullopt, id_of(0x33), 5);
  const ObjectId b_id = *b.id();
  auto b_state = make_changed_state(b_id, chunks_, chunk_list_hash(chunks_));
  peer_has(b);
  peer_has(b_state);
  peer_has(state_);
  non_->hang_object(contract_id_);

  auto& locks = parts_.meta_store->lockers();
  // One thread runs the three coroutines, so the results and the order list need no lock. They are
  // captured by reference, which holds because run returns only after all three have ended.
  boost::asio::io_context ioc;
  std::vector<std::string> order;
  HalvoResult<void> a1, a2, b1;
  auto revev = revev_;
  auto src = source_;
  auto a_challenge = test::signed_challenge(challenge_of(state_id_));
  auto b_challenge = test::signed_challenge(make_challenge(b_id, *b_state.id(), {{0, 0, 16}}));
  // Started first so that it takes A's lock and then hangs on the contract's fetch; the next
  // coroutine posts the same challenge and has to wait for that lock.
  boost::asio::co_spawn(ioc, [&, revev, src]() -> boost::asio::awaitable<void> {
    a1 = co_await revev->on_challenge(a_challenge, src);
    order.push_back("a1");
  }, boost::asio::detached);
  boost::asio::co_spawn(ioc, [&, revev, src]() -> boost::asio::awaitable<void> {
    a2 = co_await revev->on_challenge(a_challenge, src);
    order.push_back("a2");
  }, boost::asio::detached);
  boost::asio::co_spawn(ioc, [&, revev, src]() -> boost::asio::awaitable<void> {
    b1 = co_await revev->on_challenge(b_challenge, src);
    order.push_back("b1");
    // B is done while A's first challenge still holds A's lock and the
    // second waits for it.
    EXPECT_TRUE(locks.is_locked_for_test(contract_lock_name(contract_id_)));
    // One waiter and one pending fetch: the second challenge has not asked the peer for anything
    // yet, which it would have done had it not stopped at the lock.
    EXPECT_EQ(locks.waiters_for_test(contract_lock_name(contract_id_)), 1U);
    EXPECT_EQ(non_->pending_gets(), 1U);
    // This does not answer the fetch already pending, so a1 still runs into its timeout. It lets
    // a2, which asks anew once a1 gives up the lock, get the contract at once.
    non_->unhang_object(contract_id_);
    peer_has(contract_);
  }, boost::asio::detached);
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "a1", "a2"}));
  EXPECT_TRUE(b1.ok()) << b1.error().to_string();
  ASSERT_FALSE(a1.ok());
  EXPECT_EQ(a1.error().code(), tolm_base::HalvoErrorCode::Timeout);
  // The second saw nothing of the first and took the new-contract course.
  EXPECT_TRUE(a2.ok()) << a2.error().to_string();
  // A, through its second challenge, and B are each queued once; the timed-out challenge added
  // nothing.
  EXPECT_EQ(rows().sync_queue.size(), 2U);
}

}  // namespace
}  // namespace zel_rivo_revev::revev_challenge
