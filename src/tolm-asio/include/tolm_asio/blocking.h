#pragma once
// Blocking work (files, MariaDB Connector/C) runs on a pool of blocking
// threads and is awaited, so no executor thread ever blocks on it.
//
//   auto rows = co_await tolm_asio::run_blocking([&] { return db.query(...); });
//
// The function's result travels back to the awaiting coroutine's executor.

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tolm_asio {

// The process-wide pool of blocking threads, made on first use.
boost::asio::thread_pool& blocking_pool();

namespace detail {
// Runs `job` on the pool and resumes the awaiting task on its executor once
// it has run (blocking.cpp).
boost::asio::awaitable<void> run_on_pool(std::function<void()> job);
}  // namespace detail

// The function runs on the pool while the awaiting task holds its
// context's work (its run() goes on until the result is back). The result
// is posted back through a hold the context's shutdown takes part in: a
// context that ends while the function runs waits, in its shutdown, for the
// function to return (it may use the task's frame), then frees the task
// without resuming it; nothing is posted to it after that. A pool thread
// holds nothing of the caller's context once the result is on its way.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(F f) {
  static_assert(!std::is_void_v<R>, "return a HalvoResult<void> instead of void");
  static_assert(std::is_default_constructible_v<R>, "an exception of the function comes back beside a default value");
  R r{};
  std::exception_ptr e;
  co_await detail::run_on_pool([&f, &r, &e] {
    try {
      r = f();
    } catch (...) {
      e = std::current_exception();
    }
  });
  if (e) std::rethrow_exception(e);
  co_return r;
}

}  // namespace tolm_asio
