#pragma once
// The transport benches' executor for TCP connections and coroutines: one
// io_context on a thread of its own.

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace yro_bench {

struct Io {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  ~Io() {
    guard.reset();
    ctx.stop();
    thread.join();
  }
};

}  // namespace yro_bench
