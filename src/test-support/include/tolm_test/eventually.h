#pragma once
// Waits for what another thread (a socket's receive loop, a timer's task, a
// child process) makes true: polls `pred` until it holds or `limit` has
// passed. The bound only stops a hang; a test never waits out the whole of it
// when the code works.
//
//   ASSERT_TRUE(tolm_test::eventually([&] { return server.open_connections() == 0; }, 5s));
//
// On failure the assertion prints the call, which names what was awaited,
// and how long it was awaited. `pred` runs at least once and once more after
// the limit, so a condition that came true during the last pause is seen.
// It may do the work each round needs (run a manual scheduler, drain a
// socket) before it answers.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tolm_test {

template <class Pred>
::testing::AssertionResult eventually(Pred&& pred, std::chrono::steady_clock::duration limit,
                                      std::chrono::steady_clock::duration every = std::chrono::milliseconds(2)) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + limit;
  for (;;) {
    const bool past = std::chrono::steady_clock::now() >= end;
    if (pred()) return ::testing::AssertionSuccess();
    if (past) break;
    std::this_thread::sleep_for(every);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return ::testing::AssertionFailure() << "still false after " << waited.count() << " ms (limit "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()
                                       << " ms)";
}

}  // namespace tolm_test
