// The system's named locker as the task manager takes it: first in, first
// out, a cancelled waiter that strands nothing, many tasks on few names.
#include "tolm_asio/object_locker.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace tolm_task_manager::object_locker {
namespace {

namespace asio = boost::asio;
using tolm_asio::LockerGuard;
using tolm_asio::LockerManager;

// The queue on the one name is the holder, then A, a waiter that gets cancelled, B and C.
// Releasing the guards one at a time must then let in A, B and C in that order, with the cancelled
// place passed over.
TEST(TaskLockerTest, FifoHandOffAndACancelledWaiter) {
  asio::io_context ioc;
  LockerManager m;
  const std::string name = "task_manager_fifo_test";
  std::vector<char> order;
  // Guards live outside the coroutines, so a lock stays held after its coroutine has ended, until
  // the test resets the slot.
  std::optional<LockerGuard> held;
  std::vector<std::optional<LockerGuard>> guards(3);
  auto take = [&](char tag, size_t slot) {
    asio::co_spawn(
        ioc,
        [&, tag, slot]() -> asio::awaitable<void> {
          auto g = co_await m.get_locker(name);
          if (!g.ok()) co_return;
          order.push_back(tag);
          guards[slot].emplace(std::move(*g));
        },
        asio::detached);
  };
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.get_locker(name);
        if (g.ok()) held.emplace(std::move(*g));
      },
      asio::detached);
  ioc.poll();
  ASSERT_TRUE(held);
  take('A', 0);
  // A waiter that gives up between A and B.
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.get_locker(name);
        aborted = !g.ok() && g.error().code() == tolm_base::HalvoErrorCode::Aborted;
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  take('B', 1);
  take('C', 2);
  // A poll that runs out of work leaves the context stopped, and a later poll would run nothing
  // without this restart.
  ioc.restart();
  ioc.poll();
  cancel.emit(asio::cancellation_type::terminal);
  ioc.restart();
  ioc.poll();
  EXPECT_TRUE(aborted);
  held.reset();
  // Each turn lets the next waiter in and then frees its guard: turn 0 admits A, turn 1 B, turn 2
  // C.
  for (size_t i = 0; i < 3; ++i) {
    ioc.restart();
    ioc.poll();
    guards[i].reset();
  }
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C'}));
  EXPECT_FALSE(m.is_locked_for_test(name));
}

TEST(TaskLockerTest, AThousandLockersOnTenNamesFinish) {
  asio::thread_pool pool(4);
  LockerManager m;
  std::atomic<int> done{0};
  std::array<std::atomic<int>, 10> inside{};
  std::atomic<bool> overlap{false};
  std::promise<void> all;
  for (int i = 0; i < 1000; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          const int n = i % 10;
          auto g = co_await m.get_locker("task_manager_many_" + std::to_string(n));
          if (!g.ok()) co_return;
          if (inside[n].fetch_add(1) != 0) overlap = true;
          // Going back through the pool while holding the guard gives other threads the chance to
          // enter, so a broken lock would show in the count.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          inside[n].fetch_sub(1);
          // fetch_add returns the old count, so just the coroutine that sees 999 fulfils the
          // promise; a second set_value would throw.
          if (done.fetch_add(1) + 1 == 1000) all.set_value();
        },
        asio::detached);
  }
  auto f = all.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The promise is set while the last guard is still held. Joining waits for the coroutines to end
  // and release, which the unlocked checks below depend on.
  pool.join();
  EXPECT_EQ(done.load(), 1000);
  EXPECT_FALSE(overlap.load());
  for (int n = 0; n < 10; ++n) EXPECT_FALSE(m.is_locked_for_test("task_manager_many_" + std::to_string(n)));
}

}  // namespace
}  // namespace tolm_task_manager::object_locker
