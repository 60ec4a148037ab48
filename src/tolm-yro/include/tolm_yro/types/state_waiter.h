#pragma once
// StateWaiter: the list of one-shot waiters through which tunnels, streams,
// SN ping clients and download sessions let other tasks wait for a state
// change. The owner keeps the list inside the state its lock guards: a task
// adds a waiter under that lock and waits on the receiver after releasing
// it; the owner changes the state, moves the list out under the lock
// (`transfer`) and wakes it after releasing the lock. Waiters are woken in
// the order they were made. A list dropped before it was woken completes its
// receivers as canceled, so no waiter hangs on an owner that is gone.
//
// This header has no Asio in it; a coroutine awaits a receiver with
// `async_wait` of state_waiter_async.h.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tolm_yro::types {

namespace detail {

class WakeCallback {
 public:
  virtual ~WakeCallback() = default;
  virtual void run() = 0;
};

template <class F>
class WakeCallbackOf final : public WakeCallback {
 public:
  explicit WakeCallbackOf(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

// Shared by one waiter and its receiver.
class WaitSlot {
 public:
  // The first call completes the slot; later ones do nothing.
  void complete(bool canceled);
  bool done() const;
  bool canceled() const;
  // Runs `cb` once the slot is complete: at once, on this thread, when it
  // already is; else on the thread that completes it. One callback per slot.
  void on_complete(std::unique_ptr<WakeCallback> cb);

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  bool canceled_ = false;
  std::unique_ptr<WakeCallback> cb_;
};

}  // namespace detail

class StateWaiterReceiver {
 public:
  explicit StateWaiterReceiver(std::shared_ptr<detail::WaitSlot> slot) : slot_(std::move(slot)) {}

  // Woken, or its list was dropped unwoken.
  bool is_ready() const { return slot_->done(); }
  // The list was dropped before it woke this waiter.
  bool is_canceled() const { return slot_->canceled(); }
  // `f` (movable, called once, without arguments) runs when the receiver
  // becomes ready, or at once if it is.
  template <class F>
  void on_ready(F f) {
    slot_->on_complete(std::make_unique<detail::WakeCallbackOf<F>>(std::move(f)));
  }

 private:
  std::shared_ptr<detail::WaitSlot> slot_;
};

class StateWaiter {
 public:
  StateWaiter() = default;
  StateWaiter(StateWaiter&& other) noexcept : waiters_(std::move(other.waiters_)) { other.waiters_.clear(); }
  StateWaiter& operator=(StateWaiter&& other) noexcept;
  StateWaiter(const StateWaiter&) = delete;
  StateWaiter& operator=(const StateWaiter&) = delete;
  ~StateWaiter();

  // A new waiter at the end of the list; its receiver.
  StateWaiterReceiver new_waiter();
  // Completes every waiter, oldest first, and empties the list.
  void wake();
  // All waiters move to the returned list; this one is left empty.
  StateWaiter transfer();

  size_t len() const { return waiters_.size(); }
  bool is_empty() const { return waiters_.empty(); }

 private:
  std::vector<std::shared_ptr<detail::WaitSlot>> waiters_;
};

}  // namespace tolm_yro::types
