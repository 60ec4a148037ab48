// The provided status poll of a task, on a clock the test moves.
#include "tolm_task_manager/task/task.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace tolm_task_manager::task {
namespace {

using std::chrono::milliseconds;
using test::FakeTask;
using test::run_coro;
using test::task_id_of;

// Each sleep is the test clock moving on: the task leaves Running after the
// third, or the waiting task is cancelled during the second.
TEST(TaskStatusPollTest, ReadsOnceASecondOnItsClockUntilNotRunningOrCancelled) {
  struct Case {
    const char* name;
    size_t finish_after;  // sleeps before the task leaves Running; 0: never
    size_t cancel_at;     // the sleep that reports a cancellation; 0: none
    size_t sleeps;
    TaskStatus last;
  };
  const Case cases[] = {
      {"finishes", 3, 0, 3, TaskStatus::Finished},
      {"cancelled", 0, 2, 2, TaskStatus::Running},
  };
  for (const auto& c : cases) {
    FakeTask task(task_id_of(70), false, TaskStatus::Running);
    std::vector<milliseconds> waits;
    StatusPollSleep sleep = [&](milliseconds d) -> boost::asio::awaitable<bool> {
      waits.push_back(d);
      if (waits.size() == c.cancel_at) co_return false;
      if (waits.size() == c.finish_after) task.set_status(TaskStatus::Finished);
      co_return true;
    };
    run_coro([&]() -> boost::asio::awaitable<void> { co_await task.wait_while_running(sleep); });
    EXPECT_EQ(waits, std::vector<milliseconds>(c.sleeps, milliseconds(1000))) << c.name;
    EXPECT_EQ(run_coro([&]() { return task.get_task_status(); }), c.last) << c.name;
  }
}

}  // namespace
}  // namespace tolm_task_manager::task
