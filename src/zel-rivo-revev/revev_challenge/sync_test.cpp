// The contract sync against the real MariaDB, the loopback chain and a fake
// downloader that stores chunks through the chunk indexer, so the merkle
// records the sync reads are real.
#include <gtest/gtest.h>

#include "fake_downloader_test_util.h"
#include "miner_world_test_util.h"
#include "tolm_base/log/log.h"
#include "zel_rivo_revev/merkle/contract_merkle_root.h"

namespace zel_rivo_revev::revev_challenge {
namespace {

using namespace zel_rivo_revev::test;
using zel_rivo_testing::challenge_row;
// The chunk length used throughout: x_ fills it exactly at 65536 bytes, while y_ at 40000 bytes is
// a short chunk, so stored sizes and roots cover both cases.
constexpr uint32_t kSyncChunkSize = 65536;

// Fixture for the contract sync. A test writes rows with intake, computes the expected root with
// owners_root, places it on the chain with commit_row, runs sync, then reads back the contract,
// the chunk references and the settings. An ok result from sync means the sync has ended, even by
// giving up, while an error leaves the sync row for another try.
class SyncTest : public MinerWorld {
 protected:
  void SetUp() override {
    MinerWorld::SetUp();
    // A skipped base setup must end here, since the steps below build on the world it prepares.
    if (IsSkipped()) return;
    cache_ = std::make_shared<zel_revev::revev_chunk_cache::RevevChunkCache>(local_, store_);
    fake_ = std::make_shared<test_util::FakeDownloader>(cache_);
    // The downloader is put in place before build. Tests that change settings_ or clock_
    // afterwards call build again.
    downloader_ = fake_;
    build(1800);
    x_ = pattern(kSyncChunkSize, 5);
    y_ = pattern(40000, 6);
    // The ids come from the bytes, so the offers below must pair each id with the data it was
    // computed from.
    xid_ = real_chunk_id(x_);
    yid_ = real_chunk_id(y_);
    fake_->offer(xid_, x_);
    fake_->offer(yid_, y_);
    ood_ = id_of(0x44, 1);
    util_->set_ood(owner_, {ood_});
    contract_obj_ = make_contract("42", kSyncChunkSize, owner_);
    contract_ = *contract_obj_.id();
  }

  // What the intake leaves: the contract, its syncing state, the challenge,
  // status Syncing, a sync_contracts row.
  RivoContractStateObject intake(std::vector<ChunkId> chunks, std::optional<ObjectId> prev, uint64_t expire_at,
                                 bool with_challenge = true, bool save = true) {
    // The state names only the new chunks, but its list hash covers the chunks already held
    // followed by the new ones. With x held and y arriving, chunks is {y} and the hash is taken
    // over {x, y}, in that order.
    std::vector<ChunkId> full;
    if (prev) {
      // If the read fails or no chunk list is stored, full holds only the new chunks.
      auto old = with_conn([this](StoreConnection& c) { return c.get_chunks(contract_); });
      if (old.ok() && *old) full = **old;
    }
    full.insert(full.end(), chunks.begin(), chunks.end());
    auto state = make_changed_state(contract_, chunks, chunk_list_hash(full), prev);
    auto ch = make_challenge(contract_, *state.id(), {{0, 0, 16}});
    ch.desc.expired_time = expire_at;
    // Local copies let the [=] lambda carry the values themselves; naming the members inside it
    // would capture this instead.
    auto contract = contract_obj_;
    auto id = contract_;
    auto r = with_conn([=](StoreConnection& c) -> zel_revev::db_helper::Task<void> {
      if (save) HALVO_CO_CHECK(co_await c.save_contract(contract));
      HALVO_CO_CHECK(co_await c.save_state(state));
      HALVO_CO_CHECK(co_await c.set_syncing_state(id, state));
      if (with_challenge) HALVO_CO_CHECK(co_await c.set_challenge(id, ch));
      ContractInfo info;  // a new row's status column is not yet a status
      if (!save) {
        // For a contract that is already stored, the row is read first so that only its status
        // changes. A later data source that is not taken must leave meta_hash and stored_size as
        // they were.
        HALVO_CO_TRY(info, co_await c.get_contract_info(id));
      }
      info.down_status = ContractStatus::Syncing;
      HALVO_CO_CHECK(co_await c.set_contract_info(id, info));
      std::vector<ObjectId> ids{id};
      co_return co_await c.add_sync_contract(ids);
    });
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return state;
  }

