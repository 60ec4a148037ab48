#pragma once
// SpeedHistory: the decaying record of speed samples that every session,
// channel, task and group of the chunk transfer keeps. Its owner feeds it once
// per statistic interval; each whole sample interval that passed decays the
// kept samples and appends one more, so the average leans on recent speeds.

#include <cstdint>
#include <deque>
#include <optional>

#include "tolm_base/base/result.h"
#include "tolm_yro/stack/yro_stack_config.h"

namespace tolm_yro::ndn {

class SpeedHistory {
 public:
  // One sample `initial`, last updated at `now` (microseconds). InvalidParam
  // when the settings keep no sample: an interval under a microsecond, or a
  // window shorter than one interval.
  [[nodiscard]] static tolm_base::HalvoResult<SpeedHistory> create(uint32_t initial,
                                                                   const stack::SpeedHistorySettings& settings,
                                                                   uint64_t now);

  // Records `value` (or, without one, the newest sample again) once for each
  // whole interval since the last update, then remembers `now`.
  void update(std::optional<uint32_t> value, uint64_t now);

  // Both clamped to 0 ..= 4294967295.
  uint32_t latest() const;
  uint32_t average() const;

  uint64_t capacity() const { return capacity_; }
  uint64_t last_update() const { return last_update_; }
  // Oldest first; never empty.
  const std::deque<double>& samples() const { return samples_; }

 private:
  SpeedHistory(uint64_t capacity, double attenuation, uint64_t interval, uint32_t initial, uint64_t now)
      : capacity_(capacity), attenuation_(attenuation), interval_(interval), samples_{double(initial)},
        last_update_(now) {}

  uint64_t capacity_;
  double attenuation_;
  uint64_t interval_;  // microseconds
  std::deque<double> samples_;
  uint64_t last_update_;
};

}  // namespace tolm_yro::ndn
