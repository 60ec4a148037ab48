#include "tolm_task_manager/task/task.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolm_task_manager::task {

boost::asio::awaitable<void> Task::wait_while_running() {
  auto ex = co_await boost::asio::this_coro::executor;
  while (co_await get_task_status() == TaskStatus::Running) {
    boost::asio::steady_timer timer(ex, std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;  // cancelled: the caller stops waiting
  }
}

}  // namespace tolm_task_manager::task