  // The root the owner commits: over the contract meta and the chunk roots.
  merkle::ContractMerkleRoot owners_root(const std::vector<RivoContractStateObject>& chain,
                                         const std::vector<std::vector<uint8_t>>& datas) {
    // The chain runs from the newest state to the oldest, while datas follows chunk order: a
    // second data source passes {second, first} with {x_, y_}. Swapping either order changes the
    // input of the root.
    contract_store::ContractStoreValue v{contract_obj_, chain};
    // The lambda gives the HALVO macros a function returning HalvoResult to leave on error, which
    // owners_root, returning a plain root, cannot offer. The value is measured first so that the
    // buffer has the encoded length.
    auto meta = [&v]() -> tolm_base::HalvoResult<std::vector<uint8_t>> {
      HALVO_TRY(size_t n, v.raw_measure());
      std::vector<uint8_t> out(n);
      HALVO_CHECK(v.raw_encode(out));
      return out;
    }();
    EXPECT_TRUE(meta.ok());
    std::vector<HashValue> roots;
    for (const auto& d : datas) {
      // Each chunk contributes the root of its own tree, computed here from the raw bytes rather
      // than read from the records the sync uses, so the two sides are derived separately.
      auto dg = zel_revev::revev_chunk_cache::digest_chunk(d, kSyncChunkSize);
      EXPECT_TRUE(dg.ok());
      roots.push_back((*dg->tree)->root);
    }
    auto r = merkle::contract_merkle_root(*meta, roots, kSyncChunkSize);
    EXPECT_TRUE(r.ok());
    return *r;
  }
  // Puts the owner's root in the pre_ fields, against which the sync's own result is judged before
  // a push. The row number 42 matches the "42" contract_obj_ was made with.
  void commit_row(const merkle::ContractMerkleRoot& root, uint32_t state = 0) {
    auto row = challenge_row(42, state);
    row.pre_merkle_root = root.root.to_hex_string();
    row.pre_data_block_count = root.data_block_count;
    chain_->set_challenge_row(row);
  }
  // Runs the procedure for one contract directly, without try_add_syncing, so a test can repeat it
  // at once after a failure with no wait to sit out.
  tolm_base::HalvoResult<void> sync() {
    auto r = revev_;
    auto id = contract_;
    return run_coro([r, id]() { return r->sync_contract_data_proc(id); });
  }
  // A failed read gives an empty list, the same as having no rows.
  std::vector<ObjectId> sync_rows() {
    auto r = with_conn([](StoreConnection& c) { return c.get_sync_contracts(); });
    return r.ok() ? *r : std::vector<ObjectId>{};
  }
  // Returns the number of rows, so expecting 1 also shows that the chunk is not listed twice. A
  // failed query gives -1, which no count can equal.
  int64_t listed_for_deletion(const ChunkId& c) {
    auto store = store_;
    auto r = run_coro([store, c]() -> zel_revev::db_helper::Task<int64_t> {
      HALVO_CO_TRY(auto conn, co_await store->main_pool().get_conn());
      auto st = zel_revev::db_helper::sql_stmt("select count(*) as n from chunk_del_list where chunk_id = ?",
                                               c.to_string());
      HALVO_CO_TRY(auto row, co_await conn.query_one(std::move(st)));
      co_return row.get_i64("n");
    });
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : -1;
  }
  // The list holds the ids of the contracts that refer to the chunk, as strings. Having no record
  // and failing to read it both give nullopt.
  std::optional<std::vector<std::string>> refs(const ChunkId& c) {
    auto r = with_conn([c](StoreConnection& conn) { return conn.get_chunk_ref(c); });
    return r.ok() ? *r : std::nullopt;
  }

