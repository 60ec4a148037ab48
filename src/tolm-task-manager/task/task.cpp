/*
 * Waits for a task to leave Running by reading its status, sleeping a second and reading again.
 * The sleep is a replaceable function whose false result ends the wait, so a return does not prove
 * that the task has finished.
 */
#include "tolm_task_manager/task/task.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolm_task_manager::task {

namespace {

boost::asio::awaitable<bool> steady_status_poll_wait(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  // The error goes into ec instead of being thrown, which lets a cancelled wait come back as
  // false.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

StatusPollSleep steady_status_poll_sleep() { return &steady_status_poll_wait; }

boost::asio::awaitable<void> Task::wait_while_running(StatusPollSleep sleep) {
  if (!sleep) sleep = steady_status_poll_sleep();
  while (co_await get_task_status() == TaskStatus::Running) {
    if (!co_await sleep(std::chrono::seconds(1))) co_return;  // cancelled: the caller stops waiting
  }
}

}  // namespace tolm_task_manager::task
