// A stored chunk whose bytes change on disk after it was indexed: the answer
// that reads it finds it before anything is sent, the chunk is marked
// damaged, neither the chain nor the service is answered over it, the sync's
// pass fetches it again from the owner and indexes it anew, and then both
// answers go out right. Against the real MariaDB, the checking loopback
// chain, chunk data in memory and a downloader that stores through the
// chunk indexer.
#include <gtest/gtest.h>

#include "miner_world_test_util.h"
#include "tolm_base/log/log.h"
#include "zel_rivo_revev/merkle/leaf_check.h"
#include "zel_rivo_revev/zel/challenge_answer.h"

namespace zel_rivo_revev::revev_challenge {
namespace {

using namespace zel_rivo_revev::test;
using zel_rivo_testing::challenge_row;
constexpr uint32_t kDamageChunkSize = 65536;

class DamagedChunkTest : public MinerWorld {
 protected:
  void SetUp() override {
    MinerWorld::SetUp();
    if (IsSkipped()) return;
    fake_ = use_fake_downloader();
    // Two full chunks: each is one stored block (a 64 KiB chunk keeps its
    // root alone), so a byte changed in one is outside every leaf of the
    // other.
    a_ = pattern(kDamageChunkSize, 1);
    b_ = pattern(kDamageChunkSize, 2);
    chunks_ = {index_chunk(a_, kDamageChunkSize), index_chunk(b_, kDamageChunkSize)};
    fake_->offer(chunks_[0], a_);
    fake_->offer(chunks_[1], b_);
    util_->set_ood(owner_, {id_of(0x44, 1)});
    contract_ = store_contract(make_contract("42", kDamageChunkSize, owner_), chunks_);
    state_id_ = *make_changed_state(contract_, chunks_, chunk_list_hash(chunks_)).id();
  }

  // The chain's open challenge on leaf `leaf` (no meta pieces: leaf 64 is
  // the second chunk's first), a new one on every call.
  void open_leaf(uint64_t leaf) {
    auto row = challenge_row(42, 3);
    row.data_id = leaf;
    row.challenge_times = ++challenges_;
    row.nonce = "n" + std::to_string(challenges_);
    chain_->set_challenge_row(row);
    last_nonce_ = row.nonce;
  }
  HashValue right_reply(uint64_t leaf) const {
    const auto& data = leaf < 64 ? a_ : b_;
    const size_t off = static_cast<size_t>(leaf % 64) * 1024;
    std::vector<uint8_t> block(data.begin() + static_cast<ptrdiff_t>(off),
                               data.begin() + static_cast<ptrdiff_t>(off + 1024));
    return zel::reply_hash(block, last_nonce_);
  }
  // A pending service challenge sampling chunk `chunk` at `offset`.
  void pend_proof(uint16_t chunk, uint64_t offset) {
    auto ch = make_challenge(contract_, state_id_, {{chunk, offset, 64}}, ++challenges_);
    ch.desc.desc_content.state_ref = 1;
    ch.desc.expired_time = kNow + 1;
    auto id = contract_;
    auto r = with_conn([id, ch](StoreConnection& c) -> zel_revev::db_helper::Task<void> {
      HALVO_CO_CHECK(co_await c.set_challenge(id, ch));
      std::vector<ObjectId> ids{id};
      co_return co_await c.add_proof_contract(ids);
    });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  tolm_base::HalvoResult<void> prove() {
    auto r = revev_;
    auto id = contract_;
    return run_coro([r, id]() { return r->resp_contract_proof(id); });
  }
  // One pass of the sync loop, and the tasks it started.
  void sync_pass() {
    clock_->set_budget(0);
    auto r = revev_;
    run_coro([r]() -> boost::asio::awaitable<int> {
      co_await RivoRevev::sync_chunk_data_loop(r);
      co_return 0;
    });
  }
  std::vector<uint8_t> held(const ChunkId& id) {
    auto local = local_;
    auto got = run_coro([local, id]() { return local->read_chunk_range(id, 0, id.len()); });
    return got.ok() ? *got : std::vector<uint8_t>{};
  }

  std::shared_ptr<test_util::FakeDownloader> fake_;
  ObjectId owner_ = id_of(0x33);
  std::vector<uint8_t> a_, b_;
  std::vector<ChunkId> chunks_;
  ObjectId contract_, state_id_;
  uint64_t challenges_ = 0;
  std::string last_nonce_;
};

TEST_F(DamagedChunkTest, ADamagedChunkIsNotProvedIsFetchedAgainAndThenProved) {
  struct Case {
    const char* name;
    bool gone;  // the file removed, or one byte changed
  } cases[] = {{"one byte changed", false}, {"the chunk gone", true}};
  uint64_t answers = 0;
  size_t fetches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.gone) {
      ASSERT_TRUE(run_coro([l = local_, id = chunks_[0]]() { return l->remove_chunk(id); }).ok());
    } else {
      auto spoilt = a_;
      spoilt[3 * 1024 + 17] ^= 0x01;
      local_->put(chunks_[0], spoilt);
    }

