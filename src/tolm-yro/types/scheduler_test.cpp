#include "tolm_yro/types/scheduler.h"

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolm_yro::types {
namespace {

using namespace std::chrono_literals;

TEST(ManualSchedulerTest, RunsTasksInDueOrderAsTimeMoves) {
  ManualScheduler s(1000);
  std::string order;
  s.call_after(2s, [&] { order += "c"; });
  s.call_after(1s, [&] {
    order += "a";
    EXPECT_EQ(s.now(), 1000u + 1000000u);
    // Queued by a task for a time inside the same advance: runs in it.
    s.call_after(500ms, [&] { order += "b"; });
  });
  s.post([&] { order += "0"; });
  EXPECT_EQ(s.run_due(), 1u);
  EXPECT_EQ(order, "0");
  EXPECT_EQ(s.advance(1999ms), 2u);
  EXPECT_EQ(order, "0ab");
  EXPECT_EQ(s.pending(), 1u);
  EXPECT_EQ(s.advance(1ms), 1u);
  EXPECT_EQ(order, "0abc");
  EXPECT_EQ(s.now(), 1000u + 2000000u);
}

TEST(ThreadSchedulerTest, RunsPostedAndDelayedTasksOffTheCaller) {
  std::promise<std::thread::id> ran;
  auto done = ran.get_future();
  {
    ThreadScheduler s;
    s.call_after(1ms, [&] { ran.set_value(std::this_thread::get_id()); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_NE(done.get(), std::this_thread::get_id());
    // Left queued at destruction: dropped, not run.
    s.call_after(1h, [] { ADD_FAILURE() << "ran after its scheduler was gone"; });
  }
}

// Tasks run in due order whatever order they were queued in, and one due
// before everything queued runs on time however late the others are due.
TEST(ThreadSchedulerTest, ASoonerTaskQueuedBehindLaterOnesRunsOnTime) {
  struct Case {
    std::string name;
    std::vector<std::chrono::milliseconds> delays;  // queued in this order
    std::string order;                             // the order they run in
  };
  const std::vector<Case> cases = {
      {"later ones first", {150ms, 100ms, 50ms, 0ms}, "3210"},
      {"sooner ones first", {0ms, 50ms, 100ms, 150ms}, "0123"},
      {"mixed", {100ms, 0ms, 150ms, 50ms}, "1302"},
  };
  for (const auto& c : cases) {
    ThreadScheduler s;
    // Far later than every case's tasks: it must not hold them back.
    s.call_after(1h, [] {});
    std::mutex mu;
    std::string order;
    std::promise<void> all;
    auto done = all.get_future();
    for (size_t i = 0; i < c.delays.size(); ++i) {
      s.call_after(c.delays[i], [&, i] {
        std::lock_guard lock(mu);
        order += static_cast<char>('0' + i);
        if (order.size() == c.delays.size()) all.set_value();
      });
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.name;
    std::lock_guard lock(mu);
    EXPECT_EQ(order, c.order) << c.name;
  }
}

// A task that holds the last reference to its scheduler (a stack that owns
// it, locked by the task while everyone else lets go) ends it on the
// scheduler's own thread: no join of itself, no abort.
TEST(ThreadSchedulerTest, ATaskMayHoldTheLastReference) {
  for (int round = 0; round < 20; ++round) {
    auto s = std::make_shared<ThreadScheduler>();
    std::promise<void> started, released;
    auto started_f = started.get_future();
    auto released_f = released.get_future().share();
    s->post([keep = s, &started, released_f]() mutable {
      started.set_value();
      released_f.wait();
      keep.reset();  // the last reference, on the scheduler's thread
    });
    ASSERT_EQ(started_f.wait_for(10s), std::future_status::ready);
    s.reset();
    released.set_value();
  }
  // The let-go threads end on their own; give them a bounded moment.
  std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace tolm_yro::types
