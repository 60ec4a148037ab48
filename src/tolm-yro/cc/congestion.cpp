/*
 * Turns round-trip samples into a smoothed rtt and a retransmission timeout, and passes both, with
 * the delay, to the controller the configuration picks. The arithmetic runs in whole microseconds,
 * with the smoothed rtt kept eightfold. The timeout adds a deviation that can rise at once but
 * falls in steps.
 */
#include "tolm_yro/cc/congestion.h"

#include <algorithm>
#include <variant>

#include "tolm_yro/cc/bbr.h"
#include "tolm_yro/cc/ledbat.h"

namespace tolm_yro::cc {

uint64_t micros_of(Duration d) {
  auto c = d.count();
  return c <= 0 ? 0 : static_cast<uint64_t>(c) / 1000;
}

Duration from_micros(uint64_t us) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX) / 1000;
  return Duration(static_cast<int64_t>(std::min(us, kMax)) * 1000);
}

std::unique_ptr<CongestionControl> make_controller(uint64_t mss, const CcConfig& config, uint64_t now) {
  if (const auto* ledbat = std::get_if<LedbatConfig>(&config.algorithm)) {
    return std::make_unique<LedbatCongestion>(mss, *ledbat, now);
  }
  return std::make_unique<BbrCongestion>(mss, std::get<BbrConfig>(config.algorithm));
}

Congestion::Congestion(uint64_t mss, const CcConfig& config, uint64_t now)
    : config_(config), rto_(config.init_rto), controller_(make_controller(mss, config, now)) {}

void Congestion::on_estimate(Duration rtt, Duration delay) {
  // Bounded so that eight times a sample never overflows; a real rtt is far
  // below this (about 36 years).
  constexpr uint64_t kMaxSample = uint64_t{1} << 50;
  auto m = static_cast<int64_t>(std::clamp<uint64_t>(micros_of(rtt), 1, kMaxSample));
  auto min = static_cast<int64_t>(std::min(micros_of(config_.min_rto), kMaxSample));
  // The clamp keeps m at 1 or more, so zero can only mean no sample yet.
  if (srtt8_ == 0) {
    srtt8_ = 8 * m;
    mdev_ = 2 * m;
    rttvar_ = std::max(mdev_, min);
    mdev_max_ = rttvar_;
  } else {
    int64_t err = m - srtt8_ / 8;
    srtt8_ += err;
    if (err >= 0) {
      mdev_ += err - mdev_ / 4;
    } else {
      int64_t t = -err - mdev_ / 4;
      // When the rtt falls, growth of the deviation is cut to an eighth, so a faster path hardly
      // lengthens the timeout.
      if (t > 0) t >>= 3;
      mdev_ += t;
    }
    // With a 200 ms floor, 300 ms after a first 100 ms makes mdev_ 350000; rttvar_ jumps there,
    // and the timeout is 125000 + 350000 = 475000 us.
    if (mdev_ > mdev_max_) {
      rttvar_ = std::max(rttvar_, mdev_);
    } else if (mdev_ < mdev_max_) {
      rttvar_ -= (rttvar_ - mdev_max_) / 4;
    }
    mdev_max_ = min;
  }
  srtt_ = from_micros(static_cast<uint64_t>(srtt8_ / 8));
  rto_ = from_micros(static_cast<uint64_t>(srtt8_ / 8 + rttvar_));
  controller_->on_estimate(srtt_, rto_, delay);
}

}  // namespace tolm_yro::cc
