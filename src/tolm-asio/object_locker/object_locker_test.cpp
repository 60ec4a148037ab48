// Named async locks on one io_context: hand-off order, cancellation of a
// waiter, and release of unused names.
#include "tolm_asio/object_locker.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tolm_base/log/log.h"

namespace tolm_asio {
namespace {

using tolm_base::log::LogLevel;
constexpr std::string_view kTarget = "zel_rivo_base::object_locker";

// Runs what is ready; a context that ran out of work must be restarted.
void pump(boost::asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

// A task that takes the lock, notes its turn and keeps the guard until told.
struct Holder {
  std::optional<LockerGuard> guard;
  bool failed = false;
};

void take(boost::asio::io_context& ioc, LockerManager& m, std::string name, Holder& h, std::vector<char>& order,
          char tag) {
  boost::asio::co_spawn(
      ioc,
      [&m, name, &h, &order, tag]() -> boost::asio::awaitable<void> {
        auto g = co_await m.get_locker(name);
        if (!g.ok()) {
          h.failed = true;
          co_return;
        }
        order.push_back(tag);
        h.guard.emplace(std::move(*g));
      },
      boost::asio::detached);
}

TEST(LockerManagerTest, HandsOverFirstInFirstOut) {
  tolm_base::log::ScopedCapture cap;
  boost::asio::io_context ioc;
  LockerManager m;
  Holder a, b, c, d;
  std::vector<char> order;
  take(ioc, m, "revev_contract_1", a, order, 'A');
  pump(ioc);
  EXPECT_TRUE(m.is_locked_for_test("revev_contract_1"));
  EXPECT_EQ(m.waiters_for_test("revev_contract_1"), 0u);
  take(ioc, m, "revev_contract_1", b, order, 'B');
  take(ioc, m, "revev_contract_1", c, order, 'C');
  pump(ioc);
  EXPECT_EQ(order, std::vector<char>{'A'});
  EXPECT_EQ(m.waiters_for_test("revev_contract_1"), 2u);

  a.guard.reset();  // to B only
  take(ioc, m, "revev_contract_1", d, order, 'D');  // queues behind C
  pump(ioc);
  EXPECT_EQ(order, (std::vector<char>{'A', 'B'}));
  EXPECT_TRUE(cap->contains(LogLevel::Debug, kTarget, "LockerManager:free locker revev_contract_1"));
  EXPECT_TRUE(cap->contains(LogLevel::Debug, kTarget, "LockerManager:waiting locker revev_contract_1"));
  b.guard.reset();
  pump(ioc);
  EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C'}));
  c.guard.reset();
  pump(ioc);
  d.guard.reset();
  pump(ioc);
  EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C', 'D'}));
  EXPECT_FALSE(m.is_locked_for_test("revev_contract_1"));
  EXPECT_EQ(m.size_for_test(), 0u);
}

TEST(LockerManagerTest, DifferentNamesDoNotInteract) {
  boost::asio::io_context ioc;
  LockerManager m;
  Holder a, b;
  std::vector<char> order;
  take(ioc, m, "stat_locker", a, order, 'A');
  take(ioc, m, "revev_contract_2", b, order, 'B');
  pump(ioc);
  EXPECT_EQ(order, (std::vector<char>{'A', 'B'}));
}

TEST(LockerManagerTest, CancelledWaiterNeverStrandsTheLock) {
  boost::asio::io_context ioc;
  LockerManager m;
  Holder a, b, c;
  std::vector<char> order;
  take(ioc, m, "n", a, order, 'A');
  pump(ioc);
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(
      ioc,
      [&m, &b]() -> boost::asio::awaitable<void> {
        auto g = co_await m.get_locker("n");
        b.failed = !g.ok();
        if (g.ok()) b.guard.emplace(std::move(*g));
      },
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  take(ioc, m, "n", c, order, 'C');
  pump(ioc);
  EXPECT_EQ(m.waiters_for_test("n"), 2u);
  cancel.emit(boost::asio::cancellation_type::terminal);
  pump(ioc);
  EXPECT_TRUE(b.failed);
  EXPECT_EQ(m.waiters_for_test("n"), 1u);
  a.guard.reset();  // goes to C, not to the cancelled B
  pump(ioc);
  EXPECT_EQ(order, (std::vector<char>{'A', 'C'}));
  c.guard.reset();
  pump(ioc);
  EXPECT_EQ(m.size_for_test(), 0u);
}

TEST(LockerManagerTest, DestroyedWaiterPassesAGrantedLockOn) {
  LockerManager m;
  Holder a, c;
  std::vector<char> order;
  {
    boost::asio::io_context ioc;
    take(ioc, m, "n", a, order, 'A');
    pump(ioc);
    Holder b;
    take(ioc, m, "n", b, order, 'B');
    pump(ioc);
    // The hand-over to B is posted but never run: the context dies first.
    a.guard.reset();
    EXPECT_TRUE(m.is_locked_for_test("n"));
  }
  EXPECT_EQ(m.size_for_test(), 0u);
  boost::asio::io_context ioc2;
  take(ioc2, m, "n", c, order, 'C');
  pump(ioc2);
  EXPECT_EQ(order, (std::vector<char>{'A', 'C'}));
}

TEST(LockerManagerTest, UnusedNamesAreReleased) {
  boost::asio::io_context ioc;
  LockerManager m;
  std::vector<char> order;
  for (int i = 0; i < 100; ++i) {
    Holder h;
    take(ioc, m, "peer_contract_" + std::to_string(i), h, order, 'x');
    pump(ioc);
    EXPECT_EQ(m.size_for_test(), 1u);
  }
  EXPECT_EQ(m.size_for_test(), 0u);
  EXPECT_EQ(order.size(), 100u);
}

// Each owner's table is its own: a name held in one never holds up the
// same name in another.
TEST(LockerManagerTest, TablesDoNotShareNames) {
  boost::asio::io_context ioc;
  LockerManager first;
  LockerManager second;
  Holder a, b;
  std::vector<char> order;
  take(ioc, first, "revev_contract_3", a, order, 'A');
  take(ioc, second, "revev_contract_3", b, order, 'B');
  pump(ioc);
  EXPECT_EQ(order, (std::vector<char>{'A', 'B'}));
  EXPECT_EQ(second.waiters_for_test("revev_contract_3"), 0u);
}

}  // namespace
}  // namespace tolm_asio
