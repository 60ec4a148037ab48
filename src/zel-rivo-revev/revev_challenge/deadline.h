#pragma once
// Runs an operation against a deadline. The operation runs as a task of its
// own on a strand; when the deadline passes first, the caller gets Timeout at
// once and the operation is asked to stop (terminal cancellation) and ends
// on its own, holding only what it owns. A peer or a chain node that never
// answers therefore cannot hold the caller, nor the lock the caller holds.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_base/base/result.h"

namespace zel_rivo_revev::revev_challenge::detail {

template <class T, class MakeOp>
boost::asio::awaitable<tolm_base::HalvoResult<T>> run_with_deadline(MakeOp make_op, std::chrono::milliseconds limit,
                                                                    std::string what) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Chan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, tolm_base::HalvoResult<T>)>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(ex);
  auto chan = std::make_shared<Chan>(ex, 1);
  auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  auto slot = cancel->slot();
  boost::asio::co_spawn(
      strand,
      [chan, cancel, op = std::move(make_op)]() mutable -> boost::asio::awaitable<void> {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        auto r = co_await op();
        chan->try_send(boost::system::error_code{}, std::move(r));
      },
      boost::asio::bind_cancellation_slot(slot, boost::asio::detached));
  boost::asio::steady_timer timer(ex, limit);
  auto race = chan->async_receive(boost::asio::use_awaitable) || timer.async_wait(boost::asio::use_awaitable);
  auto won = co_await std::move(race);
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  boost::asio::post(strand, [cancel] { cancel->emit(boost::asio::cancellation_type::terminal); });
  co_return tolm_base::HalvoError(
      tolm_base::HalvoErrorCode::Timeout,
      what + " timed out after " + std::to_string(limit.count()) + " ms");
}

}  // namespace zel_rivo_revev::revev_challenge::detail
