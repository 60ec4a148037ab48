/*
 * Checks the time conversions and the printed form against fixed values, mostly at the edges: the
 * Unix epoch, sub-microsecond parts, the largest uint64_t and calendar corners. The conversion
 * tests cover each direction and then the round trip. The last test changes the process-wide TZ
 * variable, so it puts the old setting back before it checks its result.
 */
#include "tolm_base/base/time.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using tolm_base::halvo_time_from_system_time;
using tolm_base::halvo_time_to_system_time;
using tolm_base::base::time::kUnixEpochTime;

TEST(HalvoTimeTest, FromSystemTime) {
  struct Row {
    system_clock::time_point t;
    uint64_t v;
  };
  // The 1900 ns in the second row leave one whole microsecond, and 999 ns leave none. These rows
  // need a system_clock that ticks in nanoseconds or finer, as chrono allows no implicit lossy
  // conversion.
  const Row rows[] = {
      {system_clock::time_point(), 11'644'473'600'000'000ull},
      {system_clock::time_point(seconds(1) + nanoseconds(1900)), 11'644'473'601'000'001ull},
      {system_clock::time_point(nanoseconds(999)), 11'644'473'600'000'000ull},
      // Before 1970: clamped to the unix epoch.
      {system_clock::time_point(-seconds(5)), 11'644'473'600'000'000ull},
  };
  for (const auto& row : rows) EXPECT_EQ(halvo_time_from_system_time(row.t), row.v);
}

TEST(HalvoTimeTest, ToSystemTimeClampsBothEnds) {
  EXPECT_EQ(halvo_time_to_system_time(0), system_clock::time_point());
  EXPECT_EQ(halvo_time_to_system_time(kUnixEpochTime), system_clock::time_point());
  EXPECT_EQ(halvo_time_to_system_time(kUnixEpochTime + 1), system_clock::time_point(microseconds(1)));
  auto latest = halvo_time_to_system_time(UINT64_MAX);
  EXPECT_GT(latest, system_clock::time_point());
  // Neighbouring inputs give the same time point because both lie past the cap.
  EXPECT_EQ(latest, halvo_time_to_system_time(UINT64_MAX - 1));
}

TEST(HalvoTimeTest, RoundTripsFromTheUnixEpochOn) {
  // The last value is about 285 years after 1970, or 9.0e18 ns, just under the int64_t limit of
  // about 9.22e18, so it must come back unclamped.
  const uint64_t values[] = {kUnixEpochTime, kUnixEpochTime + 1, 13'300'000'000'123'456ull,
                             kUnixEpochTime + 9'000'000'000'000'000ull};
  for (uint64_t v : values) EXPECT_EQ(halvo_time_from_system_time(halvo_time_to_system_time(v)), v);
  uint64_t now = tolm_base::halvo_time_now();
  EXPECT_GT(now, 13'300'000'000'000'000ull);  // after 2022
}

TEST(HalvoTimeTest, FormatIsRfc3339InUtcThenTheNumber) {
  // Zero prints bare, while 1 is clamped to the 1970 date. The 2024 row lands on a leap day, and
  // the 2100 row follows February 28 directly, since 2100 is not a leap year.
  const struct {
    uint64_t v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1970-01-01T00:00:00+00:00,1"},
      {kUnixEpochTime, "1970-01-01T00:00:00+00:00,11644473600000000"},
      {13'254'030'245'123'456ull, "2021-01-02T03:04:05.123456+00:00,13254030245123456"},
      {13'353'724'799'500'000ull, "2024-02-29T23:59:59.500+00:00,13353724799500000"},
      {15'752'016'000'000'000ull, "2100-03-01T00:00:00+00:00,15752016000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(tolm_base::halvo_time_format(c.v), c.text) << c.v;
  EXPECT_NE(tolm_base::halvo_time_format(UINT64_MAX).find(",18446744073709551615"), std::string::npos);
  // The year outgrows four digits here, since the width in the format is only a minimum.
  EXPECT_EQ(tolm_base::halvo_time_format(UINT64_MAX), "586155-01-19T08:01:49.551615+00:00,18446744073709551615");
}

TEST(HalvoTimeTest, TheTimeTextIgnoresTheLocalZone) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const std::string text = tolm_base::halvo_time_format(13'254'030'245'123'456ull);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_EQ(text, "2021-01-02T03:04:05.123456+00:00,13254030245123456");
}

}  // namespace
