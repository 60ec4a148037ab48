#pragma once
// What keeps a waiting operation's handler outside Asio (a callback wait, a
// direction of a polled stream) lets it go when the handler's execution
// context shuts down. Asio destroys the handlers it holds then, which ends
// the tasks they would resume; one kept elsewhere would outlive the context
// instead, holding its task's frame, and the frame the holder (a cycle,
// never freed), and a later wake-up would post to the context that is gone.
//
// Include only in sources that run Asio.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace tolm_asio {

class ContextWaiter {
 public:
  virtual ~ContextWaiter() = default;
  // The context shuts down: the waiting handler, if any, and the executor
  // go, without being run; anything later finds nothing to resume.
  virtual void drop_at_shutdown() = 0;
};

// Called as `waiter` starts to wait on an executor of its context; it is
// held weakly. False when that context has shut down already: the waiter
// must not keep a handler then.
bool enlist_for_shutdown(const boost::asio::any_io_executor& ex, const std::shared_ptr<ContextWaiter>& waiter);

}  // namespace tolm_asio
