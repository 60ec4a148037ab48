// The post rate per remote device: the bucket's burst and refill, devices
// apart, the bounded table; and over two stacks, posts from a device past
// its rate refused before the handler of their objects sees them.
#include "tolm_mini/stack/post_rate_limit.h"

#include <atomic>

#include <gtest/gtest.h>

#include "tolm_mini_testing/post_rate_checks.h"
#include "tolm_mini_testing/yro_front.h"
#include "stack_test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_mini/stack/non_request_handler.h"
#include "tolm_mini/stack/non_requestor.h"

namespace tolm_mini::stack {
namespace {


struct ManualClock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1'000'000);
  PostRateLimiter::Clock fn() const {
    return [n = now] { return n->load(); };
  }
  void advance_ms(uint64_t ms) const { *now += ms * 1000; }
};

TEST(PostRateLimiterTest, ABurstThenTheRate) {
  ManualClock clock;
  PostRateLimiter limiter(PostRateLimit{2, 3, 2}, clock.fn());
  const auto a = test::device_id_of(1);
  const auto b = test::device_id_of(2);
  const auto c = test::device_id_of(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit(a)) << i;
  EXPECT_FALSE(limiter.admit(a));
  // Another device has a bucket of its own.
  EXPECT_TRUE(limiter.admit(b));
  // Half a second gives back one post at 2 a second.
  clock.advance_ms(500);
  EXPECT_TRUE(limiter.admit(a));
  EXPECT_FALSE(limiter.admit(a));
  // A third device makes room: b's bucket has refilled after 10 s and goes.
  clock.advance_ms(10'000);
  EXPECT_TRUE(limiter.admit(c));
  EXPECT_LE(limiter.remotes(), 2U);
  // Rate 0 takes everything.
  PostRateLimiter open(PostRateLimit{0, 0, 1}, clock.fn());
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(open.admit(a));
  EXPECT_EQ(open.remotes(), 0U);
}

// What the request front paces with: a take past the burst owes its
// token, and those who wait are told waits one token apart.
TEST(PostRateLimiterTest, TakesPastTheBurstWaitInTurn) {
  ManualClock clock;
  PostRateLimiter limiter(PostRateLimit{2, 2, 4}, clock.fn());
  const auto a = test::device_id_of(1);
  EXPECT_EQ(limiter.take(a), 0U);
  EXPECT_EQ(limiter.take(a), 0U);
  EXPECT_EQ(limiter.take(a), 500'000U);
  EXPECT_EQ(limiter.take(a), 1'000'000U);
  EXPECT_FALSE(limiter.admit(a));
  // Once the debt is paid back, the next is taken at once.
  clock.advance_ms(1500);
  EXPECT_EQ(limiter.take(a), 0U);
  EXPECT_EQ(limiter.take(test::device_id_of(2)), 0U);
  PostRateLimiter open(PostRateLimit{0, 0, 1}, clock.fn());
  EXPECT_EQ(open.take(a), 0U);
}

constexpr uint16_t kDeviceType = 1;

// Counts the posts that reach it (on the stacks' threads) and answers each
// with success and no object.
class CountingHandler final : public tolm_lib::RouterHandler {
 public:
  std::atomic<int> calls{0};
  tolm_lib::Task<tolm_lib::RouterHandlerPostObjectResult> call(const tolm_lib::RouterHandlerPostObjectRequest&) override {
    ++calls;
    tolm_lib::RouterHandlerPostObjectResult ok;
    ok.action = tolm_lib::RouterHandlerAction::Response;
    ok.response = tolm_base::HalvoResult<tolm_lib::NONPostObjectInputResponse>(tolm_lib::NONPostObjectInputResponse{});
    co_return ok;
  }
};

TEST(PostRateLimiterTest, PostsPastTheRateNeverReachTheirHandler) {
  ManualClock clock;
  auto limiter = std::make_shared<PostRateLimiter>(PostRateLimit{1, 3, 16}, clock.fn());
  auto zones = std::make_shared<zone::ZoneManager>(test::device_id_of(0x0e), test::id_of(0x0f));
  auto router = std::make_shared<tolm_lib::RouterHandlers>();
  auto receiver = std::make_shared<CountingHandler>();
  const ObjectId dec = test::id_of(0x51);
  router->add_handler("h", dec, kDeviceType, tolm_lib::RouterHandlerAction::Default, receiver);
  http_yro_server::HttpListener app;
  ASSERT_TRUE(
      NONRequestHandler::register_on(app.server(), zones, tolm_lib::NONInputProtocol::HttpYro, router, limiter).ok());
  http_yro_server::test::YroFront front(app.handle());

  const auto posted = test::device_object(4);
  tolm_lib::NONPostObjectOutputRequest post;
  post.common.target = front.b.me.id.object_id();
  post.object = tolm_lib::NONObjectInfo(posted.id, posted.raw);

  auto send = [&]() {
    auto req = NONRequestor::encode_post_object_request(front.addr(), post, dec);
    tolm_asio::HttpServerRequest as_server{req.method, "/non/", req.headers, req.body};
    return front.respond(as_server);
  };
  test::expect_the_rate_holds_posts(send, receiver->calls, front.a.me.id.to_string(),
                                    [&] { clock.advance_ms(1000); });
}

}  // namespace
}  // namespace tolm_mini::stack
