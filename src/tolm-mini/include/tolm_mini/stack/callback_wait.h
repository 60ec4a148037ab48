#pragma once
// A transport operation that reports through a callback, possibly later
// and on a transport thread, as an awaitable step on the caller's
// executor. The operation must call back once; until it does, the caller
// waits.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolm_mini::stack {

template <class T>
boost::asio::awaitable<T> await_callback(std::function<void(std::function<void(T)>)> start) {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Shared {
    std::mutex mu;
    std::optional<T> value;
  };
  const auto ex = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<Shared>();
  auto chan = std::make_shared<Channel>(ex, 1);
  start([shared, chan](T v) {
    {
      std::lock_guard lock(shared->mu);
      shared->value.emplace(std::move(v));
    }
    (void)chan->try_send(boost::system::error_code{});
  });
  for (;;) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->value) co_return std::move(*shared->value);
    }
    (void)co_await chan->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace tolm_mini::stack
