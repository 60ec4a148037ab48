#pragma once
// How many posts the request front takes from one remote device: a token
// bucket per device (the stream's remote, never a claimed tolm-source),
// so one peer cannot keep the router handlers, and the chain work behind
// them, busy. tolm-dec-id is what a peer claims, not a right, so the bucket
// is the device's whatever DEC it names.
//
// The table of buckets is bounded: past max_remotes, the buckets that have
// refilled (they hold nothing a fresh one would not) go, then the one idle
// longest.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "tolm_base/objects/device.h"

namespace tolm_mini::stack {

struct PostRateLimit {
  // Posts a second a device is given back; 0 takes every post.
  double per_second = 10;
  // Posts a device may send at once.
  double burst = 50;
  size_t max_remotes = 4096;
};

class PostRateLimiter {
 public:
  // Microseconds of a steady clock.
  using Clock = std::function<uint64_t()>;
  static Clock steady_clock();

  explicit PostRateLimiter(PostRateLimit limit, Clock clock = steady_clock());

  // Takes one post of `remote` when its bucket has one.
  bool admit(const tolm_base::DeviceId& remote);
  // Takes one request of `remote` whether or not its bucket has one: 0
  // when it had, else the microseconds until the one it now owes is given
  // back. The bucket goes into debt, so those who wait are served in turn,
  // each at the rate.
  uint64_t take(const tolm_base::DeviceId& remote);
  const PostRateLimit& limit() const { return limit_; }
  size_t remotes() const;

 private:
  struct Bucket {
    double tokens = 0;
    uint64_t at = 0;
  };
  void refill(Bucket& b, uint64_t now) const;
  void make_room(uint64_t now);
  // The bucket of `remote`, made full when there is none; under mu_.
  Bucket& bucket_of(const tolm_base::DeviceId& remote, uint64_t now);

  PostRateLimit limit_;
  Clock clock_;
  mutable std::mutex mu_;
  std::map<tolm_base::DeviceId, Bucket> buckets_;
};

}  // namespace tolm_mini::stack
