#pragma once
// Awaiting a StateWaiterReceiver from Asio code:
//   co_await async_wait(receiver, boost::asio::use_awaitable);
// The completion runs on the awaiting task's executor, never inline on the
// thread that wakes the list.

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "tolm_yro/types/state_waiter.h"

namespace tolm_yro::types {

template <class Token>
auto async_wait(StateWaiterReceiver receiver, Token&& token) {
  return boost::asio::async_initiate<Token, void()>(
      [](auto handler, StateWaiterReceiver r) {
        auto ex = boost::asio::get_associated_executor(handler);
        r.on_ready([h = std::move(handler), ex]() mutable { boost::asio::post(ex, std::move(h)); });
      },
      token, std::move(receiver));
}

}  // namespace tolm_yro::types