    // The chain's challenge on a leaf of the damaged chunk: found before any
    // push, the chunk marked for the contract.
    open_leaf(3);
    tolm_base::log::ScopedCapture capture;
    auto r = check_challenge();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(chain_->anschallenges().size(), answers);
    EXPECT_TRUE(chain_->refusals().empty());
    ASSERT_TRUE(local_->damaged().contains(chunks_[0]));
    auto marks = local_->damaged().list();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].contract, contract_);
    EXPECT_EQ(marks[0].chunk_size, kDamageChunkSize);
    EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, merkle::kChunkReaderTarget, "marked damaged"));

    // The service's challenge on it: no proof, the entry kept.
    const size_t posts = non_->post_requests().size();
    pend_proof(0, 100);
    ASSERT_FALSE(prove().ok());
    EXPECT_EQ(non_->post_requests().size(), posts);
    EXPECT_EQ(proof_entries().size(), 1u);

    // The sync's pass fetches it again from the owner's device.
    sync_pass();
    ASSERT_EQ(fake_->calls().size(), ++fetches);
    const auto call = fake_->calls().back();
    EXPECT_EQ(call.chunks, std::vector<ChunkId>{chunks_[0]});
    EXPECT_EQ(call.sources, std::vector<ObjectId>{id_of(0x44, 1)});
    EXPECT_EQ(call.chunk_size, kDamageChunkSize);
    EXPECT_EQ(call.contract_id, contract_);
    EXPECT_FALSE(local_->damaged().contains(chunks_[0]));
    EXPECT_TRUE(held(chunks_[0]) == a_);

    // Both answers go out now, and the chain takes the right one.
    ASSERT_TRUE(check_challenge().ok());
    ASSERT_EQ(chain_->anschallenges().size(), ++answers);
    EXPECT_EQ(chain_->anschallenges().back().reply_hash, right_reply(3));
    ASSERT_TRUE(prove().ok());
    EXPECT_EQ(non_->post_requests().size(), posts + 1);
    EXPECT_TRUE(proof_entries().empty());
  }
}

// A byte changed outside every block an answer reads goes unnoticed until
// a challenge reaches it; the answers before that are right ones.
TEST_F(DamagedChunkTest, DamageIsFoundWhenAChallengeReachesIt) {
  auto spoilt = a_;
  spoilt[40000] ^= 0x80;
  local_->put(chunks_[0], spoilt);
  open_leaf(64 + 5);
  ASSERT_TRUE(check_challenge().ok());
  ASSERT_EQ(chain_->anschallenges().size(), 1u);
  EXPECT_EQ(chain_->anschallenges()[0].reply_hash, right_reply(64 + 5));
  pend_proof(1, 1000);
  ASSERT_TRUE(prove().ok());
  EXPECT_EQ(non_->post_requests().size(), 1u);
  EXPECT_FALSE(local_->damaged().contains(chunks_[0]));

  // A challenge on the damaged chunk, far from the changed byte's leaf:
  // its block is the whole chunk, so it is found.
  open_leaf(60);
  ASSERT_FALSE(check_challenge().ok());
  EXPECT_EQ(chain_->anschallenges().size(), 1u);
  EXPECT_TRUE(local_->damaged().contains(chunks_[0]));
  EXPECT_FALSE(local_->damaged().contains(chunks_[1]));
  EXPECT_TRUE(chain_->refusals().empty());
}

// The chain refusing an answer has the leaf read and checked again: bytes
// that changed after the answer's own read are found then, and only then.
TEST_F(DamagedChunkTest, ARefusedAnswerChecksItsLeafAgain) {
  struct Case {
    const char* name;
    bool changes;  // one byte of the block changes after the answer's read
  } cases[] = {{"the bytes kept", false}, {"a byte changed after the read", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.changes) {
      auto spoilt = a_;
      spoilt[3 * 1024 + 5] ^= 0x04;
      local_->put_after_reads(chunks_[0], 1, spoilt);
    }
    open_leaf(3);
    chain_->queue_push_mode(zel_rivo_testing::PushMode::Refuse);
    ASSERT_FALSE(check_challenge().ok());
    EXPECT_EQ(local_->damaged().contains(chunks_[0]), c.changes);
    EXPECT_FALSE(local_->damaged().contains(chunks_[1]));
  }
}

// A fetch that fails leaves the mark and waits as a failed sync does before
// it is tried again.
TEST_F(DamagedChunkTest, AFailedFetchKeepsTheMarkAndBacksOff) {
  auto spoilt = a_;
  spoilt[10] ^= 0x01;
  local_->put(chunks_[0], spoilt);
  open_leaf(0);
  ASSERT_FALSE(check_challenge().ok());
  ASSERT_TRUE(local_->damaged().contains(chunks_[0]));
  fake_->fail_next(tolm_base::HalvoError(tolm_base::HalvoErrorCode::ConnectFailed, "owner away"));
  sync_pass();
  EXPECT_EQ(fake_->calls().size(), 1u);
  EXPECT_TRUE(local_->damaged().contains(chunks_[0]));
  sync_pass();  // within the back-off: not tried
  EXPECT_EQ(fake_->calls().size(), 1u);
  clock_->advance(std::chrono::seconds(RivoRevev::kSyncInterval));
  sync_pass();
  EXPECT_EQ(fake_->calls().size(), 2u);
  EXPECT_FALSE(local_->damaged().contains(chunks_[0]));
}

}  // namespace
}  // namespace zel_rivo_revev::revev_challenge
