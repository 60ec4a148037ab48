// One contract from end to end, on the fake clock: a challenge object posted
// through the OnChallenge handler, the peer's objects fetched and the order
// checked at the loopback chain and tracker, the chunks downloaded into a
// chunk cache on a temporary directory with their merkle records in the real
// MariaDB, the merkle root committed with addmerkle, the proof posted to the
// service, the chain's challenge answered in both stages, and the contract
// removed when its order ends.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "chunk_cache/local_chunk_cache.h"
#include "fake_downloader_test_util.h"
#include "miner_world_test_util.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_rivo_client/proof/proof_object.h"
#include "tolm_test/temp_dir.h"
#include "zel_revev/revev/on_challenge.h"
#include "zel_rivo_revev/merkle/contract_merkle_root.h"
#include "zel_rivo_revev/merkle/merkle_tree_reader.h"
#include "zel_rivo_revev/revev_challenge/proof_request.h"

namespace zel_rivo_revev::revev_challenge {
namespace {

namespace fs = std::filesystem;
using namespace zel_rivo_revev::test;
using zel_rivo_testing::challenge_row;
constexpr uint32_t kChunkSize = 65536;
constexpr uint64_t kHourUs = 3600ull * 1000000ull;

class ContractLifeTest : public MinerWorld {
 protected:
  void SetUp() override {
    MinerWorld::SetUp();
    if (IsSkipped()) return;
    dir_ = temp_.path();
    auto cache = chunk_cache::LocalChunkCache::create_sync("default", {{dir_, uint64_t{4} << 30}});
    ASSERT_TRUE(cache.ok()) << cache.error().to_string();
    auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
    manager->set_cache(*cache);
    miner_local_ = std::make_shared<zel_revev::local_store::RevevLocalStore>(manager);
    auto indexer = std::make_shared<zel_revev::revev_chunk_cache::RevevChunkCache>(miner_local_, store_);
    fake_ = std::make_shared<test_util::FakeDownloader>(indexer);
    downloader_ = fake_;
    build(1800);
  }

  template <class Loop>
  void one_pass(Loop loop) {
    clock_->set_budget(0);
    run_coro(std::move(loop));
  }

  // Files under the cache directory besides its cache.meta.
  size_t chunk_files() const {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      n += e.is_regular_file() && e.path().filename() != "cache.meta";
    }
    return n;
  }
  bool held(const ChunkId& c) {
    auto local = miner_local_;
    return run_coro([local, c]() -> boost::asio::awaitable<bool> { co_return co_await local->exist(c); });
  }

  // The owner's side: the data, the contract and its first data source;
  // the challenging peer holds the objects, its user bound it on chain, the
  // tracker knows the order, the owner committed the root in the order's
  // row.
  struct Offer {
    std::vector<uint8_t> x, y;
    std::vector<ChunkId> chunks;
    ObjectId ood;
    ObjectId contract_id;
    RivoChallengeObject challenge;  // signed by the owner's device
    ObjectId peer;
    merkle::ContractMerkleRoot root;
  };
  Offer offer() {
    Offer o;
    o.x = pattern(kChunkSize, 5);
    o.y = pattern(40000, 6);
    o.chunks = {real_chunk_id(o.x), real_chunk_id(o.y)};
    fake_->offer(o.chunks[0], o.x);
    fake_->offer(o.chunks[1], o.y);
    const ObjectId owner = id_of(0x33);
    o.ood = id_of(0x44, 1);
    util_->set_ood(owner, {o.ood});
    const auto contract = make_contract("42", kChunkSize, owner);
    o.contract_id = *contract.id();
    const auto state = make_changed_state(o.contract_id, o.chunks, chunk_list_hash(o.chunks));
    const ObjectId state_id = *state.id();
    auto challenge = make_challenge(o.contract_id, state_id, {{0, 10, 100}, {1, 39990, 10}});
    challenge.desc.desc_content.state_ref = 1;  // the contract's current state
    challenge.desc.expired_time = kNow + kHourUs;
    o.challenge = signed_challenge(challenge);

    const auto device = owner_device(owner);
    o.peer = *device.desc.calculate_id();
    non_->put_object(std::nullopt, o.peer, *tolm_base::codec::raw::to_vec(device));
    non_->put_object(o.peer, o.peer, *tolm_base::codec::raw::to_vec(device));
    non_->put_object(o.peer, o.contract_id, *contract.to_vec());
    non_->put_object(o.peer, state_id, *state.to_vec());
    chain_->set_tolm_account("user1", R"({"addr":")" + o.peer.to_string() + R"("})");
    chain_->set_order_state("42", 1);
    contract_store::ContractStoreValue meta_value{contract, {state}};
    std::vector<uint8_t> meta(*meta_value.raw_measure());
    EXPECT_TRUE(meta_value.raw_encode(meta).ok());
    std::vector<HashValue> chunk_roots;
    for (const auto* d : {&o.x, &o.y}) {
      chunk_roots.push_back((*zel_revev::revev_chunk_cache::digest_chunk(*d, kChunkSize)->tree)->root);
    }
    o.root = *merkle::contract_merkle_root(meta, chunk_roots, kChunkSize);
    EXPECT_EQ(o.root.meta_roots.size(), 1u);
    auto row = challenge_row(42, 0);
    row.pre_merkle_root = o.root.root.to_hex_string();
    row.pre_data_block_count = o.root.data_block_count;
    chain_->set_challenge_row(row);
    return o;
  }

