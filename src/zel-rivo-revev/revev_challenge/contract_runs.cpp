/*
 * Limits how many contracts run at once and holds a failed one back for a growing wait. A caller
 * follows each successful try_add with a remove; both take the time in microseconds. One mutex
 * guards the running set and the back-offs.
 */
#include "zel_rivo_revev/revev_challenge/contract_runs.h"

#include <algorithm>

namespace zel_rivo_revev::revev_challenge {

ContractRuns::ContractRuns(size_t cap, uint64_t first_wait_s, uint64_t max_wait_s)
    : cap_(std::max<size_t>(cap, 1)),
      first_wait_s_(std::max<uint64_t>(first_wait_s, 1)),
      max_wait_s_(std::max(max_wait_s, first_wait_s_)) {}

bool ContractRuns::try_add(const tolm_base::ObjectId& id, uint64_t now) {
  std::lock_guard lock(mu_);
  if (running_.size() >= cap_) return false;
  if (auto b = backoff_.find(id); b != backoff_.end() && now < b->second.next_at) return false;
  return running_.insert(id).second;
}

void ContractRuns::remove(const tolm_base::ObjectId& id, bool succeeded, uint64_t now) {
  std::lock_guard lock(mu_);
  running_.erase(id);
  if (succeeded) {
    backoff_.erase(id);
    return;
  }
  // An outage fails every try alike: each failure doubles the wait before
  // the next one.
  constexpr uint64_t kUsPerSecond = 1000000;
  Backoff& b = backoff_[id];
  // With a first wait of 30 and a maximum of 100, failures in a row wait 30, 60, 100, 100 seconds;
  // zero marks a fresh entry.
  b.wait_s = b.wait_s == 0 ? first_wait_s_ : std::min(max_wait_s_, b.wait_s * 2);
  b.next_at = now + b.wait_s * kUsPerSecond;
}

bool ContractRuns::contains(const tolm_base::ObjectId& id) const {
  std::lock_guard lock(mu_);
  return running_.count(id) != 0;
}

bool ContractRuns::clear_backoff(const tolm_base::ObjectId& id) {
  std::lock_guard lock(mu_);
  return backoff_.erase(id) != 0;
}

}  // namespace zel_rivo_revev::revev_challenge
