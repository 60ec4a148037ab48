#pragma once
// Blocking work (files, MariaDB Connector/C) runs on a pool of blocking
// threads and is awaited, so no executor thread ever blocks on it.
//
//   auto rows = co_await tolm_asio::run_blocking([&] { return db.query(...); });
//
// The function's result travels back to the awaiting coroutine's executor.

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolm_asio {

// The process-wide pool of blocking threads, made on first use.
boost::asio::thread_pool& blocking_pool();

// The function runs on the pool; its result goes back to the awaiting
// coroutine's executor together with the hold on that executor's work, so
// once the result is on its way the pool thread holds nothing of the
// caller's context, which may end at once (a test's does).
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(F f) {
  static_assert(!std::is_void_v<R>, "return a HalvoResult<void> instead of void");
  static_assert(std::is_default_constructible_v<R>, "an exception of the function comes back beside a default value");
  auto start = [](auto handler, F fn) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto run = [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
      std::exception_ptr e;
      R r{};
      try {
        r = fn();
      } catch (...) {
        e = std::current_exception();
      }
      auto back = work.get_executor();
      boost::asio::post(back, [handler = std::move(handler), work = std::move(work), e, r = std::move(r)]() mutable {
        work.reset();
        std::move(handler)(e, std::move(r));
      });
    };
    boost::asio::post(blocking_pool(), std::move(run));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      std::move(start), boost::asio::use_awaitable, std::move(f));
}

}  // namespace tolm_asio
