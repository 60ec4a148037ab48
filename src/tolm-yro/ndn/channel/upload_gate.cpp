/*
 * Admits a new upload session only below two session caps and while a token bucket, refilled with
 * time, still holds a whole token.
 */
#include "tolm_yro/ndn/channel/upload_gate.h"

#include <algorithm>

namespace tolm_yro::ndn::channel {

UploadGate::UploadGate(const UploadLimits& limits, uint64_t now)
    : limits_(limits), tokens_(double(limits.interest_burst)), last_fill_(now) {}

bool UploadGate::admit(uint32_t channel_sessions, uint32_t total_sessions, uint64_t now) {
  if (channel_sessions >= limits_.max_sessions_per_channel || total_sessions >= limits_.max_sessions_total) {
    return false;
  }
  std::lock_guard guard(mu_);
  if (now > last_fill_) {
    // At 10 interests per second, 100000 us add one token; the burst caps the sum.
    tokens_ = std::min(double(limits_.interest_burst),
                       tokens_ + double(now - last_fill_) * double(limits_.interests_per_second) / 1e6);
    last_fill_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

}  // namespace tolm_yro::ndn::channel
