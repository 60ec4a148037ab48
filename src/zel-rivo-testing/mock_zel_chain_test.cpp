// The loopback storage chain and tracker, driven by the real chain client:
// what the client pushes is what the chain records, the table reads see the
// effects, a lost answer comes back as a duplicate, and the tracker answers
// per order.
#include "zel_rivo_testing/mock_zel_chain.h"

#include <gtest/gtest.h>

#include "tolm_test/run_coro.h"
#include "zel_rivo_base/zel/signature_provider.h"
#include "zel_rivo_base/zel/zel_api.h"
#include "zel_rivo_base/zel/zel_client.h"

namespace zel_rivo_testing {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::HashValue;
using tolm_test::run_coro;
using namespace zel_rivo_base::zel;

constexpr const char* kKey = "PVT_K1_2Xpoa19ScNtKhFatgRdej32gLT1HuUw6iQb4FXUDpABueWHGD3";

// Equal bytes make hashes that are easy to tell apart, so a value that ends up in the wrong field
// fails the comparison.
HashValue filled(uint8_t b) {
  HashValue::Bytes bytes;
  bytes.fill(b);
  return HashValue(bytes);
}

// Gives each test its own chain and client, so no rows, modes or logged actions carry over.
class MockZelChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = MockZelChain::start();
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    chain_ = std::move(*m);
    auto provider = SignatureProvider::create({kKey});
    ASSERT_TRUE(provider.ok());
    auto api = std::make_shared<ZelApi>(std::make_shared<ZelRpc>(chain_->url()), "revev1", std::move(*provider));
    // The client gets the same address as the RPC object, because the mock answers tracker queries
    // and chain calls on one server.
    client_ = std::make_shared<ZelClient>(api, chain_->url());
  }

  std::unique_ptr<MockZelChain> chain_;
  std::shared_ptr<ZelClient> client_;
};

TEST_F(MockZelChainTest, RecordsTheThreeActionsDecodedAndAppliesTheirEffects) {
  // The row must exist first: effects edit a stored row and don't create one.
  chain_->set_challenge_row(challenge_row(42, 0));
  // A local shared_ptr for the lambdas to capture by value, so each holds the client itself and
  // not the fixture.
  auto c = client_;
  ASSERT_TRUE(run_coro([c]() { return c->add_merkle("42", filled(7), 4096); }).ok());
  ASSERT_TRUE(run_coro([c]() { return c->add_challenge_resp("42", filled(9)); }).ok());
  ASSERT_TRUE(run_coro([c]() { return c->arbitration("42", {1, 2, 3}, {filled(1), filled(2)}); }).ok());

  auto all = chain_->actions();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].account, "zel.token");
  EXPECT_EQ(all[0].actor, "revev1");
  // The permission comes from the client, which the test never tells which one to use.
  EXPECT_EQ(all[0].permission, "light");
  auto merkles = chain_->addmerkles();
  ASSERT_EQ(merkles.size(), 1u);
  // The id goes in as the text "42" and is a 64-bit number in the recorded action.
  EXPECT_EQ(merkles[0].order_id, 42u);
  EXPECT_EQ(merkles[0].merkle_root, filled(7));
  EXPECT_EQ(merkles[0].data_block_count, 4096u);
  auto answers = chain_->anschallenges();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].revev, "revev1");
  EXPECT_EQ(answers[0].reply_hash, filled(9));
  auto arb = chain_->arbitrations();
  ASSERT_EQ(arb.size(), 1u);
  EXPECT_EQ(arb[0].data, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(arb[0].hashes.size(), 2u);
  EXPECT_EQ(arb[0].hashes[1], filled(2));

  // The table read sees the effects.
  auto rows = run_coro([c]() { return c->get_challenge_info("42", std::nullopt); });
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  ASSERT_EQ(rows->rows.size(), 1u);
  // State 1 comes from addmerkle. The later anschallenge changes only hash_data, and arbitration
  // has no default effect.
  EXPECT_EQ(rows->rows[0].state, 1u);
  EXPECT_EQ(rows->rows[0].merkle_root, filled(7).to_hex_string());
  EXPECT_EQ(rows->rows[0].data_block_count, 4096u);
  EXPECT_EQ(rows->rows[0].hash_data, filled(9).to_hex_string());
}

TEST_F(MockZelChainTest, RowsPerOrderAndScriptedReadFailure) {
  auto first = challenge_row(5, 3);
  first.nonce = "abc";
  // Two rows under one order, to check that a read returns both and keeps their order.
  chain_->set_challenge_rows(5, {first, challenge_row(5, 0)});
  auto c = client_;
  auto rows = run_coro([c]() { return c->get_challenge_info("5", std::nullopt); });
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0].nonce, "abc");
  // An order without rows is a success with an empty list, which keeps it distinct from the failed
  // read below.
  auto none = run_coro([c]() { return c->get_challenge_info("6", std::nullopt); });
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->rows.empty());
  // Order 5 still has its rows, so the failure can only come from the switch.
  chain_->fail_challenge_reads(true);
  auto failed = run_coro([c]() { return c->get_challenge_info("5", std::nullopt); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), HalvoErrorCode::InvalidData);
}

