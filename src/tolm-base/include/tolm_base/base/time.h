#pragma once
// Time values: unsigned 64-bit counts of microseconds since 1601-01-01 UTC.
// Every point in time the system stores or sends is one of these.

#include <chrono>
#include <cstdint>
#include <string>

namespace tolm_base::base::time {

// 1970-01-01 00:00:00 UTC as a time value.
inline constexpr uint64_t kUnixEpochTime = 11'644'473'600'000'000ull;

uint64_t halvo_time_now();
// Times before 1970 clamp to the unix epoch, like the opposite direction.
uint64_t halvo_time_from_system_time(std::chrono::system_clock::time_point t);
// Values up to the unix epoch give the unix epoch; values past what the
// system clock can hold give its latest whole microsecond.
std::chrono::system_clock::time_point halvo_time_to_system_time(uint64_t v);

// The text of a time in debug texts and logs: "0" for 0, otherwise the
// instant in RFC 3339 form in UTC, a comma and the raw number
// ("2021-01-02T03:04:05.123456+00:00,13255225445123456"). Values up to the
// unix epoch print as the epoch. The fraction shows only as many digits as it
// needs: none, milliseconds or microseconds.
std::string halvo_time_format(uint64_t v);

}  // namespace tolm_base::base::time

namespace tolm_base {
using base::time::halvo_time_format;
using base::time::halvo_time_from_system_time;
using base::time::halvo_time_now;
using base::time::halvo_time_to_system_time;
}  // namespace tolm_base
