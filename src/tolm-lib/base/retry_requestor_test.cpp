// RetryHttpRequestor and the interface's time limit over a scripted inner
// requestor, on a timer moved by hand.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_lib/base/http_requestor.h"
#include "tolm_lib_testing/fake_http_requestor.h"
#include "tolm_test/eventually.h"

namespace tolm_lib {
namespace {

using namespace std::chrono_literals;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using tolm_lib_testing::FakeHttpRequestor;
using tolm_lib_testing::ManualRequestorTimer;
using Step = FakeHttpRequestor::Step;

const HalvoError kConnectFailed(HalvoErrorCode::ConnectFailed, "connect to x failed!");

// Runs the send on a thread of its own while this thread moves the timer
// by each of `waits` as soon as the next wait is asked for (or, with
// `together`, once that many waits run at once).
struct Sent {
  // Stays empty when the send has not finished within the 5 s of run_for, so every test asserts
  // has_value() before it looks at the result.
  std::optional<HalvoResult<HttpResponse>> got;
  // The whole send happens inside this constructor: once it returns, the result, the timer's
  // record and the fake's counters are final.
  Sent(HttpRequestor& r, ManualRequestorTimer& timer, std::vector<std::chrono::seconds> waits,
      std::optional<std::chrono::nanoseconds> limit = std::nullopt, size_t together = 1) {
    // Read before the thread starts: a wait asked for at once would otherwise count as old, and
    // the loop below would sit out its 5 s.
    size_t asked = timer.waits().size();
    std::thread caller([&] {
      boost::asio::io_context ctx;
      auto task = [&]() -> boost::asio::awaitable<void> {
        HttpRequest req{"GET", "http://x:84/non/", {}, ""};
        if (limit) {
          got.emplace(co_await r.send_timeout(std::move(req), *limit));
        } else {
          got.emplace(co_await r.send(std::move(req)));
        }
      };
      boost::asio::co_spawn(ctx, task, boost::asio::detached);
      ctx.run_for(5s);
    });
    for (auto w : waits) {
      (void)tolm_test::eventually([&] { return timer.waits().size() != asked && timer.sleepers() >= together; }, 5s);
      // Must come before the advance, which can let the other thread ask for its next wait
      // immediately. With waits {2s, 4s}, `asked` goes 0, 1, 2, and each step sees exactly one new
      // wait.
      asked = timer.waits().size();
      timer.advance(w);
    }
    // After the join `got` can be read without a lock.
    caller.join();
  }
};

TEST(RetryHttpRequestorTest, RetriesOnlyAFailedConnectWithGrowingWaits) {
  struct Case {
    const char* name;
    // Counts the attempts after the first: 2 allows three calls, 0 just one.
    uint32_t max_retry;
    bool exponential;
    // A lone step answers repeated calls too: one kConnectFailed serves all four attempts of the
    // linear case.
    std::vector<Step> script;
    // Used twice: as the steps by which the timer is moved, and as the exact list of waits the
    // requestor must have asked for.
    std::vector<std::chrono::seconds> waits;
    size_t calls;
    std::optional<HalvoErrorCode> code;  // none: a response
    // Whether the retry-limit warning is logged. It is also due with max_retry 0, where no wait
    // comes first, but not for an error that is never retried.
    bool gave_up;
  };
  // In each row `calls` is the number of waits plus one, as a wait stands between two attempts.
  const Case cases[] = {
      {"exponential, all fail", 2, true, {kConnectFailed}, {2s, 4s}, 3, HalvoErrorCode::ConnectFailed, true},
      {"linear", 3, false, {kConnectFailed}, {2s, 4s, 6s}, 4, HalvoErrorCode::ConnectFailed, true},
      {"no retries", 0, true, {kConnectFailed}, {}, 1, HalvoErrorCode::ConnectFailed, true},
      {"second attempt answers", 2, true, {kConnectFailed, 404}, {2s}, 2, std::nullopt, false},
      {"a time-out is not retried", 2, true, {HalvoError(HalvoErrorCode::Timeout, "t")}, {}, 1,
       HalvoErrorCode::Timeout, false},
      {"a codec failure is not retried", 2, true, {HalvoError(HalvoErrorCode::Unknown, "c")}, {}, 1,
       HalvoErrorCode::Unknown, false},
      {"an error status is an answer", 2, true, {500}, {}, 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto timer = std::make_shared<ManualRequestorTimer>();
    auto inner = std::make_unique<FakeHttpRequestor>("dev:84", timer);
    // Kept because the requestor takes ownership below; valid as long as `r` lives.
    auto* fake = inner.get();
    fake->script(c.script);
    // No time limit here: its own wait would show up among the timer's waits and break the exact
    // comparison below.
    RetryHttpRequestor r(std::move(inner), c.max_retry, c.exponential, std::nullopt);
    EXPECT_EQ(r.remote_addr(), "dev:84");
    ScopedCapture cap;
    Sent run(r, *timer, c.waits);
    ASSERT_TRUE(run.got.has_value());
    EXPECT_EQ(fake->calls(), c.calls);
    EXPECT_EQ(timer->waits(), std::vector<std::chrono::nanoseconds>(c.waits.begin(), c.waits.end()));
    if (c.code) {
      ASSERT_FALSE(run.got->ok());
      EXPECT_EQ(run.got->error().code(), *c.code);
    } else {
      // 404 and 500 both arrive as ok results; only a missing answer is an error.
      ASSERT_TRUE(run.got->ok());
    }
    for (auto w : c.waits) {
      EXPECT_TRUE(cap->contains(LogLevel::Warn, kBaseRequestorTarget,
                                fmt::format("yro connect to dev:84 error, now will retry after {} secs", w.count())));
    }
    EXPECT_EQ(cap->contains(LogLevel::Warn, kBaseRequestorTarget, "yro connect to dev:84 extend max retry limit"),
              c.gave_up);
  }
}

TEST(RetryHttpRequestorTest, ACopyNeitherRetriesNorLimitsAndTheCapHolds) {
  auto timer = std::make_shared<ManualRequestorTimer>();
  auto inner = std::make_unique<FakeHttpRequestor>("dev:84", timer);
  inner->script({kConnectFailed});
  auto* fake = inner.get();
  RetryHttpRequestor r(std::move(inner), 1000000, true, 600s);
  EXPECT_EQ(r.max_retry(), RetryHttpRequestor::kMaxRetry);
  auto copy = r.box_clone();
  // No waits are given, so nobody would move the timer: a copy that retried would hang until
  // run_for ends and leave `got` empty.
  Sent run(*copy, *timer, {});
  ASSERT_TRUE(run.got.has_value());
  EXPECT_EQ(run.got->error().code(), HalvoErrorCode::ConnectFailed);
  // The copy's call shows on the original fake, so the count covers both.
  EXPECT_EQ(fake->calls(), 1u);
  // Rules out the 600 s limit as well as retries, since either would have slept on this timer.
  EXPECT_TRUE(timer->waits().empty());
}

TEST(RetryHttpRequestorTest, EachAttemptIsCutOffByTheTimeLimit) {
  auto timer = std::make_shared<ManualRequestorTimer>();
  auto inner = std::make_unique<FakeHttpRequestor>("dev:84", timer);
  // The answer would take 700 s; the limit is 600 s.
  inner->script({Step(200, {}, "", 700s)});
  auto* fake = inner.get();
  RetryHttpRequestor r(std::move(inner), 2, true, 600s);
  ScopedCapture cap;
  // Two sleepers are needed before the move: the 700 s answer and the 600 s limit. Advancing 600 s
  // then ends the limit while the answer is still 100 s short.
  Sent run(r, *timer, {600s}, std::nullopt, 2);
  ASSERT_TRUE(run.got.has_value());
  ASSERT_FALSE(run.got->ok());
  EXPECT_EQ(run.got->error().code(), HalvoErrorCode::Timeout);
  EXPECT_EQ(run.got->error().msg(), "request timeout, remote=dev:84");
  EXPECT_EQ(fake->calls(), 1u);  // not retried
  EXPECT_TRUE(fake->taken().empty());
  EXPECT_TRUE(cap->contains(LogLevel::Error, kBaseRequestorTarget, "request timeout, remote=dev:84"));
  // The cut-off wait is not left behind.
  EXPECT_EQ(timer->sleepers(), 0u);
}

// Uses the fake directly, so the limit is the one passed to send_timeout and no retry layer is
// involved. Moving 10 s completes the answer with 590 s of the limit left.
TEST(RetryHttpRequestorTest, AnAnswerWithinTheLimitIsReturned) {
  auto timer = std::make_shared<ManualRequestorTimer>();
  FakeHttpRequestor fake("dev:84", timer);
  fake.script({Step(201, {{"a", "b"}}, "body", 10s)});
  Sent run(fake, *timer, {10s}, 600s, 2);
  ASSERT_TRUE(run.got.has_value());
  ASSERT_TRUE(run.got->ok()) << run.got->error().to_string();
  EXPECT_EQ((*run.got)->status, 201u);
  EXPECT_EQ((*run.got)->headers, (HttpHeaders{{"a", "b"}}));
  EXPECT_EQ(fake.taken().size(), 1u);
  // The time limit's own wait was cancelled with the answer.
  EXPECT_EQ(timer->sleepers(), 0u);
}

}  // namespace
}  // namespace tolm_lib
