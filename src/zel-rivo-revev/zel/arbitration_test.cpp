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
    prepare(kChunkSize, "42");
  }
  // Two chunks of the contract of `order` (a full one and one of 40,000
  // bytes) indexed at `size`, the contract stored with its meta root.
  void prepare(uint32_t size, const std::string& order) {
    size_ = size;
    auto cache = std::make_shared<zel_revev::revev_chunk_cache::RevevChunkCache>(local_, store_);
    x_ = pattern(size, 5);
    y_ = pattern(40000, 6);
    chunks_ = {real_chunk_id(x_), real_chunk_id(y_)};
    std::vector<uint8_t> params{static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    for (auto* d : {&x_, &y_}) {
      tolm_chunk_lib::MemChunk chunk(*d);
      auto id = real_chunk_id(*d);
      auto r = run_coro([cache, id, &chunk, params]() { return cache->index_chunk(id, chunk, params); });
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
    auto contract = make_contract(order, size, id_of(0x33));
    contract_store::ContractStoreValue v{contract, {make_changed_state(*contract.id(), chunks_, chunk_list_hash(chunks_))}};
    auto meta = [&v]() -> tolm_base::HalvoResult<std::vector<uint8_t>> {
      HALVO_TRY(size_t n, v.raw_measure());
      std::vector<uint8_t> out(n);
      HALVO_CHECK(v.raw_encode(out));
      return out;
    }();
    ASSERT_TRUE(meta.ok());
    meta_ = *meta;
    std::vector<HashValue> roots;
    for (auto* d : {&x_, &y_}) {
      auto dg = zel_revev::revev_chunk_cache::digest_chunk(*d, size);
      ASSERT_TRUE(dg.ok());
      roots.push_back((*dg->tree)->root);
    }
    auto root = merkle::contract_merkle_root(*meta, roots, size);
    ASSERT_TRUE(root.ok());
    root_ = *root;
    contract_ = store_contract(contract, chunks_, root_.meta_roots);
  }
  uint32_t size_ = kChunkSize;
  std::vector<uint8_t> x_, y_, meta_;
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
  EXPECT_EQ(zel_->answered_for_test("42"), ZelChain::Answered::Arbitration);
}

// Both stages prove the same leaf of the whole contract tree, whose leaves
// begin with the meta piece (leaves 0..63), then the two chunk slots.
TEST_F(ArbitrationTest, BothStagesProveTheSameLeafInEveryPart) {
  ASSERT_LT(meta_.size(), kChunkSize);
  std::vector<uint8_t> meta_slot = meta_;
  meta_slot.resize(kChunkSize, 0);
  std::vector<uint8_t> y_slot = y_;
  y_slot.resize(kChunkSize, 0);
  struct Case {
    uint64_t data_id;
    const std::vector<uint8_t>* slot;
  };
  const Case cases[] = {
      {0, &meta_slot}, {5, &meta_slot}, {63, &meta_slot},  // the meta piece, its zero tail included
      {64, &x_},       {64 + 3, &x_},   {127, &x_},        // the full first chunk
      {128, &y_slot},  {128 + 39, &y_slot}, {191, &y_slot},  // the short chunk: data, its end, the zeros
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_id);
    // A new nonce makes it a new challenge on the order.
    const size_t answered = chain_->anschallenges().size();
    const size_t arbitrated = chain_->arbitrations().size();
    auto row = challenge_row(42, 3);
    row.data_id = c.data_id;
    row.nonce = "n" + std::to_string(c.data_id);
    chain_->set_challenge_row(row);
    ASSERT_TRUE(check_challenge().ok());
    ASSERT_TRUE(check_challenge().ok());
    const uint64_t off = (c.data_id % 64) * 1024;
    std::vector<uint8_t> leaf(c.slot->begin() + static_cast<ptrdiff_t>(off),
                              c.slot->begin() + static_cast<ptrdiff_t>(off + 1024));
    ASSERT_EQ(chain_->anschallenges().size(), answered + 1);
    EXPECT_EQ(chain_->anschallenges().back().reply_hash, reply_hash(leaf, row.nonce));
    auto arb = chain_->arbitrations();
    ASSERT_EQ(arb.size(), arbitrated + 1);
    EXPECT_EQ(arb.back().data, leaf);
    merkle::MerkleLeafProof proof{arb.back().hashes, arb.back().data};
    EXPECT_EQ(merkle::fold_leaf_proof(proof, c.data_id), root_.root);
  }
}

TEST_F(ArbitrationTest, ALeafOutsideTheTreeIsRefusedAndNothingIsPushed) {
  // Three leaves of 64 data leaves each: 192 is the first one past the tree.
  for (uint64_t id : {uint64_t{192}, uint64_t{1} << 40, UINT64_MAX}) {
    SCOPED_TRACE(id);
    auto row = challenge_row(42, 3);
    row.data_id = id;
    chain_->set_challenge_row(row);
    auto r = check_challenge();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::InvalidParam) << r.error().to_string();
    EXPECT_EQ(chain_->push_requests(), 0u);
    EXPECT_EQ(zel_->answered_for_test("42"), ZelChain::Answered::None);
  }
}

