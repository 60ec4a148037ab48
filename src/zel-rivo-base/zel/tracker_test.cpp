// The tracker's find_order query: the exact body, the records read, and the
// attempt loop.
#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_test/run_coro.h"
#include "zel_rivo_base/zel/zel_client.h"
#include "zel_rivo_testing/error_text.h"
#include "zel_rivo_testing/mock_chain.h"

namespace zel_rivo_base::zel {
namespace {

using tolm_base::HalvoErrorCode;
using zel_rivo_testing::error_text;
using zel_rivo_testing::MockChain;
using zel_rivo_testing::MockReply;

// The raw id a"b\c must appear in the where clause as "a\"b\\c". Layout and field order are
// compared byte for byte, so any edit of the query text must be repeated in this literal.
TEST(TrackerQueryTest, BodyIsTheGoldenQueryWithTheIdEscaped) {
  EXPECT_EQ(find_order_query(R"(a"b\c)"),
            "{\n"
            "  find_order(\n"
            "    skip: 0\n"
            "    limit: 10\n"
            "    order: \"-createdAt,id\"\n"
            "    where: { and: [{ id: \"a\\\"b\\\\c\" }] }\n"
            "  ) {\n"
            "    id\n"
            "    user {\n      id\n    }\n"
            "    revev {\n      id\n    }\n"
            "    bill {\n      id\n    }\n"
            "    user_pledge_amount\n"
            "    user_pledge_symbol\n"
            "    price_amount\n"
            "    price_symbol\n"
            "    settlement_pledge_amount\n"
            "    settlement_pledge_symbol\n"
            "    state\n"
            "    deliver_start_date\n"
            "    latest_settlement_date\n"
            "    revev_lock_kov_amount\n"
            "    revev_lock_kov_symbol\n"
            "    revev_lock_zel_amount\n"
            "    revev_lock_zel_symbol\n"
            "  }\n"
            "}");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc123", "\"abc123\""},
      {"", "\"\""},
      {"a\nb\tc\x01", "\"a\\nb\\tc\\u0001\""},
      {"}) { x", "\"}) { x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(graphql_string(c.in), c.out);
}

// The state text is inserted raw, so a caller can pass a number such as 4 or a quoted string.
// Setting with_symbol to false leaves out revev_lock_kov_symbol. The extra member x in bill must
// be tolerated by the reader.
std::string tracker_order_json(const std::string& id, const std::string& state, bool with_symbol = true) {
  return R"({"id":")" + id + R"(","user":{"id":"u"},"revev":{"id":"m"},"bill":{"id":"b","x":1},"state":)" + state +
         R"(,"user_pledge_amount":"1","user_pledge_symbol":"K","latest_settlement_date":"d",)"
         R"("revev_lock_kov_amount":"5")" +
         (with_symbol ? R"(,"revev_lock_kov_symbol":"KOV")" : "") + "}";
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = MockChain::start();
    ASSERT_TRUE(m.ok());
    tracker_ = std::move(*m);
    // The chain address differs from the mock's, so the requests counted on tracker_ are the ones
    // sent to the tracker url.
    auto api = std::make_shared<ZelApi>(std::make_shared<ZelRpc>("http://127.0.0.1:1"));
    client_ = std::make_shared<ZelClient>(api, tracker_->url());
  }
  // The client pointer and the id are captured by value, so both stay alive while run_coro drives
  // the query.
  HalvoResult<std::optional<TrackerZELOrder>> query(std::string id) {
    auto c = client_;
    return tolm_test::run_coro([c, id]() { return c->get_user_orders(id); });
  }
  std::unique_ptr<MockChain> tracker_;
  std::shared_ptr<ZelClient> client_;
};

TEST_F(TrackerTest, ReadsTheFirstOrder) {
  // The reply carries status 500 and an unknown member "more", yet its body is a complete answer
  // and must be read. Two orders are sent to show that the first one, o1, is returned.
  tracker_->set_reply("/1.1", MockReply::json(R"({"data":{"find_order":[)" + tracker_order_json("o1", "4") + "," +
                                                  tracker_order_json("o2", "1") + R"(],"more":1},"errors":[]})",
                                              500));
  auto r = query("o1");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->id, "o1");
  EXPECT_EQ((*r)->state, 4);
  EXPECT_EQ((*r)->revev.id, "m");
  EXPECT_EQ((*r)->user.id, "u");
  EXPECT_EQ((*r)->revev_lock_kov_amount, "5");
  auto reqs = tracker_->requests("/1.1");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].content_type, "application/graphql");
  EXPECT_EQ(reqs[0].body, find_order_query("o1"));
}

TEST_F(TrackerTest, EmptyListIsNoOrder) {
  // An empty list is a success without a value, not an error, and the errors member may be absent.
  tracker_->set_reply("/1.1", MockReply::json(R"({"data":{"find_order":[]}})"));
  auto r = query("o1");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST_F(TrackerTest, BadAnswersFailAtOnce) {
  // In order: a body that is not JSON, null data, a record without a required symbol, a state
  // given as text, and states 256 and -1, which lie just outside 0 to 255.
  const std::string bodies[] = {
      "<html>oops</html>",
      R"({"data":null,"errors":[{"message":"x"}]})",
      R"({"data":{"find_order":[)" + tracker_order_json("o1", "1", false) + "]}}",
      R"({"data":{"find_order":[)" + tracker_order_json("o1", "\"1\"") + "]}}",
      R"({"data":{"find_order":[)" + tracker_order_json("o1", "256") + "]}}",
      R"({"data":{"find_order":[)" + tracker_order_json("o1", "-1") + "]}}",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // Each body gets its own mock, so the request count below starts from zero.
    auto m = MockChain::start();
    ASSERT_TRUE(m.ok());
    auto api = std::make_shared<ZelApi>(std::make_shared<ZelRpc>("http://127.0.0.1:1"));
    auto c = std::make_shared<ZelClient>(api, (*m)->url());
    (*m)->set_reply("/1.1", MockReply::text("application/json", body));
    auto r = tolm_test::run_coro([c]() { return c->get_user_orders("o1"); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
    // One request shows that a reply which arrived but could not be read is not tried again,
    // unlike a dropped connection.
    EXPECT_EQ((*m)->requests("/1.1").size(), 1u);
  }
}

TEST_F(TrackerTest, GivesUpAfterThreeConnectionFailures) {
  // The capture must exist before the query runs, or the error line checked at the end would be
  // missed.
  tolm_base::log::ScopedCapture cap;
  tracker_->set_reply("/1.1", MockReply::drop());
  auto r = query("o1");
  ASSERT_FALSE(r.ok());
  // Lost connections end in Failed, while unreadable answers end in InvalidData, so callers can
  // tell the two apart.
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Failed);
  EXPECT_EQ(error_text(r.error()), "get_user_orders failed");
  EXPECT_EQ(tracker_->requests("/1.1").size(), 3u);
  EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Error, "zel_rivo_base::zel::zel_client", "get_user_orders failed"));
}

}  // namespace
}  // namespace zel_rivo_base::zel
