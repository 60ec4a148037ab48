// Chain challenge answering and the merkle root commit against the loopback
// chain, the real MariaDB and chunk data in memory.
#include <gtest/gtest.h>

#include "miner_world_test_util.h"
#include "tolm_base/log/log.h"

namespace zel_rivo_revev::zel {
namespace {

using tolm_base::HalvoErrorCode;
using zel_rivo_testing::challenge_row;
using zel_rivo_testing::PushMode;
using namespace zel_rivo_revev::test;

// With leaves of 1024 bytes a chunk takes 64 leaves, so leaf 64 is the first one of the second
// chunk.
constexpr uint32_t kAnswerChunkSize = 65536;

// One contract on order 42 with a full chunk and a short one of 1000 bytes, so that an answer on
// the second chunk also covers the zero padding.
class ZelChallengeTest : public MinerWorld {
 protected:
  void SetUp() override {
    MinerWorld::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here
    // before the world is used.
    if (IsSkipped()) return;
    a_ = pattern(kAnswerChunkSize, 1);
    b_ = pattern(1000, 2);
    chunks_ = {index_chunk(a_, kAnswerChunkSize), index_chunk(b_, kAnswerChunkSize)};
    // The order id is text in the contract and a number in the chain row; both must say 42 for the
    // check to find the row.
    contract_ = store_contract(make_contract("42", kAnswerChunkSize, id_of(0x33)), chunks_);
  }

  // The open challenge on leaf 64 (the second chunk's first) of order 42.
  zel_rivo_base::zel::ZELChallengeInfo open_row(uint64_t times = 1, std::string nonce = "hello") {
    // State 3 is the only one check_contract answers; any other drops what is remembered of the
    // order.
    auto row = challenge_row(42, 3);
    row.data_id = 64;
    row.challenge_times = times;
    row.nonce = std::move(nonce);
    return row;
  }
  // Worked out apart from the code under test: the 1000 bytes of b_ get 24 zeros to fill the leaf,
  // then the nonce's bytes follow, and the whole is hashed.
  HashValue expected_reply(const std::string& nonce) {
    std::vector<uint8_t> bytes = b_;
    bytes.resize(1024, 0);
    bytes.insert(bytes.end(), nonce.begin(), nonce.end());
    return tolm_base::hash_data(bytes);
  }

  std::vector<uint8_t> a_, b_;
  std::vector<ChunkId> chunks_;
  ObjectId contract_;
};

TEST_F(ZelChallengeTest, FirstPassAnswersWithTheReplyHashOnce) {
  chain_->set_challenge_row(open_row());
  auto r = check_challenge();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto answers = chain_->anschallenges();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].order_id, 42u);
  EXPECT_EQ(answers[0].revev, "revev1");
  EXPECT_EQ(answers[0].reply_hash, expected_reply("hello"));
  // The entry is kept under the row's order id in decimal, and is set only once the chain has the
  // answer.
  EXPECT_EQ(zel_->answered_for_test("42"), ZelChain::Answered::Answer);
}

// Only the first row is looked at, so an open challenge behind a consistent row stays unanswered.
// None of these rows is an error either: check_contract returns false and the pass succeeds with
// no work done.
TEST_F(ZelChallengeTest, RowsThatAskNothingCostNoPush) {
  struct Case {
    const char* name;
    std::vector<zel_rivo_base::zel::ZELChallengeInfo> rows;
  } cases[] = {
      {"no row", {}},
      {"consistent", {challenge_row(42, 1)}},
      {"open second row behind another state", {challenge_row(42, 1), open_row()}},
      {"unknown state", {challenge_row(42, 7)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain_->set_challenge_rows(42, c.rows);
    auto r = check_challenge();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(chain_->actions().empty());
  }
}

// The second row no longer matches the remembered challenge key, so the entry is set aside and
// first_answer runs again. Were the key ignored, the second pass would go to arbitrate.
TEST_F(ZelChallengeTest, ANewChallengeOnTheOrderIsAnsweredNotEscalated) {
  chain_->set_challenge_row(open_row(1, "n1"));
  ASSERT_TRUE(check_challenge().ok());
  chain_->set_challenge_row(open_row(2, "n2"));
  ASSERT_TRUE(check_challenge().ok());
  auto answers = chain_->anschallenges();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].reply_hash, expected_reply("n2"));
  EXPECT_TRUE(chain_->arbitrations().empty());
}

TEST_F(ZelChallengeTest, ARowLeavingTheChallengeClearsTheMemory) {
  chain_->set_challenge_row(open_row());
  ASSERT_TRUE(check_challenge().ok());
  // This pass pushes nothing but must erase the entry. The row set after it is identical to the
  // first, so with the entry still there its key would match and the third pass would arbitrate
  // instead of answering.
  chain_->set_challenge_row(challenge_row(42, 1));
  ASSERT_TRUE(check_challenge().ok());
  EXPECT_EQ(zel_->answered_for_test("42"), ZelChain::Answered::None);
  chain_->set_challenge_row(open_row());
  ASSERT_TRUE(check_challenge().ok());
  EXPECT_EQ(chain_->anschallenges().size(), 2u);
  EXPECT_TRUE(chain_->arbitrations().empty());
}