TEST_F(MockZelChainTest, LostAnswerIsRetriedAndToldDuplicate) {
  chain_->set_challenge_row(challenge_row(42, 3));
  // One mode is enough for two requests, because the retry is caught as a duplicate before the
  // queue is looked at.
  chain_->queue_push_mode(PushMode::ApplyThenDrop);
  auto c = client_;
  auto r = run_coro([c]() { return c->add_challenge_resp("42", filled(9)); });
  // The chain applied the first copy; the client's second copy of the same
  // bytes is refused as a duplicate, which the client reports as a failure.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_NE(r.error().msg().find("tx_duplicate"), std::string::npos) << r.error().msg();
  EXPECT_EQ(chain_->push_requests(), 2u);
  EXPECT_EQ(chain_->anschallenges().size(), 1u);
  // The row changed although the client was told of a failure: the first copy had taken effect
  // before its reply was dropped.
  EXPECT_EQ(chain_->challenge_row(42)->hash_data, filled(9).to_hex_string());
}

TEST_F(MockZelChainTest, RefusedAndDroppedPushesApplyNothing) {
  chain_->set_challenge_row(challenge_row(42, 0));
  chain_->queue_push_mode(PushMode::Refuse);
  // One entry for each attempt the client makes. With fewer, a later attempt would find the queue
  // empty and be accepted.
  for (int i = 0; i < 3; ++i) chain_->queue_push_mode(PushMode::DropUnapplied);
  auto c = client_;
  auto refused = run_coro([c]() { return c->add_merkle("42", filled(7), 1); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), HalvoErrorCode::InvalidData);
  auto dropped = run_coro([c]() { return c->add_merkle("42", filled(8), 1); });
  ASSERT_FALSE(dropped.ok());
  // A lost connection gives Failed, while the refusal above, which had a reply, gives InvalidData.
  EXPECT_EQ(dropped.error().code(), HalvoErrorCode::Failed);
  EXPECT_TRUE(chain_->actions().empty());
  EXPECT_EQ(chain_->challenge_row(42)->state, 0u);
  // One request for the refused push, which is not retried, plus three for the dropped one.
  EXPECT_EQ(chain_->push_requests(), 4u);
}

TEST_F(MockZelChainTest, EffectsCanBeReplaced) {
  chain_->set_challenge_row(challenge_row(8, 3));
  // Arbitration changes no row by default, so state 5 proves that this effect ran.
  chain_->set_effect("arbitration", [](ZELChallengeInfo& row, const PushedAction&) { row.state = 5; });
  auto c = client_;
  // Empty data and no hashes still decode, and without committed data for order 8 nothing judges
  // them.
  ASSERT_TRUE(run_coro([c]() { return c->arbitration("8", {}, {}); }).ok());
  EXPECT_EQ(chain_->challenge_row(8)->state, 5u);
}

TEST_F(MockZelChainTest, TrackerAnswersPerOrder) {
  chain_->set_order_state("42", 4);
  // Order 43 is never stored, which shows that the failure does not depend on the order existing.
  chain_->fail_order("43", true);
  auto c = client_;
  auto ended = run_coro([c]() { return c->get_user_orders("42"); });
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ((*ended)->state, 4);
  EXPECT_EQ((*ended)->id, "42");
  auto unknown = run_coro([c]() { return c->get_user_orders("44"); });
  ASSERT_TRUE(unknown.ok());
  // An unknown order is a successful call without a value, unlike the failing order below.
  EXPECT_FALSE(unknown->has_value());
  auto failing = run_coro([c]() { return c->get_user_orders("43"); });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().code(), HalvoErrorCode::InvalidData);
  // An id that needs escaping arrives as the same text.
  auto odd = run_coro([c]() { return c->get_user_orders("a\"b\\c"); });
  ASSERT_TRUE(odd.ok());
  // The list follows the order of the calls and holds unknown and failing ids as well as the one
  // that was found.
  EXPECT_EQ(chain_->order_queries(), (std::vector<std::string>{"42", "44", "43", "a\"b\\c"}));
}

TEST_F(MockZelChainTest, AccountMapRows) {
  // The address is JSON text inside a string field, and the client parses it once more to get
  // addr.
  chain_->set_tolm_account("revev1", R"({"addr":"5aSixgLq"})");
  auto c = client_;
  auto info = run_coro([c]() { return c->get_tolm_info("revev1"); });
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_EQ(info->addr, "5aSixgLq");
  auto missing = run_coro([c]() { return c->get_tolm_info("other"); });
  ASSERT_FALSE(missing.ok());
  // The mock replies with an empty row list, and the client turns that into NotFound.
  EXPECT_EQ(missing.error().code(), HalvoErrorCode::NotFound);
}

TEST(MockZelChainDecodeTest, RefusesMalformedBodies) {
  // The three bodies fail at successive stages: JSON parsing, hex decoding, and inflating bytes
  // that are valid hex but no zlib stream.
  EXPECT_FALSE(MockZelChain::decode_push_body("not json").ok());
  EXPECT_FALSE(MockZelChain::decode_push_body(R"({"packed_trx":"zz"})").ok());
  EXPECT_FALSE(MockZelChain::decode_push_body(R"({"compression":1,"packed_trx":"0011"})").ok());
  // An uncompressed header with no actions decodes to none.
  auto none = MockZelChain::decode_push_body(R"({"packed_trx":"00000000000000000000000000000000"})");
  // The zero bytes read as a 13-byte header, 4+2+4+1+1+1, followed by two action counts of zero.
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace zel_rivo_testing
