#pragma once
// A one-shot wake-up for a task that waits for another to finish: the
// waiter makes it on its own executor, hands it over and waits; the other
// side sets it once, from any thread. Setting it before the wait began, or
// after the waiter gave up, is harmless. Only for the sources of this
// component that run coroutines: it brings Asio's channel.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolm_mini::resolver {

class OneShot {
 public:
  explicit OneShot(const boost::asio::any_io_executor& ex) : chan_(ex, 1) {}
  static boost::asio::awaitable<std::shared_ptr<OneShot>> make() {
    co_return std::make_shared<OneShot>(co_await boost::asio::this_coro::executor);
  }
  void set() { (void)chan_.try_send(boost::system::error_code{}); }
  boost::asio::awaitable<void> wait() {
    (void)co_await chan_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> chan_;
};

}  // namespace tolm_mini::resolver