  // The fake downloader stores through this same cache, and a test can index a chunk in it
  // directly to make it count as already held.
  std::shared_ptr<zel_revev::revev_chunk_cache::RevevChunkCache> cache_;
  std::shared_ptr<test_util::FakeDownloader> fake_;
  ObjectId owner_ = id_of(0x33);
  ObjectId ood_;
  RivoContract contract_obj_;
  ObjectId contract_;
  std::vector<uint8_t> x_, y_;
  ChunkId xid_, yid_;
};

// The full path of a first data source: download, push of the root, then the contract's rows and
// the miner's figures.
TEST_F(SyncTest, ANewContractIsStoredCommittedAndCounted) {
  auto state = intake({xid_, yid_}, std::nullopt, kNow + 1000);
  auto root = owners_root({state}, {x_, y_});
  commit_row(root);
  // Starting from 10 shows that the sync adds to the figure instead of replacing it: 10 + 65536 +
  // 40000 gives 105546.
  set_setting("used_space", "10");
  ASSERT_TRUE(sync().ok());

  auto calls = fake_->calls();
  // Both chunks are asked for in a single call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sources, (std::vector<ObjectId>{ood_}));
  EXPECT_EQ(calls[0].chunk_size, kSyncChunkSize);
  EXPECT_EQ(calls[0].expire_at, kNow + 1000);
  EXPECT_EQ(calls[0].contract_id, contract_);
  auto m = chain_->addmerkles();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].merkle_root, root.root);
  EXPECT_EQ(m[0].data_block_count, root.data_block_count);

  auto info = info_of(contract_);
  EXPECT_EQ(info.down_status, ContractStatus::Storing);
  EXPECT_EQ(info.meta_hash, root.meta_roots);
  EXPECT_EQ(info.stored_size, std::optional<uint64_t>(kSyncChunkSize + 40000));
  auto chunks = with_conn([this](StoreConnection& c) { return c.get_chunks(contract_); });
  ASSERT_TRUE(chunks.ok() && *chunks);
  EXPECT_EQ(**chunks, (std::vector<ChunkId>{xid_, yid_}));
  EXPECT_TRUE(sync_rows().empty());
  EXPECT_EQ(proof_entries(), (std::vector<ObjectId>{contract_}));
  EXPECT_EQ(available(), (std::vector<ObjectId>{contract_}));
  EXPECT_EQ(refs(xid_), (std::vector<std::string>{contract_.to_string()}));
  EXPECT_EQ(setting("used_space"), std::to_string(10 + kSyncChunkSize + 40000));
  EXPECT_EQ(setting("order_count"), "1");
  // Listed again, a Storing contract is left alone.
  ASSERT_TRUE(sync().ok());
  // The count is still one after the second run, so nothing was downloaded again.
  EXPECT_EQ(fake_->calls().size(), 1u);
}

TEST_F(SyncTest, ARootTheChainHoldsAlreadyCompletesWithoutAPush) {
  // A sync retried after its commit failed: the chain kept the root.
  auto state = intake({xid_, yid_}, std::nullopt, kNow + 1000);
  auto root = owners_root({state}, {x_, y_});
  auto row = challenge_row(42, 1);
  // The root goes into merkle_root here, not into pre_merkle_root as commit_row does, so the sync
  // finds its result already in place and has nothing to push.
  row.merkle_root = root.root.to_hex_string();
  chain_->set_challenge_row(row);
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(chain_->push_requests(), 0u);
  EXPECT_EQ(info_of(contract_).down_status, ContractStatus::Storing);
  EXPECT_EQ(available(), (std::vector<ObjectId>{contract_}));
  EXPECT_EQ(setting("order_count"), "1");
}

TEST_F(SyncTest, ARefusedRootKeepsTheFiguresAndRemovesTheNewContract) {
  intake({xid_, yid_}, std::nullopt, kNow + 1000);
  auto row = challenge_row(42, 0);
  // This root differs from the one the sync computes, so no push may follow.
  row.pre_merkle_root = hash_of(0x01).to_hex_string();
  chain_->set_challenge_row(row);
  set_setting("used_space", "10");
  set_setting("order_count", "2");
  // A refused root ends the sync with an ok result and no sync row, so it is not tried again.
  ASSERT_TRUE(sync().ok());
  EXPECT_TRUE(chain_->addmerkles().empty());
  EXPECT_EQ(setting("used_space"), "10");
  EXPECT_EQ(setting("order_count"), "2");
  EXPECT_TRUE(sync_rows().empty());
  EXPECT_TRUE(proof_entries().empty());
  EXPECT_TRUE(available().empty());
  auto c = with_conn([this](StoreConnection& conn) { return conn.get_contract<RivoContract>(contract_); });
  ASSERT_TRUE(c.ok());
  // This was the contract's first data source, so no earlier state remains to fall back on and the
  // contract itself goes. A refused later source keeps it.
  EXPECT_FALSE(c->has_value());
  EXPECT_FALSE(refs(xid_).has_value());
}

