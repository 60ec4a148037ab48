/*
 * Steers a send window by delay: the further the queuing delay lies below a target, the faster the
 * window grows, and above the target it shrinks. on_estimate feeds each delay sample into two
 * histories, and on_ack takes the gap between their lowest values as the queuing delay.
 * on_time_escape has to be called with the current time, or the base history does not rotate and
 * an old low delay stays its minimum. Loss halves the window and a missing response resets it,
 * with min_cwnd_ as the floor.
 */
#include "tolm_yro/cc/ledbat.h"

#include <algorithm>
#include <cmath>

namespace tolm_yro::cc {

namespace {

uint64_t ledbat_sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// Saturating float-to-integer: above the range gives its end, NaN gives 0.
int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int64_t smallest(const std::vector<int64_t>& slots) { return *std::min_element(slots.begin(), slots.end()); }

}  // namespace

// last_rotation_ starts one interval in the past, clamped at 0, so once now has reached a full
// interval the first later on_time_escape rotates.
LedbatCongestion::LedbatCongestion(uint64_t mss, const LedbatConfig& config, uint64_t now)
    : mss_(mss),
      last_rotation_(now - std::min(now, micros_of(config.base_history_interval))),
      base_history_(std::max<uint64_t>(config.history_size, 1), kEmpty),
      current_history_(std::max<uint64_t>(config.history_size, 1), kEmpty),
      target_(config.target),
      min_cwnd_(ledbat_sat_mul(mss, config.min_cwnd)),
      gain_(ledbat_sat_mul(mss, config.gain)),
      max_cwnd_(ledbat_sat_mul(mss, config.max_cwnd)),
      base_history_interval_(config.base_history_interval),
      cwnd_(min_cwnd_) {}

void LedbatCongestion::on_estimate(Duration, Duration, Duration delay) {
  auto d = static_cast<int64_t>(std::min<uint64_t>(micros_of(delay), INT64_MAX - 1));
  base_history_.back() = std::min(base_history_.back(), d);
  current_history_.erase(current_history_.begin());
  current_history_.push_back(d);
}

void LedbatCongestion::on_ack(uint64_t, uint64_t acked, std::optional<uint64_t>, uint64_t) {
  // Both are non-negative, so the difference cannot overflow; two empty
  // histories give a queuing delay of 0.
  int64_t queuing = smallest(current_history_) - smallest(base_history_);
  auto target_us = static_cast<double>(micros_of(target_));
  double off_target = (target_us - static_cast<double>(queuing)) / target_us;
  double ratio = static_cast<double>(std::min(acked, cwnd_)) / static_cast<double>(std::max(acked, cwnd_));
  // With a gain_ of 1000, a quarter of the window acked and a queuing delay at half the target,
  // 1000 * 0.25 * 0.5 gives 125; at twice the target it gives -250.
  int64_t delta = saturate_i64(static_cast<double>(gain_) * ratio * off_target);
  uint64_t next;
  if (delta >= 0) {
    next = sat_add(cwnd_, static_cast<uint64_t>(delta));
  } else {
    uint64_t down = delta == INT64_MIN ? uint64_t{1} << 63 : static_cast<uint64_t>(-delta);
    next = down >= cwnd_ ? 0 : cwnd_ - down;
  }
  cwnd_ = std::max(next, min_cwnd_);
}

void LedbatCongestion::on_loss(uint64_t) { cwnd_ = std::max(min_cwnd_, cwnd_ / 2); }

Duration LedbatCongestion::on_no_resp(Duration rto, uint64_t) {
  cwnd_ = min_cwnd_;
  return rto > Duration::max() / 2 ? Duration::max() : rto * 2;
}

void LedbatCongestion::on_time_escape(uint64_t now) {
  if (now <= last_rotation_ || now - last_rotation_ <= micros_of(base_history_interval_)) return;
  last_rotation_ = now;
  base_history_.erase(base_history_.begin());
  base_history_.push_back(kEmpty);
  // With no sample left in the base history the recent ones have nothing to be compared with, so
  // both are emptied and on_ack sees a delay of 0.
  if (std::all_of(base_history_.begin(), base_history_.end(), [](int64_t v) { return v == kEmpty; })) {
    std::fill(current_history_.begin(), current_history_.end(), kEmpty);
  }
}

}  // namespace tolm_yro::cc
