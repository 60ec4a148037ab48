#pragma once
// Awaits an operation against a deadline, safely on a multi-threaded
// executor.
//
//   auto got = co_await tolm_asio::before_deadline(lookup(host), deadline);
//   if (!got) ...  // the deadline came first; the operation is asked to stop
//
// Asio's parallel groups (and the `||` of its awaitable operators) are not
// used for this: the winning branch emits the loser's cancellation signal on
// its own thread while the loser, on another thread of the pool, may be
// installing its next cancellation handler in that same signal, and the
// signals are not thread-safe (the daemon's heap was corrupted that way).
// Here the operation runs as a task of its own on a strand and reports
// through a channel; the timer reports through the same channel; the first
// report wins; a late operation is asked to stop on its strand and ends on its
// own, holding only what it owns.
//
// Include only in the few sources that run coroutines on Asio: this header
// brings Asio's channel and timer.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_asio/spawn_tied.h"

namespace tolm_asio {
namespace detail {

template <class R>
struct DeadlineRace {
  using Chan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<R>)>;
  // Room for both reports: neither sender ever waits, and the loser's report
  // is dropped with the channel.
  explicit DeadlineRace(const boost::asio::any_io_executor& ex) : chan(ex, 2) {}
  Chan chan;
  boost::asio::cancellation_signal cancel;
  // Touched only on the operation's strand: a stop asked for after the
  // operation ended is not emitted into a signal whose handlers are stale.
  bool op_done = false;
};

// A plain coroutine function, so that what it needs lives in its own frame.
template <class R>
boost::asio::awaitable<void> report_to(std::shared_ptr<DeadlineRace<R>> race, boost::asio::awaitable<R> op) {
  struct Done {
    DeadlineRace<R>& race;
    ~Done() { race.op_done = true; }
  } done{*race};
  // A terminal cancellation ends the awaited step with an error code, not an
  // exception: the operation decides what that means.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  R r = co_await std::move(op);
  (void)race->chan.try_send(boost::system::error_code{}, std::optional<R>(std::move(r)));
}

}  // namespace detail

// The operation's result, or nullopt when the deadline came first.
template <class R>
boost::asio::awaitable<std::optional<R>> before_deadline(boost::asio::awaitable<R> op,
                                                         boost::asio::steady_timer::time_point deadline) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto race = std::make_shared<detail::DeadlineRace<R>>(ex);
  spawn_tied(strand, detail::report_to<R>(race, std::move(op)), race->cancel, race);
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([race](const boost::system::error_code& ec) {
    if (!ec) (void)race->chan.try_send(boost::system::error_code{}, std::optional<R>());
  });
  auto [ec, got] = co_await race->chan.async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (ec || !got) {
    asio::post(strand, [race] {
      if (!race->op_done) race->cancel.emit(asio::cancellation_type::terminal);
    });
    co_return std::nullopt;
  }
  co_return std::move(got);
}

}  // namespace tolm_asio