  // The challenge object arrives through the OnChallenge handler.
  HalvoResult<tolm_lib::RouterHandlerPostObjectResult> post(const Offer& o) {
    zel_revev::revev::OnChallengeHandler handler(revev_);
    tolm_lib::NONPostObjectInputRequest post;
    post.object.object_id = *o.challenge.id();
    post.object.object_raw = *o.challenge.to_vec();
    post.common.source.zone.device = *tolm_base::DeviceId::try_from_vec(o.peer.to_vec());
    const tolm_lib::RouterHandlerPostObjectRequest routed{post, std::nullopt};
    return run_coro([&handler, routed]() { return handler.call(routed); });
  }

  tolm_test::TestTempDir temp_;
  fs::path dir_;
  std::shared_ptr<test_util::FakeDownloader> fake_;
};

TEST_F(ContractLifeTest, FromThePostedChallengeToTheRemovalAtOrderEnd) {
  const Offer o = offer();
  const auto& x = o.x;
  const auto& y = o.y;
  const auto& chunks = o.chunks;
  const auto& contract_id = o.contract_id;
  const auto& challenge = o.challenge;
  const auto& root = o.root;

  // 1. The challenge object arrives.
  auto handled = post(o);
  ASSERT_TRUE(handled.ok()) << handled.error().to_string();
  EXPECT_EQ(info_of(contract_id).down_status, ContractStatus::Syncing);
  EXPECT_EQ(chain_->order_queries(), (std::vector<std::string>{"42"}));

  // 2. The sync loop downloads, indexes and commits the root.
  auto miner = revev_;
  one_pass([miner]() -> boost::asio::awaitable<int> {
    co_await RivoRevev::sync_chunk_data_loop(miner);
    co_return 0;
  });
  ASSERT_EQ(fake_->calls().size(), 1u);
  EXPECT_EQ(fake_->calls()[0].sources, (std::vector<ObjectId>{o.ood}));
  EXPECT_EQ(chunk_files(), chunks.size());
  for (const auto& c : chunks) EXPECT_TRUE(held(c)) << c.to_string();
  auto merkles = chain_->addmerkles();
  ASSERT_EQ(merkles.size(), 1u);
  EXPECT_EQ(merkles[0].merkle_root, root.root);
  EXPECT_EQ(merkles[0].data_block_count, root.data_block_count);
  EXPECT_EQ(info_of(contract_id).down_status, ContractStatus::Storing);
  EXPECT_EQ(available(), (std::vector<ObjectId>{contract_id}));
  EXPECT_EQ(setting("used_space"), std::to_string(kChunkSize + 40000));
  EXPECT_EQ(setting("order_count"), "1");

  // 3. The proof loop answers the stored challenge.
  one_pass([miner]() -> boost::asio::awaitable<int> {
    co_await RivoRevev::proof_chunk_data_loop(miner);
    co_return 0;
  });
  auto posts = non_->post_requests();
  ASSERT_EQ(posts.size(), 1u);
  const tolm_rivo_client::RivoService service(id_of(0x5E));
  EXPECT_EQ(posts[0].common.req_path, "/" + service.dec_id().to_string() + "/rivo/service/proof/");
  auto proof = tolm_base::codec::raw::decode<tolm_rivo_client::RivoProofObject>(posts[0].object.object_raw);
  ASSERT_TRUE(proof.ok()) << proof.error().to_string();
  std::vector<uint8_t> sampled = challenge.id()->to_vec();
  sampled.insert(sampled.end(), x.begin() + 10, x.begin() + 110);
  sampled.insert(sampled.end(), y.begin() + 39990, y.end());
  EXPECT_EQ(proof->first.desc.desc_content.proof, tolm_base::hash_data(sampled));
  EXPECT_TRUE(proof_entries().empty());

  // 4. The chain challenges leaf 3 of the first chunk over the contract
  // tree (the meta piece is leaf 0..63); both stages prove that leaf.
  auto open = *chain_->challenge_row(42);
  open.state = 3;
  open.data_id = 64 + 3;
  open.nonce = "abcde";
  chain_->set_challenge_row(open);
  auto chain = zel_;
  for (int pass = 0; pass < 2; ++pass) {
    one_pass([chain]() -> boost::asio::awaitable<int> {
      co_await zel::ZelChain::check_challenge_loop(chain);
      co_return 0;
    });
  }
  auto answers = chain_->anschallenges();
  ASSERT_EQ(answers.size(), 1u);
  std::vector<uint8_t> block(1024 + open.nonce.size());
  std::copy(x.begin() + 3 * 1024, x.begin() + 4 * 1024, block.begin());
  std::copy(open.nonce.begin(), open.nonce.end(), block.begin() + 1024);
  EXPECT_EQ(answers[0].reply_hash, tolm_base::hash_data(block));
  auto arbitrations = chain_->arbitrations();
  ASSERT_EQ(arbitrations.size(), 1u);
  EXPECT_EQ(arbitrations[0].data, std::vector<uint8_t>(x.begin() + 3 * 1024, x.begin() + 4 * 1024));
  merkle::MerkleLeafProof leaf{arbitrations[0].hashes, arbitrations[0].data};
  EXPECT_EQ(merkle::fold_leaf_proof(leaf, open.data_id), root.root);

  // 5. The order ends: a week after the intake checked it, the order check
  // asks again and removes the contract.
  chain_->set_order_state("42", 4);
  clock_->advance(std::chrono::hours(24 * 7));
  one_pass([miner]() -> boost::asio::awaitable<int> {
    co_await RivoRevev::check_orders_loop(miner);
    co_return 0;
  });
  EXPECT_TRUE(available().empty());
  for (const auto& c : chunks) {
    auto refs = with_conn([c](StoreConnection& conn) { return conn.get_chunk_ref(c); });
    ASSERT_TRUE(refs.ok());
    EXPECT_FALSE(refs->has_value());
  }
  EXPECT_EQ(setting("used_space"), "0");
  EXPECT_EQ(setting("order_count"), "0");
}

TEST_F(ContractLifeTest, AChallengeArrivingWhileTheLoopsWaitIsSyncedAndProvedAtOnce) {
  const Offer o = offer();
  // The sync and proof loops made their passes over empty lists and wait
  // for their next ones; the clock is not moved on again, so only the
  // arrival can start the sync, and only the sync the proof.
  auto miner = revev_;
  one_pass([miner]() -> boost::asio::awaitable<int> {
    co_await RivoRevev::sync_chunk_data_loop(miner);
    co_return 0;
  });
  one_pass([miner]() -> boost::asio::awaitable<int> {
    co_await RivoRevev::proof_chunk_data_loop(miner);
    co_return 0;
  });
  clock_->set_budget(1);
  ASSERT_TRUE(fake_->calls().empty());

  auto handled = post(o);
  ASSERT_TRUE(handled.ok()) << handled.error().to_string();
  ASSERT_EQ(fake_->calls().size(), 1u);
  EXPECT_EQ(chain_->addmerkles().size(), 1u);
  EXPECT_EQ(info_of(o.contract_id).down_status, ContractStatus::Storing);
  EXPECT_FALSE(revev_->is_syncing(o.contract_id));
  EXPECT_EQ(non_->post_requests().size(), 1u);
  EXPECT_TRUE(proof_entries().empty());
  EXPECT_EQ(clock_->waits().size(), 2u);
}

// The owner's device went away after its challenge: the sync failed and
// waits out its back-off, the loop's passes leave it be. The owner, back,
// posts the challenge again: its sync starts at once and the proof follows.
TEST_F(ContractLifeTest, AChallengePostedAgainDuringTheSyncsBackOffStartsItAtOnce) {
  const Offer o = offer();
  auto miner = revev_;
  auto sync_pass = [miner]() -> boost::asio::awaitable<int> {
    co_await RivoRevev::sync_chunk_data_loop(miner);
    co_return 0;
  };
  one_pass(sync_pass);
  one_pass([miner]() -> boost::asio::awaitable<int> {
    co_await RivoRevev::proof_chunk_data_loop(miner);
    co_return 0;
  });
  clock_->set_budget(1);
  fake_->fail_next(HalvoError(tolm_base::HalvoErrorCode::ConnectFailed, "owner gone"));
  ASSERT_TRUE(post(o).ok());
  ASSERT_EQ(fake_->calls().size(), 1u);
  one_pass(sync_pass);
  EXPECT_EQ(fake_->calls().size(), 1u);
  EXPECT_EQ(info_of(o.contract_id).down_status, ContractStatus::Syncing);

  // The clock stands: only the re-post can start the sync before the
  // back-off has run.
  clock_->set_budget(1);
  auto again = post(o);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(fake_->calls().size(), 2u);
  EXPECT_EQ(info_of(o.contract_id).down_status, ContractStatus::Storing);
  EXPECT_EQ(non_->post_requests().size(), 1u);
  EXPECT_TRUE(proof_entries().empty());
}

}  // namespace
}  // namespace zel_rivo_revev::revev_challenge
