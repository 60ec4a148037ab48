#include "tolm_debug/check/reentry_checked_mutex.h"

#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "panic/panic_test_support.h"

namespace tolm_debug::check {
namespace {

TEST(ReentryCheckedMutexTest, ThreadsTakeTurns) {
  ReentryCheckedMutex<std::vector<int>> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 1000; ++i) {
        auto g = m.lock();
        ASSERT_TRUE(g.ok());
        (*g)->push_back(t);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto g = m.lock();
  ASSERT_TRUE(g.ok());
  EXPECT_EQ((*g)->size(), 4000u);
}

TEST(ReentryCheckedMutexTest, FailingHolderPoisonsTheValue) {
  ReentryCheckedMutex<int> m(1);
  try {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    **g = 2;
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  auto r = m.lock();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::ErrorState);
  {
    auto g = m.lock_ignoring_poison();
    EXPECT_EQ(*g, 2);
  }
  m.clear_poison();
  EXPECT_TRUE(m.lock().ok());
}

TEST(ReentryCheckedMutexTest, ExceptionCaughtInsideTheHolderDoesNotPoison) {
  ReentryCheckedMutex<int> m(1);
  {
    auto g = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(m.is_poisoned());
  // A guard made while another exception is already in flight poisons only
  // if a new one leaves its scope.
  try {
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
    auto g = m.lock();
    EXPECT_TRUE(g.ok());
  }
  EXPECT_FALSE(m.is_poisoned());
}

// Locks and unlocks inside a destructor that runs while an exception
// unwinds the stack, and records what the count read in place said.
struct LocksWhileUnwinding {
  ReentryCheckedMutex<int>& m;
  int& seen;
  int& expected;
  ~LocksWhileUnwinding() {
    seen = detail::uncaught_exceptions();
    expected = std::uncaught_exceptions();
    auto g = m.lock();
    if (g.ok()) ++**g;
  }
};

TEST(ReentryCheckedMutexTest, GuardWhollyInsideAnUnwindingDoesNotPoison) {
  ReentryCheckedMutex<int> m(0);
  int seen = -1;
  int expected = -1;
  try {
    LocksWhileUnwinding locker{m, seen, expected};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  // The count read in place is the runtime's own.
  EXPECT_EQ(expected, 1);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(detail::uncaught_exceptions(), 0);
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock_ignoring_poison(), 1);
  // A thread of its own has a record of its own.
  std::thread([] { EXPECT_EQ(detail::uncaught_exceptions(), 0); }).join();
}

TEST(ReentryCheckedMutexTest, SameThreadRelockTakesThePanicPath) {
  panic::testing::PanicChild child;
  int status = child.run([] {
    ReentryCheckedMutex<int> m(0);
    auto first = m.lock();
    auto second = m.lock();  // must not hang
  });
  EXPECT_EQ(status, 255);
  std::string log = child.only_panic_log();
  EXPECT_NE(log.find("panicked at 'assertion `left != right` failed: ReentryCheckedMutex locked again by its holder\n  left: ThreadId("),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tolm_debug::check
