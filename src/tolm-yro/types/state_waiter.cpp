/*
 * Lets callers wait for a one-time wake-up. Each receiver shares a slot with the list, and the
 * slot completes once, as woken or as canceled. The slot's mutex decides whether completion or
 * callback registration comes first.
 */
#include "tolm_yro/types/state_waiter.h"

namespace tolm_yro::types {
namespace detail {

void WaitSlot::complete(bool canceled) {
  std::unique_ptr<WakeCallback> cb;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    canceled_ = canceled;
    cb = std::move(cb_);
  }
  // Run outside the lock, so a callback may query this slot without deadlocking on mu_.
  if (cb) cb->run();
}

bool WaitSlot::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool WaitSlot::canceled() const {
  std::lock_guard lock(mu_);
  return canceled_;
}

void WaitSlot::on_complete(std::unique_ptr<WakeCallback> cb) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      cb_ = std::move(cb);
      return;
    }
  }
  cb->run();
}

}  // namespace detail

StateWaiter& StateWaiter::operator=(StateWaiter&& other) noexcept {
  if (this != &other) {
    // Waiters held before the assignment would otherwise never complete.
    for (auto& w : waiters_) w->complete(true);
    waiters_ = std::move(other.waiters_);
    other.waiters_.clear();
  }
  return *this;
}

StateWaiter::~StateWaiter() {
  for (auto& w : waiters_) w->complete(true);
}

StateWaiterReceiver StateWaiter::new_waiter() {
  auto slot = std::make_shared<detail::WaitSlot>();
  waiters_.push_back(slot);
  return StateWaiterReceiver(std::move(slot));
}

void StateWaiter::wake() {
  // Detached first, so a waiter added by a callback waits for the next wake.
  std::vector<std::shared_ptr<detail::WaitSlot>> list = std::move(waiters_);
  waiters_.clear();
  for (auto& w : list) w->complete(false);
}

StateWaiter StateWaiter::transfer() {
  StateWaiter out;
  out.waiters_ = std::move(waiters_);
  waiters_.clear();
  return out;
}

}  // namespace tolm_yro::types
