#pragma once
// Blocking work (files, MariaDB Connector/C) runs on a pool of blocking
// threads and is awaited, so no executor thread ever blocks on it.
//
//   auto rows = co_await tolm_asio::run_blocking([&] { return db.query(...); });
//
// The function's result travels back to the awaiting coroutine's executor.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolm_asio {

// The process-wide pool of blocking threads, made on first use.
boost::asio::thread_pool& blocking_pool();

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(F f) {
  static_assert(!std::is_void_v<R>, "return a HalvoResult<void> instead of void");
  static_assert(std::is_default_constructible_v<R>, "co_spawn keeps a default value of the result");
  // The lambda itself goes to co_spawn (never called in place), so its
  // capture lives as long as the spawned coroutine.
  co_return co_await boost::asio::co_spawn(
      blocking_pool(),
      [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace tolm_asio
