/*
 * Bounded queue of send commands with room for one waiting consumer, which drains it with try_take
 * and then registers a one-shot callback through on_ready. Offers, pokes and close take that
 * callback out of wake_ under mu_ and run it after unlocking, so it may call back into the queue
 * without deadlock.
 */
#include "tolm_yro/tunnel/tcp_send_queue.h"

namespace tolm_yro::tunnel {

bool TcpSendQueue::offer(TcpSendCommand cmd) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // Closing refuses new commands but keeps those already queued, which is why drained() needs
    // both conditions.
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(cmd));
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  if (wake) wake();
  return true;
}

void TcpSendQueue::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  if (wake) wake();
}

std::optional<TcpSendCommand> TcpSendQueue::try_take() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  TcpSendCommand cmd = std::move(items_.front());
  items_.pop_front();
  return cmd;
}

bool TcpSendQueue::empty() const {
  std::lock_guard lock(mu_);
  return items_.empty();
}

size_t TcpSendQueue::len() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

bool TcpSendQueue::drained() const {
  std::lock_guard lock(mu_);
  return closed_ && items_.empty();
}

void TcpSendQueue::on_ready(std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock the producers take, so no offer or close can slip in between the
    // check and the registration.
    if (items_.empty() && !closed_ && !poked_) {
      wake_ = std::move(wake);
      return;
    }
    wake_ = nullptr;
    poked_ = false;
  }
  wake();
}

void TcpSendQueue::poke() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    wake = std::move(wake_);
    wake_ = nullptr;
    // Nobody waiting yet: the consumer is between its last look at the ring
    // and its sleep, and must not sleep on what was just written.
    poked_ = !wake;
  }
  if (wake) wake();
}

}  // namespace tolm_yro::tunnel