// The chain takes the push but the reply is lost, and the client's repeat is refused as a
// duplicate. first_answer then reads the row again, finds its own reply hash there and counts the
// answer as given.
TEST_F(ZelChallengeTest, ALostAnswerTheChainHoldsCountsAsDone) {
  chain_->set_challenge_row(open_row());
  chain_->queue_push_mode(PushMode::ApplyThenDrop);
  tolm_base::log::ScopedCapture capture;
  auto r = check_challenge();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(chain_->push_requests(), 2u);  // the lost one and its duplicate
  EXPECT_EQ(chain_->anschallenges().size(), 1u);
  EXPECT_EQ(zel_->answered_for_test("42"), ZelChain::Answered::Answer);
  EXPECT_FALSE(capture->contains(tolm_base::log::LogLevel::Error, kZelTarget, "check challenge err"));
}

// After a refusal the reread row does not hold the reply hash, so no entry is set. That is what
// makes the next pass answer again; an entry left behind would send it to arbitration.
TEST_F(ZelChallengeTest, ARefusedAnswerIsTriedAgainAsAnAnswer) {
  chain_->set_challenge_row(open_row());
  chain_->queue_push_mode(PushMode::Refuse);
  auto first = check_challenge();
  ASSERT_FALSE(first.ok());  // the only contract failed
  EXPECT_EQ(zel_->answered_for_test("42"), ZelChain::Answered::None);
  ASSERT_TRUE(check_challenge().ok());
  EXPECT_EQ(chain_->anschallenges().size(), 1u);
  EXPECT_TRUE(chain_->arbitrations().empty());
}

TEST_F(ZelChallengeTest, AFailingContractSkipsOnlyItself) {
  // Listed first: a contract whose chunk is not stored, and one without a
  // contract record at all.
  auto missing = pattern(1024, 9);
  // real_chunk_id gives a valid id while the bytes stay out of the store, so order 7 fails when
  // its leaf is read.
  auto broken = store_contract(make_contract("7", 1024, id_of(0x33), 2), {real_chunk_id(missing)});
  (void)broken;
  // Listed as available but without a contract record: check_contract returns false for it, which
  // is neither an error nor work done.
  auto unreadable = id_of(0x71);
  auto add = with_conn([unreadable](StoreConnection& c) {
    std::vector<ObjectId> ids{unreadable};
    return c.add_available_contract(ids);
  });
  ASSERT_TRUE(add.ok());
  auto r7 = challenge_row(7, 3);
  chain_->set_challenge_row(r7);
  chain_->set_challenge_row(open_row());
  tolm_base::log::ScopedCapture capture;
  auto r = check_challenge();
  // Order 7 failed, yet the pass is good because order 42 worked; a pass fails only when there was
  // an error and no contract worked.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(chain_->anschallenges().size(), 1u);
  EXPECT_EQ(chain_->anschallenges()[0].order_id, 42u);
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kZelTarget, "check challenge err"));
}

