#include "tolm_asio/callback_wait.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using tolm_asio::await_callback;
using tolm_asio::Callback;
using Tracked = std::shared_ptr<int>;

// A task's view of one wait: what it got, on which thread, and whether a
// handler posted from its `start` ran before it resumed.
struct Seen {
  bool resumed = false;
  std::optional<Tracked> got;
  std::thread::id on;
  bool marker_first = false;
  bool marker = false;
};

// Waits for a Tracked, keeping the callback in `kept` unless `inline_answer`
// answers it inside `start`.
asio::awaitable<void> wait_tracked(Seen& seen, std::optional<Callback<Tracked>>& kept,
                                   std::optional<Tracked> inline_answer) {
  auto ex = co_await asio::this_coro::executor;
  auto got = co_await await_callback<Tracked>([&](Callback<Tracked> done) {
    if (inline_answer) {
      done(*inline_answer);
      asio::post(ex, [&seen] { seen.marker = true; });
    } else {
      kept = std::move(done);
    }
  });
  seen.resumed = true;
  seen.marker_first = seen.marker;
  seen.got = std::move(got);
  seen.on = std::this_thread::get_id();
}

constexpr auto kBound = std::chrono::seconds(10);

TEST(CallbackWaitTest, AnAnswerInlineOrFromAnotherThreadIsPostedToTheWaitingTask) {
  {
    // Answered inside `start`: what `start` posted after the answer runs
    // before the task resumes.
    asio::io_context ctx;
    Seen seen;
    std::optional<Callback<Tracked>> kept;
    asio::co_spawn(ctx, wait_tracked(seen, kept, std::make_shared<int>(5)), asio::detached);
    ctx.run_for(kBound);
    ASSERT_TRUE(seen.resumed);
    EXPECT_TRUE(seen.marker_first);
    ASSERT_TRUE(seen.got && *seen.got);
    EXPECT_EQ(**seen.got, 5);
  }
  {
    // Answered, twice, from a thread that does not run the context: the
    // task resumes only when the context runs, on its thread, with the
    // first answer.
    asio::io_context ctx;
    Seen seen;
    std::optional<Callback<Tracked>> kept;
    asio::co_spawn(ctx, wait_tracked(seen, kept, std::nullopt), asio::detached);
    ctx.poll();
    ASSERT_TRUE(kept);
    auto second = std::make_shared<int>(2);
    std::thread other([&] {
      (*kept)(std::make_shared<int>(1));
      (*kept)(second);
    });
    other.join();
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_FALSE(seen.resumed);
    ctx.run_for(kBound);
    ASSERT_TRUE(seen.resumed);
    EXPECT_EQ(seen.on, std::this_thread::get_id());
    ASSERT_TRUE(seen.got && *seen.got);
    EXPECT_EQ(**seen.got, 1);
  }
}

TEST(CallbackWaitTest, ACancelledWaitEndsAtOnceAndALateAnswerIsDropped) {
  asio::io_context ctx;
  Seen seen;
  std::optional<Callback<Tracked>> kept;
  asio::cancellation_signal stop;
  asio::co_spawn(ctx, wait_tracked(seen, kept, std::nullopt), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  ctx.poll();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(seen.resumed);
  stop.emit(asio::cancellation_type::terminal);
  EXPECT_FALSE(seen.resumed) << "the cancellation resumed the task inline";
  ctx.run_for(kBound);
  ASSERT_TRUE(seen.resumed);
  EXPECT_FALSE(seen.got);
  // The operation answers later, from another thread: the answer goes
  // where it came.
  auto late = std::make_shared<int>(3);
  std::thread other([&] { (*kept)(late); });
  other.join();
  kept.reset();
  EXPECT_EQ(late.use_count(), 1);
}

TEST(CallbackWaitTest, ACallbackLetGoUncalledEndsTheWait) {
  asio::io_context ctx;
  std::optional<bool> answered;
  std::optional<Callback<void>> kept;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        answered = co_await await_callback<void>([&](Callback<void> done) { kept = std::move(done); });
      },
      asio::detached);
  ctx.poll();
  ASSERT_TRUE(kept);
  kept.reset();
  EXPECT_FALSE(answered);
  ctx.run_for(kBound);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(*answered);
}

// A context destroyed while a task waits: the task's frame is freed without
// being resumed (LeakSanitizer sees a cycle kept), and the operation's late
// answer touches nothing of the context (AddressSanitizer sees a post into
// it).
TEST(CallbackWaitTest, AContextShutDownDuringAWaitFreesTheTaskAndALateAnswerIsHarmless) {
  auto in_frame = std::make_shared<int>(0);
  Seen seen;
  std::optional<Callback<Tracked>> kept;
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&, held = in_frame]() -> asio::awaitable<void> {
          auto keep = held;
          co_await wait_tracked(seen, kept, std::nullopt);
        },
        asio::detached);
    ctx.poll();
    ASSERT_TRUE(kept);
    EXPECT_GT(in_frame.use_count(), 1);
  }
  EXPECT_EQ(in_frame.use_count(), 1);
  EXPECT_FALSE(seen.resumed);
  auto late = std::make_shared<int>(4);
  (*kept)(late);
  kept.reset();
  EXPECT_EQ(late.use_count(), 1);
}

}  // namespace
