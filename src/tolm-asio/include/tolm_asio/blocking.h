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

namespace detail {
// A plain coroutine function: its parameter is moved into the coroutine frame,
// which GCC 12 handles reliably, unlike the captures of a coroutine lambda.
template <class R, class F>
boost::asio::awaitable<R> invoke_on_pool(F f) {
  co_return f();
}
}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(F f) {
  static_assert(!std::is_void_v<R>, "return a HalvoResult<void> instead of void");
  static_assert(std::is_default_constructible_v<R>, "co_spawn keeps a default value of the result");
  co_return co_await boost::asio::co_spawn(blocking_pool(), detail::invoke_on_pool<R>(std::move(f)),
                                           boost::asio::use_awaitable);
}

}  // namespace tolm_asio
