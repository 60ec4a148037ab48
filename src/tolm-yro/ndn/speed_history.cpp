/*
 * Keeps a bounded run of speed samples, one per whole interval, in which older samples are scaled
 * by the decay factor at each step. create sets the capacity from the window, update appends, and
 * latest and average read the result clamped to 32 bits.
 */
#include "tolm_yro/ndn/speed_history.h"

#include <chrono>
#include <cmath>

#include <fmt/core.h>

namespace tolm_yro::ndn {

namespace {

uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;  // negative and NaN alike
  // Converting a double beyond the target's range is undefined, so large values are capped first.
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

int64_t micros(stack::Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

tolm_base::HalvoResult<SpeedHistory> SpeedHistory::create(uint32_t initial, const stack::SpeedHistorySettings& s,
                                                          uint64_t now) {
  const int64_t interval = micros(s.interval);
  const int64_t window = micros(s.window);
  // This ensures a capacity of at least 1, so update never leaves samples_ empty for latest and
  // average. A 10 s window of 3 s intervals keeps 3 samples.
  if (interval <= 0 || window < interval) {
    return tolm_base::HalvoError(
        tolm_base::HalvoErrorCode::InvalidParam,
        fmt::format("SpeedHistory::new/sample_interval error: interval {} us and window {} us keep no sample",
                    interval, window));
  }
  return SpeedHistory(static_cast<uint64_t>(window / interval), s.decay, static_cast<uint64_t>(interval), initial,
                      now);
}

// Each elapsed interval decays the old samples and appends the value. With decay 0.5, a history of
// 100 updated with 50 after 3.5 intervals becomes 12.5, 12.5, 25, 50.
void SpeedHistory::update(std::optional<uint32_t> value, uint64_t now) {
  if (now <= last_update_) return;
  uint64_t steps = (now - last_update_) / interval_;
  // The sample to repeat is read before a long gap clears the history.
  const double v = value ? double(*value) : double(latest());
  // Past the capacity every old sample would drop out anyway, so clearing gives the same result
  // with bounded work.
  if (steps > capacity_) {
    samples_.clear();
    steps = capacity_;
  }
  for (uint64_t i = 0; i < steps; ++i) {
    for (double& s : samples_) s *= attenuation_;
    samples_.push_back(v);
    if (samples_.size() > capacity_) samples_.pop_front();
  }
  // The clock moves to now even for part of an interval, so the remainder is not carried over.
  last_update_ = now;
}

uint32_t SpeedHistory::latest() const { return clamp_u32(samples_.back()); }

uint32_t SpeedHistory::average() const {
  double sum = 0;
  for (double s : samples_) sum += s;
  return clamp_u32(sum / double(samples_.size()));
}

}  // namespace tolm_yro::ndn