// Each failed pass doubles the last wait up to 21600 seconds, and a good pass returns to the
// interval. From 1800 that is 3600, 7200, 14400, then 21600 in place of 28800. An interval of
// 30000 is itself above the cap, so its failures wait less than the interval.
TEST_F(ZelChallengeTest, TheLoopBacksOffFromItsIntervalAndResets) {
  struct Case {
    uint64_t interval;
    // Counted from zero: 2 lets 3600, 7200 and 14400 pass before reads recover, and 99 is never
    // reached.
    size_t recover_at;  // the sleep after which reads work again
    std::vector<uint64_t> waits;
  } cases[] = {
      {1800, 99, {3600, 7200, 14400, 21600, 21600, 21600}},
      {30000, 99, {21600, 21600, 21600}},
      {1800, 2, {3600, 7200, 14400, 1800, 1800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    chain_->set_challenge_row(open_row());
    // The last argument is the index of the final expected sleep. The loop looks at stopped only
    // after sleeping, so that sleep is still recorded before it ends.
    clock_ = std::make_shared<ManualRevevClock>(kNow, c.waits.size() - 1);
    build(c.interval);
    chain_->fail_challenge_reads(true);
    auto chain = chain_.get();
    size_t recover = c.recover_at;
    clock_->set_on_sleep([chain, recover](size_t i) {
      if (i != recover) return;
      chain->fail_challenge_reads(false);
      chain->set_challenge_row(challenge_row(42, 1));  // nothing more to do
    });
    auto z = zel_;
    run_coro([z]() -> boost::asio::awaitable<int> {
      co_await ZelChain::check_challenge_loop(z);
      co_return 0;
    });
    EXPECT_EQ(clock_->waits(), c.waits);
  }
}

// --- the merkle root commit -------------------------------------------------

class AddMerkleTest : public MinerWorld {
 protected:
  void SetUp() override {
    MinerWorld::SetUp();
    if (IsSkipped()) return;
    // No chunks are needed: add_contract_merkle takes only the order id from the contract and is
    // given the root and the count by its caller.
    contract_ = store_contract(make_contract("42", 1024, id_of(0x33)), {});
    root_ = hash_of(0xAB);
  }
  tolm_base::HalvoResult<void> commit(uint64_t count) {
    // Copied to locals so that the coroutine's lambda captures values and not the fixture.
    auto z = zel_;
    auto id = contract_;
    auto root = root_;
    return run_coro([z, id, root, count]() { return z->add_contract_merkle(id, count, root); });
  }
  // The pre values are the owner's commitment, which the miner's root and count must equal; merkle
  // is the root the chain already holds.
  zel_rivo_base::zel::ZELChallengeInfo row(uint32_t state, std::string pre, uint64_t pre_count, std::string merkle = "") {
    auto r = challenge_row(42, state);
    r.pre_merkle_root = std::move(pre);
    r.pre_data_block_count = pre_count;
    r.merkle_root = std::move(merkle);
    return r;
  }
  static std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char may have, hence the cast to
    // unsigned char first.
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }
  ObjectId contract_;
  HashValue root_;
};

// State 1 with our own root returns before the commitment is compared, so the first case passes
// although its commitment differs. State 1 with another root goes on to the comparison and pushes.
// Roots are compared as text, so an upper-case commitment is refused even though it names the same
// hash.
TEST_F(AddMerkleTest, ComparesWithTheOwnersCommitment) {
  const std::string hex = hash_of(0xAB).to_hex_string();
  const std::string other = hash_of(0x01).to_hex_string();
  struct Case {
    const char* name;
    std::vector<zel_rivo_base::zel::ZELChallengeInfo> rows;
    bool ok;
    size_t pushes;
    std::string text;  // of the refusal
  } cases[] = {
      {"consistent with our root", {row(1, other, 1, hex)}, true, 0, ""},
      {"consistent with another root, commitment matches", {row(1, hex, 10, other)}, true, 1, ""},
      {"prepare, commitment matches", {row(0, hex, 10)}, true, 1, ""},
      {"upper-case commitment", {row(0, upper(hex), 10)}, false, 0,
       "order 42 merkle root is unmatched.user committed " + upper(hex) + " 10, miner " + hex + " 10"},
      {"count one higher", {row(0, hex, 11)}, false, 0,
       "order 42 merkle root is unmatched.user committed " + hex + " 11, miner " + hex + " 10"},
      {"challenged", {row(3, hex, 10)}, false, 0,
       "order 42 state is 3, expect ChallengePrepare or ChallengeConsistent"},
      {"no row", {}, false, 0, "get order 42 challenge info failed"},
      {"only the first row decides", {row(0, other, 10), row(0, hex, 10)}, false, 0,
       "order 42 merkle root is unmatched.user committed " + other + " 10, miner " + hex + " 10"},
  };
  // The chain's list grows over the cases, so each case is judged by what it added.
  size_t pushed_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain_->set_challenge_rows(42, c.rows);
    // A fresh capture for each case, so a refusal logged by an earlier one cannot satisfy the
    // check below.
    tolm_base::log::ScopedCapture capture;
    auto r = commit(10);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().to_string());
    EXPECT_EQ(chain_->addmerkles().size() - pushed_before, c.pushes);
    pushed_before = chain_->addmerkles().size();
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), HalvoErrorCode::dec(kMerkleRootVerifyFailed));
      EXPECT_NE(r.error().msg().find(" app_code_err:ZEL_RIVO_ERROR_MERKLE_ROOT_VERIFY_FAILED msg:" + c.text),
                std::string::npos)
          << r.error().msg();
      EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kZelTarget,
                                    "ZEL_RIVO_ERROR_MERKLE_ROOT_VERIFY_FAILED " + c.text));
    }
  }
  auto m = chain_->addmerkles();
  ASSERT_FALSE(m.empty());
  // The first push comes from the second case, as the first one succeeds without pushing.
  EXPECT_EQ(m[0].merkle_root, root_);
  EXPECT_EQ(m[0].data_block_count, 10u);
}

TEST_F(AddMerkleTest, ALostPushTheChainHoldsIsASuccessAndARefusalIsNot) {
  chain_->set_challenge_row(row(0, hash_of(0xAB).to_hex_string(), 10));
  chain_->queue_push_mode(PushMode::ApplyThenDrop);
  auto r = commit(10);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(chain_->addmerkles().size(), 1u);
  // Two requests for one applied root: the repeat was refused, and the reread row in state 1 with
  // our root turned that into success.
  EXPECT_EQ(chain_->push_requests(), 2u);

  // Puts the order back to state 0 with no root. The first commit left the root on the chain, and
  // with it there this commit would succeed before any push.
  chain_->set_challenge_row(row(0, hash_of(0xAB).to_hex_string(), 10));
  chain_->queue_push_mode(PushMode::Refuse);
  auto refused = commit(10);
  ASSERT_FALSE(refused.ok());
  // The commitment matched, so the push's own error must come through; the verify code is for rows
  // turned down before a push.
  EXPECT_NE(refused.error().code(), HalvoErrorCode::dec(kMerkleRootVerifyFailed));
}

}  // namespace
}  // namespace zel_rivo_revev::zel
