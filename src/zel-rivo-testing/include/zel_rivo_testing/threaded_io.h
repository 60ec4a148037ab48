#pragma once
// Runs coroutines for tests and benchmarks on threads of their own (stacks
// whose sockets and timers need the executor running while a test's body
// waits), each run bounded. tolm_test::run_coro runs one on the calling
// thread instead.

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tolm_base/base/result.h"

namespace zel_rivo_testing {

class ThreadedIo {
 public:
  explicit ThreadedIo(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~ThreadedIo() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  ThreadedIo(const ThreadedIo&) = delete;
  ThreadedIo& operator=(const ThreadedIo&) = delete;

  boost::asio::io_context& context() { return ctx_; }

  // The body's result, or Timeout once `bound` passed without one.
  template <class F>
  tolm_base::HalvoResult<void> run(F body, std::chrono::milliseconds bound) {
    auto f = boost::asio::co_spawn(ctx_, std::move(body), boost::asio::use_future);
    if (f.wait_for(bound) != std::future_status::ready) {
      return tolm_base::HalvoError(tolm_base::HalvoErrorCode::Timeout,
                                   "the body did not end within " + std::to_string(bound.count()) + " ms");
    }
    return f.get();
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{ctx_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace zel_rivo_testing