TEST_F(ArbitrationTest, ABlockThatNoLongerGivesTheStoredNodeIsNotArbitrated) {
  auto row = challenge_row(42, 3);
  row.data_id = 64 + 3;
  chain_->set_challenge_row(row);
  ASSERT_TRUE(check_challenge().ok());
  ASSERT_EQ(chain_->anschallenges().size(), 1u);
  // One byte of the stored chunk changes on disk before the second stage.
  auto spoilt = x_;
  spoilt[3 * 1024 + 17] ^= 0x01;
  local_->put(chunks_[0], spoilt);
  auto r = check_challenge();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::InvalidData) << r.error().to_string();
  EXPECT_TRUE(chain_->arbitrations().empty());
  EXPECT_EQ(zel_->answered_for_test("42"), ZelChain::Answered::Answer);
  // Found by the check before the path is built: the chunk is marked.
  EXPECT_TRUE(local_->damaged().contains(chunks_[0]));
  EXPECT_FALSE(local_->damaged().contains(chunks_[1]));
}

// With larger chunks the stored chunk trees begin above the leaves' block
// and below the chunk roots, so a proof climbs through the chunk's (or the
// meta piece's rebuilt) tree between them: both stages still agree.
TEST_F(ArbitrationTest, LargerChunksProveMetaAndChunkLeavesThroughTheirTrees) {
  chain_->remove_challenge_rows(42);  // the first contract has nothing open
  prepare(256 * 1024, "43");
  std::vector<uint8_t> meta_slot = meta_;
  meta_slot.resize(size_, 0);
  for (uint64_t leaf : {uint64_t{3}, uint64_t{200}, uint64_t{256 + 130}, uint64_t{512 + 20}}) {
    SCOPED_TRACE(leaf);
    auto row = challenge_row(43, 3);
    row.data_id = leaf;
    row.nonce = "n" + std::to_string(leaf);
    chain_->set_challenge_row(row);
    const size_t answered = chain_->anschallenges().size();
    const size_t arbitrated = chain_->arbitrations().size();
    ASSERT_TRUE(check_challenge().ok());
    ASSERT_TRUE(check_challenge().ok());
    const std::vector<uint8_t>* slot = leaf < 256 ? &meta_slot : leaf < 512 ? &x_ : &y_;
    std::vector<uint8_t> padded = *slot;
    padded.resize(size_, 0);
    const uint64_t off = (leaf % 256) * 1024;
    std::vector<uint8_t> bytes(padded.begin() + static_cast<ptrdiff_t>(off),
                               padded.begin() + static_cast<ptrdiff_t>(off + 1024));
    ASSERT_EQ(chain_->anschallenges().size(), answered + 1);
    EXPECT_EQ(chain_->anschallenges().back().reply_hash, reply_hash(bytes, row.nonce));
    auto arb = chain_->arbitrations();
    ASSERT_EQ(arb.size(), arbitrated + 1);
    EXPECT_EQ(arb.back().data, bytes);
    merkle::MerkleLeafProof proof{arb.back().hashes, arb.back().data};
    EXPECT_EQ(merkle::fold_leaf_proof(proof, leaf), root_.root);
  }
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

// Against a chain that checks every answer with the owner's data: right
// answers on a meta and a chunk leaf, in both stages, are accepted and close
// the challenge; after one stored byte flips, nothing is answered on its
// leaf (the chunk is marked damaged) and the challenge stays open.
TEST_F(ArbitrationTest, TheCheckingChainAcceptsRightAnswersAndRefusesAFlippedByte) {
  zel_rivo_testing::CommittedData data;
  data.chunk_size = kChunkSize;
  data.meta_pieces = 1;
  for (const auto* part : {&meta_, &x_, &y_}) {
    data.tree.insert(data.tree.end(), part->begin(), part->end());
    data.tree.resize((data.tree.size() + kChunkSize - 1) / kChunkSize * kChunkSize, 0);
  }
  auto open = [this](uint64_t leaf, uint64_t times) {
    auto row = challenge_row(42, 3);
    row.data_id = leaf;
    row.challenge_times = times;
    row.nonce = "n" + std::to_string(times);
    row.merkle_root = root_.root.to_hex_string();
    chain_->set_challenge_row(row);
  };
  uint64_t times = 0;
  for (bool arbitrate : {false, true}) {
    chain_->set_committed_data(42, data, !arbitrate);
    for (uint64_t leaf : {uint64_t{7}, uint64_t{64 + 9}}) {
      SCOPED_TRACE(leaf);
      open(leaf, ++times);
      ASSERT_TRUE(check_challenge().ok());
      if (arbitrate) {
        EXPECT_EQ(chain_->challenge_row(42)->state, 3u);
        ASSERT_TRUE(check_challenge().ok());
      }
      EXPECT_EQ(chain_->challenge_row(42)->state, 1u);
    }
  }
  EXPECT_TRUE(chain_->refusals().empty());
  EXPECT_EQ(chain_->verdicts().size(), 6u);

  auto spoilt = x_;
  spoilt[9 * 1024 + 100] ^= 0x80;
  local_->put(chunks_[0], spoilt);
  chain_->set_committed_data(42, data);
  open(64 + 9, ++times);
  EXPECT_FALSE(check_challenge().ok());
  // Found before the push: the chain is sent no wrong answer to refuse.
  EXPECT_TRUE(chain_->refusals().empty());
  EXPECT_TRUE(local_->damaged().contains(chunks_[0]));
  EXPECT_EQ(chain_->challenge_row(42)->state, 3u);
  EXPECT_EQ(chain_->anschallenges().size(), 4u);
}

}  // namespace
}  // namespace zel_rivo_revev::zel
