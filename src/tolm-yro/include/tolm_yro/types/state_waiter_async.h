#pragma once
// Awaiting a StateWaiterReceiver from Asio code:
//   co_await async_wait(receiver);
// through tolm-asio's callback bridge: the task resumes on its own
// executor, never inline on the thread that wakes the list; a cancelled
// wait ends at once (false), and the task's context shutting down frees it.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tolm_asio/callback_wait.h"
#include "tolm_yro/types/state_waiter.h"

namespace tolm_yro::types {

// True once the receiver is ready (woken, or its list dropped).
inline boost::asio::awaitable<bool> async_wait(StateWaiterReceiver receiver) {
  co_return co_await tolm_asio::await_callback<void>(
      [&receiver](tolm_asio::Callback<void> done) { receiver.on_ready(std::move(done)); });
}

}  // namespace tolm_yro::types