TEST_F(SyncTest, GiveUpRowsBeforeTheDownload) {
  // The expiry bound is strict: a challenge expiring at kNow is still open, one at kNow - 1 is
  // over. The first case stores no challenge, so its expire_at of 0 is not used.
  struct Case {
    const char* name;
    bool challenge;
    uint64_t expire_at;
    bool reserve;
    bool contract_kept;
    bool rows_removed;
  } cases[] = {
      {"no challenge, first data source", false, 0, false, false, true},
      {"expired a microsecond ago", true, kNow - 1, false, false, true},
      {"expires now: not expired, a Reserve state is no sync", true, kNow, true, true, false},
      {"expired Reserve state", true, kNow - 1, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once per test, not per table row, so it is called by hand to give every
    // case a fresh world. The db_.reset() at the end of the loop body lets go of the case's
    // database first.
    SetUp();
    if (c.reserve) {
      RivoContractStateObject s;
      s.desc.desc_content.contract = contract_;
      // intake builds only states that carry changed data, so the rows for a Reserve state are
      // written by hand, with the contract info left at its default status.
      s.desc.desc_content.state.value = tolm_rivo_client::ReserveState{{xid_}};
      auto ch = make_challenge(contract_, *s.id(), {});
      ch.desc.expired_time = c.expire_at;
      auto contract = contract_obj_;
      auto id = contract_;
      ASSERT_TRUE(with_conn([=](StoreConnection& conn) -> zel_revev::db_helper::Task<void> {
                    HALVO_CO_CHECK(co_await conn.save_contract(contract));
                    HALVO_CO_CHECK(co_await conn.set_syncing_state(id, s));
                    HALVO_CO_CHECK(co_await conn.set_challenge(id, ch));
                    ContractInfo info;
                    HALVO_CO_CHECK(co_await conn.set_contract_info(id, info));
                    std::vector<ObjectId> ids{id};
                    HALVO_CO_CHECK(co_await conn.add_proof_contract(ids));
                    co_return co_await conn.add_sync_contract(ids);
                  }).ok());
    } else {
      intake({xid_}, std::nullopt, c.expire_at, c.challenge);
    }
    ASSERT_TRUE(sync().ok());
    EXPECT_TRUE(fake_->calls().empty());
    auto got = with_conn([this](StoreConnection& conn) { return conn.get_contract<RivoContract>(contract_); });
    ASSERT_TRUE(got.ok());
    // Giving up drops a contract whose first data never arrived, but a Reserve state keeps its
    // contract even when the challenge has expired and the sync row goes.
    EXPECT_EQ(got->has_value(), c.contract_kept);
    EXPECT_EQ(sync_rows().empty(), c.rows_removed);
    db_.reset();
  }
}

TEST_F(SyncTest, AMissingAncestorStateGivesUpWithoutFigures) {
  intake({xid_}, id_of(0x61), kNow + 1000);  // the previous state is not stored
  set_setting("used_space", "10");
  ASSERT_TRUE(sync().ok());
  EXPECT_TRUE(chain_->addmerkles().empty());
  // The state names a previous one, so this is not a first data source: the contract stays and
  // returns to Storing, though nothing is pushed or counted.
  EXPECT_EQ(info_of(contract_).down_status, ContractStatus::Storing);
  EXPECT_TRUE(sync_rows().empty());
  EXPECT_EQ(setting("used_space"), "10");
}

// A sync that fails (the chain is out) is tried again after a wait that
// doubles up to the setting, and the chunks it already holds with their
// merkle records are not fetched again.
TEST_F(SyncTest, AFailingSyncBacksOffAndHeldChunksAreNotFetchedAgain) {
  // With a limit of 20 seconds the waits run 5, 10, 20 and then 20 again, where doubling alone
  // would give 40.
  settings_.sync_retry_max_wait = std::chrono::seconds(20);
  build(1800);
  // Times are in microseconds, so this is one hour. The waits below advance the clock by 5 + 10 +
  // 20 + 20 = 55 seconds, well inside it. The ull suffix keeps the product out of 32-bit
  // arithmetic, where 3600000000 would overflow an int.
  intake({xid_, yid_}, std::nullopt, kNow + 3600ull * 1000000ull);
  chain_->fail_challenge_reads(true);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(sync().ok());
  }
  // The chunks are fetched before the chain is read, so the first attempt stores them and the next
  // two find them held.
  ASSERT_EQ(fake_->calls().size(), 1u);
  EXPECT_EQ(fake_->calls()[0].chunks, (std::vector<ChunkId>{xid_, yid_}));
  EXPECT_EQ(sync_rows(), (std::vector<ObjectId>{contract_}));

  // Each pass records one failure, checks that the contract is refused one second before the wait
  // ends, then moves on that second so that the next pass can add it again.
  for (uint64_t wait : {5u, 10u, 20u, 20u}) {
    SCOPED_TRACE(wait);
    ASSERT_TRUE(revev_->try_add_syncing(contract_));
    revev_->remove_syncing(contract_, /*succeeded=*/false);
    clock_->advance(std::chrono::seconds(wait - 1));
    EXPECT_FALSE(revev_->try_add_syncing(contract_));
    clock_->advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(revev_->try_add_syncing(contract_));
  // Success clears the wait. Had it counted as another failure, the try_add_syncing just below
  // would be refused for 20 seconds.
  revev_->remove_syncing(contract_, /*succeeded=*/true);
  EXPECT_TRUE(revev_->try_add_syncing(contract_));
  revev_->remove_syncing(contract_);

  // Back, the sync completes on the chunks it holds.
  chain_->fail_challenge_reads(false);
  // The failed attempts leave the syncing state stored, so the owner's root can be computed from
  // what the database still holds.
  auto state = with_conn([this](StoreConnection& c) { return c.get_syncing_state<RivoContractStateObject>(contract_); });
  ASSERT_TRUE(state.ok() && state->has_value());
  commit_row(owners_root({**state}, {x_, y_}));
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(fake_->calls().size(), 1u);
  EXPECT_EQ(info_of(contract_).down_status, ContractStatus::Storing);
}

TEST_F(SyncTest, NoMoreSyncsRunThanTheCap) {
  settings_.max_concurrent_syncs = 1;
  build(1800);
  ASSERT_TRUE(revev_->try_add_syncing(id_of(0x70)));
  // The two ids differ, so the refusal comes from the cap and not from the same contract being
  // added twice.
  EXPECT_FALSE(revev_->try_add_syncing(id_of(0x71)));
  revev_->remove_syncing(id_of(0x70));
  EXPECT_TRUE(revev_->try_add_syncing(id_of(0x71)));
}

// An order that ends while new data of its contract syncs: the removal
// takes the sync row too, and a sync that finds its contract gone ends.
TEST_F(SyncTest, AnOrderEndDuringAReSyncTakesItsRowAndTheSyncEnds) {
  const ObjectId id = store_contract(contract_obj_, {xid_});
  // The helpers work on contract_, so the stored contract must have that same id.
  ASSERT_EQ(id, contract_);
  auto first = with_conn([this](StoreConnection& c) { return c.get_contract_state<RivoContractStateObject>(contract_); });
  ASSERT_TRUE(first.ok() && first->has_value());
  // The contract is already stored, so intake must not save it again. The new state names the
  // first one as its predecessor.
  intake({yid_}, *(*first)->id(), kNow + 1000, true, /*save=*/false);
  ASSERT_EQ(sync_rows(), (std::vector<ObjectId>{contract_}));
  // The order number is the "42" the contract was made with. On this state check_orders removes
  // the contract together with its sync row.
  chain_->set_order_state("42", 4);
  auto r = revev_;
  ASSERT_TRUE(run_coro([r]() { return r->check_orders(); }).ok());
  EXPECT_TRUE(sync_rows().empty());
  EXPECT_TRUE(available().empty());
  // A row left by an earlier run: the sync removes it and ends.
  ASSERT_TRUE(with_conn([this](StoreConnection& c) {
                std::vector<ObjectId> ids{contract_};
                return c.add_sync_contract(ids);
              }).ok());
  EXPECT_TRUE(sync().ok());
  EXPECT_TRUE(sync_rows().empty());
  EXPECT_TRUE(fake_->calls().empty());
}

// The chunks of a given-up sync that no contract holds are listed for
// deletion, as those of a refused root are.
TEST_F(SyncTest, AGivenUpSyncListsItsChunksForDeletion) {
  intake({xid_}, id_of(0x61), kNow + 1000);  // the previous state is not stored
  ASSERT_TRUE(sync().ok());
  // The missing state is noticed only after the download, which is why a stored chunk is left over
  // to be listed.
  ASSERT_EQ(fake_->calls().size(), 1u);
  EXPECT_EQ(listed_for_deletion(xid_), 1);
  EXPECT_FALSE(refs(xid_).has_value());
}

TEST_F(SyncTest, AnOodThatIsNoDeviceFailsAndIsRetried) {
  // This id has the same value as owner_, whereas ood_ is made with a second argument to id_of.
  util_->set_ood(owner_, {id_of(0x33)});
  intake({xid_}, std::nullopt, kNow + 1000);
  auto r = sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::InvalidParam);
  // Unlike a sync that gives up, one that returns an error keeps its row, and with it the chance
  // of a retry.
  EXPECT_EQ(sync_rows(), (std::vector<ObjectId>{contract_}));
}

