#pragma once
// Local calendar time and the nanoseconds within its second; private to
// tolm-debug (lock names and panic log time stamps).

#include <time.h>

#include <chrono>
#include <cstdint>

namespace tolm_debug::detail {

struct LocalTime {
  struct tm tm;
  int64_t nanos;
};

inline LocalTime split_local_time(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  LocalTime out{};
  out.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  localtime_r(&tt, &out.tm);
  return out;
}

}  // namespace tolm_debug::detail
