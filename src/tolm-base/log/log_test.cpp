// The facade delivers what tests and the process logger rely on: level,
// target, source location and the formatted message; captures nest and
// restore what they replaced.
#include "tolm_base/log/log.h"

#include <gtest/gtest.h>

namespace tolm_base::log {
namespace {

constexpr std::string_view kTarget = "tolm_base::log::log_test";

TEST(LogFacadeTest, CaptureKeepsLevelTargetLocationAndMessage) {
  ScopedCapture cap;
  const uint32_t line = __LINE__ + 1;
  TOLM_WARN(kTarget, "value={} name={}", 42, "x");
  auto entries = cap->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::Warn);
  EXPECT_EQ(entries[0].target, kTarget);
  EXPECT_TRUE(entries[0].file.ends_with("log_test.cpp")) << entries[0].file;
  EXPECT_EQ(entries[0].line, line);
  EXPECT_EQ(entries[0].message, "value=42 name=x");

  EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget, "name=x"));
  EXPECT_FALSE(cap->contains(LogLevel::Error, kTarget, "name=x"));
  EXPECT_FALSE(cap->contains(LogLevel::Warn, "tolm_base::other", "name=x"));
}

TEST(LogFacadeTest, MaxLevelFiltersAndCapturesRestore) {
  const LogLevel before = max_level();
  {
    ScopedCapture outer;
    set_max_level(LogLevel::Info);
    TOLM_DEBUG(kTarget, "hidden");
    TOLM_INFO(kTarget, "shown");
    {
      ScopedCapture inner;  // every level while installed
      TOLM_TRACE(kTarget, "inner trace");
      EXPECT_TRUE(inner->contains(LogLevel::Trace, kTarget, "inner trace"));
    }
    EXPECT_EQ(max_level(), LogLevel::Info);
    TOLM_ERROR(kTarget, "after inner");
    EXPECT_FALSE(outer->contains("hidden"));
    EXPECT_TRUE(outer->contains("shown"));
    EXPECT_FALSE(outer->contains("inner trace"));
    EXPECT_TRUE(outer->contains(LogLevel::Error, kTarget, "after inner"));
  }
  EXPECT_EQ(max_level(), before);
}

}  // namespace
}  // namespace tolm_base::log