TEST_F(SyncTest, TheLoopStartsOneTaskPerContractAndIdlesQuietly) {
  // The loop returns only when stopped() holds after a sleep, so these runs need a clock with a
  // limited budget, renewed before each later run.
  clock_ = std::make_shared<ManualRevevClock>(kNow, 2);
  build(1800);
  {
    // The capture ends with this block, so only the run with no contract listed is held to the
    // quiet log level.
    tolm_base::log::ScopedCapture capture;
    auto r = revev_;
    run_coro([r]() -> boost::asio::awaitable<int> {
      co_await RivoRevev::sync_chunk_data_loop(r);
      co_return 0;
    });
    for (const auto& e : capture->entries()) {
      EXPECT_GT(static_cast<int>(e.level), static_cast<int>(tolm_base::log::LogLevel::Info)) << e.message;
    }
  }
  // The clock moves on by every sleep: an hour keeps the challenge open.
  auto state = intake({xid_, yid_}, std::nullopt, kNow + 3600ull * 1000000ull);
  commit_row(owners_root({state}, {x_, y_}));
  // A contract already being synced gets no second task.
  ASSERT_TRUE(revev_->try_add_syncing(contract_));
  clock_->set_budget(1);
  auto r = revev_;
  run_coro([r]() -> boost::asio::awaitable<int> {
    co_await RivoRevev::sync_chunk_data_loop(r);
    co_return 0;
  });
  EXPECT_TRUE(fake_->calls().empty());
  // The claim must be given up before the next run, or the contract would still count as being
  // synced.
  revev_->remove_syncing(contract_);
  clock_->set_budget(1);
  run_coro([r]() -> boost::asio::awaitable<int> {
    co_await RivoRevev::sync_chunk_data_loop(r);
    co_return 0;
  });
  EXPECT_EQ(fake_->calls().size(), 1u);
  EXPECT_FALSE(revev_->is_syncing(contract_));
  EXPECT_EQ(info_of(contract_).down_status, ContractStatus::Storing);
}

