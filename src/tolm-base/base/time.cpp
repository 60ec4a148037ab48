/*
 * Converts between system_clock and a uint64_t count of microseconds offset by kUnixEpochTime, and
 * prints such counts as UTC text. Both conversions pin moments before 1970 to the Unix epoch, and
 * the way back to system_clock is also capped at the latest moment that clock can hold. Printing
 * uses integer arithmetic alone, so neither that cap nor the local time zone affects it.
 */
#include "tolm_base/base/time.h"

#include <fmt/core.h>

namespace tolm_base::base::time {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::system_clock;

uint64_t halvo_time_now() { return halvo_time_from_system_time(system_clock::now()); }

uint64_t halvo_time_from_system_time(system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return kUnixEpochTime;
  // Sub-microsecond parts are dropped.
  return static_cast<uint64_t>(duration_cast<microseconds>(since).count()) + kUnixEpochTime;
}

system_clock::time_point halvo_time_to_system_time(uint64_t v) {
  if (v <= kUnixEpochTime) return system_clock::time_point();
  uint64_t d = v - kUnixEpochTime;
  constexpr auto kMaxUs = duration_cast<microseconds>(system_clock::duration::max()).count();
  // The count is capped before it is scaled to the clock's own tick, because with nanosecond ticks
  // the multiplication by 1000 would overflow int64_t.
  if (d > static_cast<uint64_t>(kMaxUs)) d = static_cast<uint64_t>(kMaxUs);
  return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(static_cast<int64_t>(d))));
}

std::string halvo_time_format(uint64_t v) {
  if (v == 0) return "0";
  // A nonzero count below the epoch shows the 1970 date, but the number after the comma still
  // gives the real value.
  const uint64_t us = v > kUnixEpochTime ? v - kUnixEpochTime : 0;
  const uint64_t secs = us / 1'000'000;
  const uint64_t frac = us % 1'000'000;
  // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
  const uint64_t z = secs / 86400 + 719468;
  // Years are counted from March 1, which puts a leap day last. For 2024-02-29, z is 739250, so
  // era 5, doe 8765, yoe 23, doy 365 and mp 11, giving day 29, month 2 and year 23 + 2000 + 1.
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const uint64_t tod = secs % 86400;
  std::string fraction;
  // The fraction has six digits, three when it is whole milliseconds (500000 gives ".500"), or is
  // left out when zero.
  if (frac % 1000 != 0) {
    fraction = fmt::format(".{:06}", frac);
  } else if (frac != 0) {
    fraction = fmt::format(".{:03}", frac / 1000);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00,{}", year, month, day, tod / 3600, tod / 60 % 60,
                     tod % 60, fraction, v);
}

}  // namespace tolm_base::base::time
