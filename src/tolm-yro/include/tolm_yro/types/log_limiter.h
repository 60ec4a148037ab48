#pragma once
// What the transport logs per datagram, package or accepted connection,
// which an outside sender can make as often as it likes: such a line passes
// a LogLimiter, at most once a second, and the next line that passes says
// how many it held back.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "tolm_base/log/log.h"

namespace tolm_yro::types {

class LogLimiter {
 public:
  // On the steady clock.
  bool allow(uint64_t& suppressed) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return allow_at(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                    suppressed);
  }

  // On the caller's clock (microseconds; the stack's transport time, which
  // tests move by hand). A clock that went back counts as no time passed.
  bool allow_at(uint64_t now_us, uint64_t& suppressed) {
    std::lock_guard lock(mu_);
    if (logged_ && (now_us <= last_ || now_us - last_ < kIntervalUs)) {
      ++held_;
      return false;
    }
    logged_ = true;
    last_ = now_us;
    suppressed = held_;
    held_ = 0;
    return true;
  }

 private:
  static constexpr uint64_t kIntervalUs = 1'000'000;
  std::mutex mu_;
  bool logged_ = false;
  uint64_t last_ = 0;
  uint64_t held_ = 0;
};

}  // namespace tolm_yro::types

// A line a remote can make as often as it sends, through `limiter` at the
// transport time `now`: its text and level as they are, followed by
// ", suppressed=" and the count held back since the last one that passed.
// A level that is off costs the limiter nothing.
#define TOLM_LIMITED(level, limiter, now, target, format, ...)                                     \
  do {                                                                                             \
    uint64_t tolm_limited_held_ = 0;                                                               \
    if (::tolm_base::log::level_enabled(level) && (limiter).allow_at((now), tolm_limited_held_)) { \
      ::tolm_base::log::write(level, target, __FILE__, __LINE__,                                   \
                              format ", suppressed={}" __VA_OPT__(, ) __VA_ARGS__,                 \
                              tolm_limited_held_);                                                 \
    }                                                                                              \
  } while (0)
#define TOLM_LIMITED_ERROR(limiter, now, target, ...) \
  TOLM_LIMITED(::tolm_base::log::LogLevel::Error, limiter, now, target, __VA_ARGS__)
#define TOLM_LIMITED_WARN(limiter, now, target, ...) \
  TOLM_LIMITED(::tolm_base::log::LogLevel::Warn, limiter, now, target, __VA_ARGS__)
#define TOLM_LIMITED_INFO(limiter, now, target, ...) \
  TOLM_LIMITED(::tolm_base::log::LogLevel::Info, limiter, now, target, __VA_ARGS__)

// The same through a limiter of the line's own call site, one for the
// process, on the steady clock: for a line every remote reaches (a
// handshake, a box) in code that keeps no limiter of its own.
#define TOLM_SITE_LIMITED(level, target, format, ...)                                                  \
  do {                                                                                                 \
    if (::tolm_base::log::level_enabled(level)) {                                                      \
      static ::tolm_yro::types::LogLimiter tolm_site_limiter_;                                         \
      uint64_t tolm_site_held_ = 0;                                                                    \
      if (tolm_site_limiter_.allow(tolm_site_held_)) {                                                 \
        ::tolm_base::log::write(level, target, __FILE__, __LINE__,                                     \
                                format ", suppressed={}" __VA_OPT__(, ) __VA_ARGS__, tolm_site_held_); \
      }                                                                                                \
    }                                                                                                  \
  } while (0)
#define TOLM_SITE_LIMITED_ERROR(target, ...) TOLM_SITE_LIMITED(::tolm_base::log::LogLevel::Error, target, __VA_ARGS__)
#define TOLM_SITE_LIMITED_WARN(target, ...) TOLM_SITE_LIMITED(::tolm_base::log::LogLevel::Warn, target, __VA_ARGS__)
#define TOLM_SITE_LIMITED_INFO(target, ...) TOLM_SITE_LIMITED(::tolm_base::log::LogLevel::Info, target, __VA_ARGS__)
