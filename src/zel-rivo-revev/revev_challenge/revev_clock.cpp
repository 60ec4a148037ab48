/*
 * Implements a clock for tests that moves only when told to. A sleep records its length, runs the
 * hook and adds the length to the time, until the budget of sleeps is spent and the clock reports
 * itself stopped. One mutex guards the state.
 */
#include "zel_rivo_revev/revev_challenge/revev_clock.h"

namespace zel_rivo_revev::revev_challenge {

boost::asio::awaitable<void> ManualRevevClock::sleep(std::chrono::milliseconds d) {
  std::function<void(size_t)> hook;
  size_t index = 0;
  {
    std::lock_guard lock(mu_);
    index = waits_.size();
    // Recorded in whole seconds, so 1500 ms is noted as 1 although the time moves by 1500000
    // microseconds.
    waits_.push_back(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    hook = on_sleep_;
  }
  // Called with the mutex released, so the hook may itself use the clock, for instance to advance
  // it.
  if (hook) hook(index);
  std::lock_guard lock(mu_);
  if (budget_ == 0) {
    stopped_ = true;
    co_return;
  }
  --budget_;
  now_ += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

uint64_t ManualRevevClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualRevevClock::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void ManualRevevClock::set_now(uint64_t now_us) {
  std::lock_guard lock(mu_);
  now_ = now_us;
}

void ManualRevevClock::advance(std::chrono::microseconds d) {
  std::lock_guard lock(mu_);
  now_ += static_cast<uint64_t>(d.count());
}

void ManualRevevClock::set_budget(size_t sleeps) {
  std::lock_guard lock(mu_);
  budget_ = sleeps;
  stopped_ = false;
}

void ManualRevevClock::set_on_sleep(std::function<void(size_t)> hook) {
  std::lock_guard lock(mu_);
  on_sleep_ = std::move(hook);
}

std::vector<uint64_t> ManualRevevClock::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

}  // namespace zel_rivo_revev::revev_challenge
