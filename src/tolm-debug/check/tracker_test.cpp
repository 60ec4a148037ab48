/*
 * Checks the tracker's text formats and its reports of regions and locks that outlast their limit.
 * The format tests compare fixed inputs with exact strings. The timing tests capture the log, let
 * a limit pass and count matching Error records, so they prove both that a report comes and that
 * it comes once. Time zone and lock limit are process-wide settings, so the tests that change them
 * also set them again afterwards.
 */
#include "tolm_debug/check/tracker.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_debug/check/reentry_checked_mutex.h"
#include "tolm_test/eventually.h"

namespace tolm_debug::check::tracker {
namespace {

using namespace std::chrono_literals;
using tolm_base::log::LogLevel;
constexpr std::string_view kTarget = "tolm_debug::check::tracker";

// Level, target and text must all match, so unrelated records in the same sink do not disturb the
// exact counts the tests compare.
size_t over_limit_records(tolm_base::log::CaptureSink& sink, std::string_view text) {
  size_t n = 0;
  for (const auto& e : sink.entries()) {
    if (e.level == LogLevel::Error && e.target == kTarget && e.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

TEST(TrackerTest, FormatsDurationsInIso8601) {
  // Fractions are expected in groups of three digits, as many as the value needs: 1us takes six,
  // while 1s + 1500ns takes nine. A negative duration puts its sign before the P.
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {30s, "PT30S"},
      {1500ms, "PT1.500S"},
      {24h + 2s, "P1DT2S"},
      {24h, "P1D"},
      {48h + 500ms, "P2DT0.500S"},
      {0s, "PT0S"},
      {100ms, "PT0.100S"},
      {1us, "PT0.000001S"},
      {1ns, "PT0.000000001S"},
      {1s + 1500ns, "PT1.000001500S"},
      {-1500ms, "-PT1.500S"},
      {-24h, "-P1D"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iso8601_duration(c.d), c.text) << c.d.count();
}

TEST(TrackerTest, CategoryTexts) {
  EXPECT_EQ(category_text(TrackerCategory::EnterLock), "enter_lock");
  EXPECT_EQ(category_text(TrackerCategory::Lock), "lock");
  EXPECT_EQ(category_text(TrackerCategory::Scope), "scope");
}

TEST(TrackerTest, FormatsLocalTimeInRfc3339) {
  const char* old_tz = getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the storage getenv points into.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC-8", 1);  // POSIX sign: eight hours east of UTC
  // Makes the C library read TZ again; it is repeated after each change for the same reason.
  tzset();
  // 2024-05-01T02:20:30Z
  std::chrono::system_clock::time_point base{std::chrono::seconds(1714530030)};
  EXPECT_EQ(format_rfc3339_local(base), "2024-05-01T10:20:30+08:00");
  EXPECT_EQ(format_rfc3339_local(base + 123ms), "2024-05-01T10:20:30.123+08:00");
  EXPECT_EQ(format_rfc3339_local(base + 123456us), "2024-05-01T10:20:30.123456+08:00");
  // system_clock may tick more coarsely than a nanosecond, so this conversion has to be explicit
  // to compile everywhere.
  EXPECT_EQ(format_rfc3339_local(base + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                            123456789ns)),
            "2024-05-01T10:20:30.123456789+08:00");
  // Three hours west: 02:20:30 UTC becomes 23:20:30 on the day before, so the date must change
  // along with the hour.
  setenv("TZ", "UTC+3", 1);
  tzset();
  EXPECT_EQ(format_rfc3339_local(base), "2024-04-30T23:20:30-03:00");
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(TrackerTest, ExpiredTrackerWritesOneRecordAndDroppedOneNone) {
  tolm_base::log::ScopedCapture cap;
  {
    // Due before the second one: had the drop not cancelled it, the timer
    // would have run it first.
    Tracker dropped(TrackerCategory::Scope, "dropped-region", 0, 50'000'000);
  }
  Tracker kept = Tracker::scope("kept-region", 100ms);
  ASSERT_TRUE(tolm_test::eventually([&] { return over_limit_records(cap.sink(), "name=kept-region") == 1; }, 10s));
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                            "tracker during extend limit: categroy=scope, name=kept-region, dur=PT0.100S"));
  EXPECT_EQ(over_limit_records(cap.sink(), "dropped-region"), 0u);
}

TEST(TrackerTest, LimitBeyondSignedRangeIsAProgrammingError) {
  // The statement runs in a child process, so its abort does not end the test run.
  EXPECT_DEATH(Tracker(TrackerCategory::Scope, "x", UINT64_MAX, 0), "limit out of range");
}

TEST(LockWatchTest, LockHeldPastLimitIsReportedOnce) {
  tolm_base::log::ScopedCapture cap;
  set_lock_limit_for_test(100ms);
  ReentryCheckedMutex<int> short_held(0);
  ReentryCheckedMutex<int> long_held(0);
  { auto g = short_held.lock(); }
  {
    auto g = long_held.lock();
    ASSERT_TRUE(g.ok());
    // Waits for the first record only; the exact count after the release is what rules out
    // repeats.
    ASSERT_TRUE(tolm_test::eventually([&] { return over_limit_records(cap.sink(), "categroy=lock") >= 1; }, 10s));
    // Several more limits pass while it is still held: still one record.
    std::this_thread::sleep_for(400ms);
  }
  set_lock_limit_for_test(30s);
  // Also shows that short_held, released at once, left no record.
  EXPECT_EQ(over_limit_records(cap.sink(), "categroy=lock"), 1u);
  EXPECT_EQ(over_limit_records(cap.sink(), ", dur=PT0.100S"), 1u);
  // The name is the local time of the lock in RFC 3339 form.
  bool named = false;
  for (const auto& e : cap->entries()) {
    // 20 is the start of the year, so any time from 2000 to 2099 matches.
    if (e.message.find("categroy=lock, name=20") != std::string::npos) named = true;
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace tolm_debug::check::tracker
