#pragma once
// Runs a coroutine to its end on a fresh io_context of the calling thread,
// for tests and benchmarks: `f` is a coroutine lambda (handed to co_spawn as
// itself, so what it captures lives as long as the coroutine) or an
// awaitable.
//
//   auto r = tolm_test::run_coro([&]() -> Task<int> { co_return co_await f(); });

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tolm_test {

template <class F>
auto run_coro(F f) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(f), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

}  // namespace tolm_test
