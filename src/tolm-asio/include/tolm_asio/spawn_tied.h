#pragma once
// Spawns a task on a strand with its cancellation slot tied to a signal that
// a shared holder keeps, and keeps the holder until the task is through.
//
//   tolm_asio::spawn_tied(strand, side(race), race->cancel, race);
//   ...
//   asio::post(strand, [race] { race->cancel.emit(asio::cancellation_type::terminal); });
//
// The task's frame is not the last user of its slot: after the body has
// ended, the spawn clears the slot on the strand, and only then calls the
// completion. A signal that went with the body's last handle on its holder
// was freed by then, and the clearing wrote into freed memory. Here the
// completion holds the holder and lets it go from the strand, after that
// last step.
//
// Include only in the few sources that run coroutines on Asio.

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace tolm_asio {

// `signal` must live inside what `holder` keeps.
template <class Strand, class Holder>
void spawn_tied(const Strand& strand, boost::asio::awaitable<void> task, boost::asio::cancellation_signal& signal,
                std::shared_ptr<Holder> holder) {
  auto done = [strand, holder = std::move(holder)](std::exception_ptr) mutable {
    boost::asio::post(strand, [held = std::move(holder)] {});
  };
  boost::asio::co_spawn(strand, std::move(task), boost::asio::bind_cancellation_slot(signal.slot(), std::move(done)));
}

}  // namespace tolm_asio
