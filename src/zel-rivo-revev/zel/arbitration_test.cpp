// The two stages of a chain challenge answer over indexed chunks: three
// passes give anschallenge, arbitration, then nothing; the arbitration's
// leaf and path fold back to the contract's committed root.
#include <gtest/gtest.h>

#include "fake_downloader_test_util.h"
#include "miner_world_test_util.h"
#include "zel_rivo_revev/merkle/contract_merkle_root.h"
#include "zel_rivo_revev/merkle/merkle_tree_reader.h"

namespace zel_rivo_revev::zel {
namespace {

using namespace zel_rivo_revev::test;
using zel_rivo_testing::challenge_row;
constexpr uint32_t kChunkSize = 65536;

class ArbitrationTest : public MinerWorld {
 protected:
  void SetUp() override {
    MinerWorld::SetUp();
    if (IsSkipped()) return;
    auto cache = std::make_shared<zel_revev::revev_chunk_cache::RevevChunkCache>(local_, store_);
    x_ = pattern(kChunkSize, 5);
    y_ = pattern(40000, 6);
    chunks_ = {real_chunk_id(x_), real_chunk_id(y_)};
    std::vector<uint8_t> params{0, 1, 0, 0};  // 65536, big-endian
    for (auto* d : {&x_, &y_}) {
      tolm_chunk_lib::MemChunk chunk(*d);
      auto id = real_chunk_id(*d);
      auto r = run_coro([cache, id, &chunk, params]() { return cache->index_chunk(id, chunk, params); });
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
    auto contract = make_contract("42", kChunkSize, id_of(0x33));
    contract_store::ContractStoreValue v{contract, {make_changed_state(*contract.id(), chunks_, chunk_list_hash(chunks_))}};
    auto meta = [&v]() -> tolm_base::HalvoResult<std::vector<uint8_t>> {
      HALVO_TRY(size_t n, v.raw_measure());
      std::vector<uint8_t> out(n);
      HALVO_CHECK(v.raw_encode(out));
      return out;
    }();
    ASSERT_TRUE(meta.ok());
    std::vector<HashValue> roots;
    for (auto* d : {&x_, &y_}) {
      auto dg = zel_revev::revev_chunk_cache::digest_chunk(*d, kChunkSize);
      ASSERT_TRUE(dg.ok());
      roots.push_back((*dg->tree)->root);
    }
    auto root = merkle::contract_merkle_root(*meta, roots, kChunkSize);
    ASSERT_TRUE(root.ok());
    root_ = *root;
    contract_ = store_contract(contract, chunks_, root_.meta_roots);
  }
  std::vector<uint8_t> x_, y_;
  std::vector<ChunkId> chunks_;
  merkle::ContractMerkleRoot root_;
  ObjectId contract_;
};

TEST_F(ArbitrationTest, ThreePassesAnswerThenArbitrateThenRest) {
  ASSERT_EQ(root_.meta_roots.size(), 1u);
  auto row = challenge_row(42, 3);
  row.data_id = 64 + 3;  // over the whole tree: leaf 3 of the first chunk
  row.nonce = "abcde";
  chain_->set_challenge_row(row);
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(check_challenge().ok()) << pass;
  ASSERT_EQ(chain_->actions().size(), 2u);
  EXPECT_EQ(chain_->actions()[0].name, "anschallenge");
  EXPECT_EQ(chain_->actions()[1].name, "arbitration");

  // The first answer counts data_id from the first chunk byte: block 67 is
  // leaf 3 of the second chunk.
  std::vector<uint8_t> block(y_.begin() + 3 * 1024, y_.begin() + 4 * 1024);
  block.insert(block.end(), row.nonce.begin(), row.nonce.end());
  EXPECT_EQ(chain_->anschallenges()[0].reply_hash, tolm_base::hash_data(block));

  // The arbitration counts it over the contract tree, meta leaves first.
  auto arb = chain_->arbitrations();
  ASSERT_EQ(arb.size(), 1u);
  EXPECT_EQ(arb[0].order_id, 42u);
  EXPECT_EQ(arb[0].data, std::vector<uint8_t>(x_.begin() + 3 * 1024, x_.begin() + 4 * 1024));
  merkle::MerkleLeafProof proof{arb[0].hashes, arb[0].data};
  EXPECT_EQ(merkle::fold_leaf_proof(proof, row.data_id), root_.root);
  EXPECT_EQ(zel_->answered_for_test("42"), ZelChain::Answered::Arbitration);
}

TEST_F(ArbitrationTest, ALostArbitrationTheChainTookCountsAsDone) {
  auto row = challenge_row(42, 3);
  row.data_id = 64;
  chain_->set_challenge_row(row);
  ASSERT_TRUE(check_challenge().ok());
  // The chain closes the challenge on the arbitration request, and the
  // answer to it is lost.
  chain_->set_effect("arbitration", [](zel_rivo_base::zel::ZELChallengeInfo& r, const zel_rivo_testing::PushedAction&) {
    r.state = 5;
  });
  chain_->queue_push_mode(zel_rivo_testing::PushMode::ApplyThenDrop);
  ASSERT_TRUE(check_challenge().ok());
  EXPECT_EQ(chain_->arbitrations().size(), 1u);
}

TEST_F(ArbitrationTest, AMetaLeafCannotBeArbitratedAndStaysAnswered) {
  // Leaf 3 of the contract tree lies in the meta piece, which has no stored
  // chunk to read or chunk tree to descend: the second stage fails for this
  // contract in every pass and pushes nothing.
  auto row = challenge_row(42, 3);
  row.data_id = 3;
  chain_->set_challenge_row(row);
  ASSERT_TRUE(check_challenge().ok());
  for (int pass = 0; pass < 2; ++pass) EXPECT_FALSE(check_challenge().ok()) << pass;
  EXPECT_EQ(chain_->anschallenges().size(), 1u);
  EXPECT_TRUE(chain_->arbitrations().empty());
  EXPECT_EQ(zel_->answered_for_test("42"), ZelChain::Answered::Answer);
}

}  // namespace
}  // namespace zel_rivo_revev::zel
