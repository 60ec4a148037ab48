#pragma once
// A line that a failing loop repeats on its back-off (a sync that fails
// again after 60 s, 120 s, ... up to an hour, for as long as the service it
// asks is away) passes a BackoffLogLimiter: once per step of that schedule
// (the first, then after 60 s, 120 s, ... doubling to an hour), then, with
// the schedule at its end, once a day, the line that passes saying how many
// were held back since the last. A pause of more than two hours (the loop
// got through) starts the schedule over.
//
//   TOLM_BACKOFF_LIMITED(LogLevel::Error, limiter_, kTarget, "get sn from meta failed! name={}, {}", name, e);

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "tolm_base/log/log.h"

namespace tolm_base::log {

class BackoffLogLimiter {
 public:
  static constexpr uint64_t kFirstStepUs = 60'000'000;
  static constexpr uint64_t kLastStepUs = 3'600'000'000;
  static constexpr uint64_t kAfterLastUs = 86'400'000'000;

  // On the steady clock.
  bool allow(uint64_t& suppressed) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return allow_at(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                    suppressed);
  }

  // On the caller's clock, in microseconds. A loop's step comes a little
  // early or late by the work before its line: a tenth of the step counts
  // as on time. A clock that went back counts as no time passed.
  bool allow_at(uint64_t now_us, uint64_t& suppressed) {
    std::lock_guard lock(mu_);
    const bool seen = seen_;
    const uint64_t since_seen = seen && now_us > last_seen_ ? now_us - last_seen_ : 0;
    const uint64_t since_passed = seen && now_us > last_passed_ ? now_us - last_passed_ : 0;
    seen_ = true;
    last_seen_ = std::max(last_seen_, now_us);
    if (seen && since_seen > 2 * kLastStepUs) step_ = 0;
    if (seen && step_ != 0 && since_passed < step_ - step_ / 10) {
      ++held_;
      return false;
    }
    step_ = step_ == 0 ? kFirstStepUs : step_ >= kLastStepUs ? kAfterLastUs : std::min(2 * step_, kLastStepUs);
    last_passed_ = now_us;
    suppressed = held_;
    held_ = 0;
    return true;
  }

 private:
  std::mutex mu_;
  bool seen_ = false;
  uint64_t last_seen_ = 0;
  uint64_t last_passed_ = 0;
  // The least time to the next line that passes; 0: the next passes.
  uint64_t step_ = 0;
  uint64_t held_ = 0;
};

}  // namespace tolm_base::log

// `format` and its arguments as the line reads, through `limiter` (a
// BackoffLogLimiter) on the steady clock; a line that passes after some were
// held back ends in ", suppressed=" and their count. A level that is off
// costs the limiter nothing.
#define TOLM_BACKOFF_LIMITED(level, limiter, target, format, ...)                                              \
  do {                                                                                                         \
    uint64_t tolm_backoff_held_ = 0;                                                                           \
    if (::tolm_base::log::level_enabled(level) && (limiter).allow(tolm_backoff_held_)) {                       \
      if (tolm_backoff_held_ == 0) {                                                                           \
        ::tolm_base::log::write(level, target, __FILE__, __LINE__, format __VA_OPT__(, ) __VA_ARGS__);         \
      } else {                                                                                                 \
        ::tolm_base::log::write(level, target, __FILE__, __LINE__, format ", suppressed={}" __VA_OPT__(, )     \
                                                                       __VA_ARGS__, tolm_backoff_held_);       \
      }                                                                                                        \
    }                                                                                                          \
  } while (0)
