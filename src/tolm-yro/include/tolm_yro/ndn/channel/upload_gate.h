#pragma once
// What a remote may ask of the local device's upload side: every new
// Interest (one that names no upload session the channel has) would cost a
// whole chunk in memory, so upload sessions are capped per channel and in
// total, and new Interests are rate-limited per remote. An Interest past
// any of them is dropped without an answer: the requester resends it within
// its Interest time-out and is served once the cap frees, whereas an answer
// such as Pending would cancel its session.

#include <cstdint>
#include <mutex>

namespace tolm_yro::ndn::channel {

struct UploadLimits {
  uint32_t max_sessions_per_channel = 64;
  uint32_t max_sessions_total = 1024;
  // Canceled sessions kept to repeat their error to a remote that asks
  // again: past either, a channel's oldest goes (or, when it has none, the
  // new one is not kept).
  uint32_t max_canceled_per_channel = 64;
  uint32_t max_canceled_total = 1024;
  // A token bucket per remote: new Interests per second, and the burst.
  uint32_t interests_per_second = 64;
  uint32_t interest_burst = 64;
};

// One per channel; the channel manager hands in the total.
class UploadGate {
 public:
  explicit UploadGate(const UploadLimits& limits, uint64_t now);

  // Whether a new Interest may go on to the event handler, with the channel's
  // and all channels' upload sessions as they stand; a refused Interest
  // spends no token.
  bool admit(uint32_t channel_sessions, uint32_t total_sessions, uint64_t now);

 private:
  const UploadLimits limits_;
  std::mutex mu_;
  double tokens_;
  uint64_t last_fill_;
};

}  // namespace tolm_yro::ndn::channel