TEST_F(SyncTest, ALaterDataSourceCommittedRefusedOrUnchallenged) {
  // The contract already holds x and y arrives as a second data source. Only the committed case
  // may change the contract; the other two must leave it as the first sync did.
  struct Case {
    const char* name;
    bool challenge;
    bool owner_commits;
    bool taken;  // the new chunk joins the contract
  } cases[] = {
      {"committed", true, true, true},
      {"refused by the chain", true, false, false},
      {"no challenge stored", false, false, false},
  };
  // A marker for the earlier meta_hash: it must survive when the new data is not taken and be
  // replaced by the new meta roots when it is.
  const HashValue old_meta = hash_of(0x77);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The first data source, as its completed sync left it: x stored and
    // indexed, counted in the figures.
    store_contract(contract_obj_, {xid_}, {old_meta});
    auto first = make_changed_state(contract_, {xid_}, chunk_list_hash({xid_}));
    // The second state points back to this one. A predecessor that is not stored would make the
    // sync give up, as AMissingAncestorStateGivesUpWithoutFigures shows.
    ASSERT_TRUE(with_conn([first](StoreConnection& conn) { return conn.save_state(first); }).ok());
    std::vector<uint8_t> params{0, 1, 0, 0};  // 65536, big-endian
    tolm_chunk_lib::MemChunk xc(x_);
    auto cache = cache_;
    auto xid = xid_;
    // Indexing x here gives the sync the merkle record it needs for a root over both chunks. xc is
    // captured by reference, which holds because run_coro hands back the finished result while xc
    // is still in scope.
    ASSERT_TRUE(run_coro([cache, xid, &xc, params]() { return cache->index_chunk(xid, xc, params); }).ok());
    // If the sync counted x again, the figure would end at 65536 + 105536 = 171072 instead of the
    // expected 105536.
    set_setting("used_space", std::to_string(kSyncChunkSize));
    set_setting("order_count", "1");

    auto second = intake({yid_}, *first.id(), kNow + 1000, c.challenge, /*save=*/false);
    if (c.owner_commits) {
      commit_row(owners_root({second, first}, {x_, y_}));
    } else {
      auto row = challenge_row(42, 0);
      row.pre_merkle_root = hash_of(0x01).to_hex_string();
      chain_->set_challenge_row(row);
    }
    ASSERT_TRUE(sync().ok());

    // A refusal comes only after the download, while a missing challenge ends the sync before it.
    EXPECT_EQ(fake_->calls().size(), c.challenge ? 1u : 0u);
    auto info = info_of(contract_);
    EXPECT_EQ(info.down_status, ContractStatus::Storing);
    EXPECT_TRUE(sync_rows().empty());
    EXPECT_EQ(available(), (std::vector<ObjectId>{contract_}));
    // The order was counted with its first data source, so a second one must not raise the figure.
    EXPECT_EQ(setting("order_count"), "1");
    auto chunks = with_conn([this](StoreConnection& conn) { return conn.get_chunks(contract_); });
    ASSERT_TRUE(chunks.ok() && *chunks);
    auto current = with_conn(
        [this](StoreConnection& conn) { return conn.get_contract_state<RivoContractStateObject>(contract_); });
    ASSERT_TRUE(current.ok() && *current);
    if (c.taken) {
      EXPECT_EQ(**chunks, (std::vector<ChunkId>{xid_, yid_}));
      EXPECT_EQ(info.stored_size, std::optional<uint64_t>(kSyncChunkSize + 40000));
      EXPECT_EQ(info.meta_hash, owners_root({second, first}, {x_, y_}).meta_roots);
      EXPECT_EQ(*(*current)->id(), *second.id());
      EXPECT_EQ(proof_entries(), (std::vector<ObjectId>{contract_}));
      EXPECT_EQ(refs(yid_), (std::vector<std::string>{contract_.to_string()}));
      // Only the new chunk is counted.
      EXPECT_EQ(setting("used_space"), std::to_string(kSyncChunkSize + 40000));
    } else {
      // The chunk list, the size, the meta hash and the current state must all still describe the
      // first data source, because a mix of old and new would not match any root the owner
      // committed.
      EXPECT_EQ(**chunks, (std::vector<ChunkId>{xid_}));
      EXPECT_EQ(info.stored_size, std::optional<uint64_t>(kSyncChunkSize));
      EXPECT_EQ(info.meta_hash, (std::vector<HashValue>{old_meta}));
      EXPECT_EQ(*(*current)->id(), *first.id());
      EXPECT_TRUE(proof_entries().empty());
      EXPECT_FALSE(refs(yid_).has_value());
      EXPECT_EQ(setting("used_space"), std::to_string(kSyncChunkSize));
    }
    // The reference to x must remain in all three cases, since giving up on y must not release a
    // chunk the contract still holds.
    EXPECT_EQ(refs(xid_), (std::vector<std::string>{contract_.to_string()}));
    db_.reset();
  }
}

}  // namespace
}  // namespace zel_rivo_revev::revev_challenge
