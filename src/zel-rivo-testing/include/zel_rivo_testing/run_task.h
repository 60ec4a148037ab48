#pragma once
// Runs one coroutine to completion on a fresh io_context and returns its
// result; for tests and benchmarks.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zel_rivo_testing {

template <class F>
auto run_task(F f) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(f), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

}  // namespace zel_rivo_testing
