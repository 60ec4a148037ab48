#pragma once
// The miner's surroundings for tests of its loops: the real MariaDB (a
// database per test) or, for a fixture that sets in_memory_, the store in
// memory, the loopback chain and tracker, chunk data in memory,
// the in-process object stack fakes and a test clock; with ZelChain and
// RivoRevev built over them, and helpers that store contracts the way the
// intake and the sync leave them.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_test_util.h"
#include "fake_downloader_test_util.h"
#include "mem_local_store_test_util.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_lib_testing/fake_object_stack.h"
#include "zel_rivo_base/zel/signature_provider.h"
#include "zel_rivo_base/zel/zel_api.h"
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"
#include "zel_rivo_base/zel/zel_client.h"
#include "zel_rivo_revev/revev_challenge/rivo_revev.h"
#include "zel_rivo_revev/zel/zel_chain.h"
#include "zel_rivo_revev_testing/mem_meta_store.h"
#include "zel_rivo_testing/mock_zel_chain.h"

namespace zel_rivo_revev::test {

using revev_challenge::ManualRevevClock;
using test_util::MemLocalStore;
using revev_challenge::RivoRevev;
using zel_revev::mysql_store::ContractInfo;
using zel_revev::mysql_store::ContractStatus;
using zel_revev::mysql_store::StoreConnection;

inline constexpr const char* kMinerKey = "PVT_K1_2Xpoa19ScNtKhFatgRdej32gLT1HuUw6iQb4FXUDpABueWHGD3";
// 2024-05-01 in microseconds since 1601-01-01.
inline constexpr uint64_t kNow = 13358995200000000ull;

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return v;
}
inline ChunkId real_chunk_id(const std::vector<uint8_t>& data) { return tolm_chunk_lib::MemChunk(data).calculate_id(); }

class MinerWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (in_memory_) {
      mem_ = std::make_shared<zel_rivo_revev_testing::MemMetaStore>(id_of(0xDD));
      backing_ = mem_;
    } else {
      TOLM_REQUIRE_TEST_DB(params);
      db_ = std::make_unique<tolm_test::TestDatabase>(params);
      ASSERT_TRUE(db_->error().empty()) << db_->error();
      auto s = run_coro([this]() { return open_store(*db_, id_of(0xDD)); });
      ASSERT_TRUE(s.ok()) << s.error().to_string();
      store_ = *s;
      backing_ = meta_store::mysql_meta_store(store_);
    }
    meta_ = backing_;
    auto m = zel_rivo_testing::MockZelChain::start();
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    chain_ = std::move(*m);
    auto provider = zel_rivo_base::zel::SignatureProvider::create({kMinerKey});
    ASSERT_TRUE(provider.ok());
    auto api = std::make_shared<zel_rivo_base::zel::ZelApi>(std::make_shared<zel_rivo_base::zel::ZelRpc>(chain_->url()),
                                                           "revev1", std::move(*provider));
    client_ = std::make_shared<zel_rivo_base::zel::ZelClient>(api, chain_->url());
    local_ = std::make_shared<MemLocalStore>();
    clock_ = std::make_shared<ManualRevevClock>(kNow);
    non_ = std::make_shared<tolm_lib_testing::FakeNonRequestor>();
    util_ = std::make_shared<tolm_lib_testing::FakeUtilRequestor>();
    tolm_ = std::make_shared<zel_revev::local_tolm_client::LocalTolmClient>(non_, util_);
    build(1800);
  }

  // (Re)builds the chain object and the miner, with a fresh answer memory.
  void build(uint64_t interval) {
    std::shared_ptr<zel_revev::local_store::LocalStore> local = local_;
    if (miner_local_) local = miner_local_;
    zel::ZelChainStores stores{meta_, local, interval, clock_};
    zel_ = std::make_shared<zel::ZelChain>(client_, tolm_, std::move(stores));
    revev_challenge::RivoRevevParts parts;
    parts.tolm_client = tolm_;
    parts.meta_store = meta_;
    parts.local_store = local;
    parts.chain = zel_;
    parts.downloader = downloader_;
    parts.clock = clock_;
    parts.settings = settings_;
    parts.service = std::make_shared<const tolm_rivo_client::RivoService>(id_of(0x5E));
    revev_ = RivoRevev::create_for_test(std::move(parts));
  }

  // `f` on a store connection of the test's own (not through meta_, which
  // a test may wrap), outside any transaction.
  template <class F>
  auto with_conn(F f) {
    return run_coro([this, f]() -> decltype(f(std::declval<StoreConnection&>())) {
      HALVO_CO_TRY(auto meta, co_await backing_->create_meta_connection());
      co_return co_await f(meta.conn());
    });
  }

  // Chunk bytes kept in the local store; its id.
  ChunkId put_chunk(const std::vector<uint8_t>& data) {
    auto id = real_chunk_id(data);
    local_->put(id, data);
    return id;
  }
  // Chunk bytes stored and indexed for `chunk_size` as the sync's downloads
  // leave them, with their merkle record, which answers are checked
  // against; its id.
  ChunkId index_chunk(const std::vector<uint8_t>& data, uint32_t chunk_size) {
    EXPECT_TRUE(store_) << "the chunk indexer needs the MySQL store";
    auto cache = std::make_shared<zel_revev::revev_chunk_cache::RevevChunkCache>(local_, store_);
    const std::vector<uint8_t> params{static_cast<uint8_t>(chunk_size >> 24), static_cast<uint8_t>(chunk_size >> 16),
                                      static_cast<uint8_t>(chunk_size >> 8), static_cast<uint8_t>(chunk_size)};
    auto id = real_chunk_id(data);
    auto r = run_coro([cache, id, &data, params]() -> zel_revev::local_store::Task<void> {
      tolm_chunk_lib::MemChunk chunk(data);
      co_return co_await cache->index_chunk(id, chunk, params);
    });
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return id;
  }

  // A contract as a completed sync leaves it: Storing, its chunk list, the
  // current state, listed as available (unless `available` is false).
  ObjectId store_contract(const RivoContract& contract, const std::vector<ChunkId>& chunks,
                          std::vector<HashValue> meta_hash = {}, bool available = true) {
    auto id = contract.id();
    EXPECT_TRUE(id.ok());
    auto state = make_changed_state(*id, chunks, chunk_list_hash(chunks));
    auto r = with_conn([&](StoreConnection& conn) -> zel_revev::db_helper::Task<void> {
      HALVO_CO_CHECK(co_await conn.save_contract(contract));
      HALVO_CO_CHECK(co_await conn.set_syncing_state(*id, state));
      HALVO_CO_TRY(auto sid, state.id());
      HALVO_CO_CHECK(co_await conn.update_syncing_state_and_state<RivoContractStateObject>(*id, sid));
      HALVO_CO_CHECK(co_await conn.set_chunks(*id, chunks));
      ContractInfo info;
      info.down_status = ContractStatus::Storing;
      info.meta_hash = meta_hash;
      uint64_t size = 0;
      for (const auto& c : chunks) size += c.len();
      info.stored_size = size;
      HALVO_CO_CHECK(co_await conn.set_contract_info(*id, info));
      HALVO_CO_CHECK(co_await conn.add_chunk_ref(*id, chunks));
      if (available) {
        std::vector<ObjectId> ids{*id};
        HALVO_CO_CHECK(co_await conn.add_available_contract(ids));
      }
      co_return tolm_base::halvo_ok();
    });
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return *id;
  }

  // The miner rebuilt with a downloader that "fetches" what the test offers
  // it as the owner's data through the chunk indexer.
  std::shared_ptr<test_util::FakeDownloader> use_fake_downloader() {
    EXPECT_TRUE(store_) << "the chunk indexer needs the MySQL store";
    auto cache = std::make_shared<zel_revev::revev_chunk_cache::RevevChunkCache>(local_, store_);
    auto fake = std::make_shared<test_util::FakeDownloader>(cache);
    downloader_ = fake;
    build(1800);
    return fake;
  }

  ContractInfo info_of(ObjectId id) {
    auto r = with_conn([id](StoreConnection& c) { return c.get_contract_info(id); });
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : ContractInfo{};
  }
  std::vector<ObjectId> available() {
    auto r = with_conn([](StoreConnection& c) { return c.get_available_contracts(); });
    return r.ok() ? *r : std::vector<ObjectId>{};
  }
  std::vector<ObjectId> proof_entries() {
    auto r = with_conn([](StoreConnection& c) { return c.get_proof_contracts(); });
    return r.ok() ? *r : std::vector<ObjectId>{};
  }
  std::string setting(const std::string& key) {
    auto v = run_coro([this, key]() { return backing_->get_setting(key, "<none>"); });
    return v.ok() ? *v : "<error>";
  }
  void set_setting(const std::string& key, const std::string& value) {
    auto r = run_coro([this, key, value]() { return backing_->set_setting(key, value); });
    ASSERT_TRUE(r.ok());
  }

  tolm_base::HalvoResult<void> check_challenge() {
    auto z = zel_;
    return run_coro([z]() { return z->check_challenge(); });
  }

  // Set by a fixture's constructor: the store in memory, no database.
  bool in_memory_ = false;
  std::unique_ptr<tolm_test::TestDatabase> db_;
  std::shared_ptr<zel_revev::mysql_store::MysqlStore> store_;        // MariaDB only
  std::shared_ptr<zel_rivo_revev_testing::MemMetaStore> mem_;        // in memory only
  // The store the fixture's helpers use; meta_ is the one the miner holds.
  std::shared_ptr<meta_store::MetaStore> backing_;
  std::shared_ptr<meta_store::MetaStore> meta_;
  std::unique_ptr<zel_rivo_testing::MockZelChain> chain_;
  std::shared_ptr<zel_rivo_base::zel::ZelClient> client_;
  std::shared_ptr<MemLocalStore> local_;
  revev_challenge::RivoRevevSettings settings_;
  // When set, the miner reads chunks here instead of local_ (a chunk cache
  // on a temporary directory).
  std::shared_ptr<zel_revev::local_store::LocalStore> miner_local_;
  std::shared_ptr<ManualRevevClock> clock_;
  std::shared_ptr<tolm_lib_testing::FakeNonRequestor> non_;
  std::shared_ptr<tolm_lib_testing::FakeUtilRequestor> util_;
  std::shared_ptr<zel_revev::local_tolm_client::LocalTolmClient> tolm_;
  std::shared_ptr<zel::ZelChain> zel_;
  std::shared_ptr<zel_revev::local_tolm_stack_file_downloader::FileDownloader> downloader_;
  std::shared_ptr<RivoRevev> revev_;
};

}  // namespace zel_rivo_revev::test
