#pragma once
// An io_context run by threads of its own for a test's stacks, sockets and
// coroutines; the end stops it, whatever still waits on it, and joins.
//
//   tolm_test::IoThreads io(3);
//   auto f = boost::asio::co_spawn(io.ctx, body(), boost::asio::use_future);

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tolm_test {

struct IoThreads {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;

  explicit IoThreads(int n = 2) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~IoThreads() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
};

}  // namespace tolm_test
