/*
 * Limits posts per remote device with token buckets, held in one table under a mutex. admit and
 * take both find the remote's bucket and refill it for the time passed; admit refuses when less
 * than one token is left, while take charges one regardless, lets the balance go negative and
 * tells how long to wait. A per_second of 0 or less turns the limit off without touching the
 * table.
 */
#include "tolm_mini/stack/post_rate_limit.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tolm_mini::stack {

PostRateLimiter::Clock PostRateLimiter::steady_clock() {
  return [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
}

PostRateLimiter::PostRateLimiter(PostRateLimit limit, Clock clock) : limit_(limit), clock_(std::move(clock)) {}

void PostRateLimiter::refill(Bucket& b, uint64_t now) const {
  // The clock is read before the lock, so a thread may bring an older now; this test keeps the
  // unsigned difference from wrapping, and the max below keeps at from going back.
  if (now > b.at) {
    b.tokens = std::min(limit_.burst, b.tokens + static_cast<double>(now - b.at) / 1e6 * limit_.per_second);
  }
  b.at = std::max(b.at, now);
}

void PostRateLimiter::make_room(uint64_t now) {
  // A full bucket can go without loss, since its remote would start again with a full one.
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    it = it->second.tokens >= limit_.burst ? buckets_.erase(it) : std::next(it);
  }
  if (buckets_.size() < limit_.max_remotes) return;
  auto idle = std::min_element(buckets_.begin(), buckets_.end(),
                               [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
  buckets_.erase(idle);
}

PostRateLimiter::Bucket& PostRateLimiter::bucket_of(const tolm_base::DeviceId& remote, uint64_t now) {
  auto it = buckets_.find(remote);
  if (it == buckets_.end()) {
    if (buckets_.size() >= std::max<size_t>(limit_.max_remotes, 1)) make_room(now);
    it = buckets_.emplace(remote, Bucket{limit_.burst, now}).first;
  }
  refill(it->second, now);
  return it->second;
}

bool PostRateLimiter::admit(const tolm_base::DeviceId& remote) {
  if (limit_.per_second <= 0) return true;
  const uint64_t now = clock_();
  std::lock_guard lock(mu_);
  Bucket& b = bucket_of(remote, now);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

uint64_t PostRateLimiter::take(const tolm_base::DeviceId& remote) {
  if (limit_.per_second <= 0) return 0;
  const uint64_t now = clock_();
  std::lock_guard lock(mu_);
  Bucket& b = bucket_of(remote, now);
  b.tokens -= 1;
  if (b.tokens >= 0) return 0;
  // The debt over the rate, in microseconds: at 2 a second a balance of -1 waits 500000.
  return static_cast<uint64_t>(std::ceil(-b.tokens / limit_.per_second * 1e6));
}

size_t PostRateLimiter::remotes() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace tolm_mini::stack
