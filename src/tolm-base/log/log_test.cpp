// The facade delivers what tests and the process logger rely on: level,
// target, source location and the formatted message; captures nest and
// restore what they replaced.
#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"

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

    // A filtered record costs no argument evaluation; a shown one evaluates once.
    int evaluated = 0;
    auto text = [&] {
      ++evaluated;
      return std::string("costly");
    };
    TOLM_DEBUG(kTarget, "{}", text());
    TOLM_TRACE(kTarget, "{}", text());
    EXPECT_EQ(evaluated, 0);
    TOLM_INFO(kTarget, "{}", text());
    EXPECT_EQ(evaluated, 1);
    EXPECT_TRUE(outer->contains(LogLevel::Info, kTarget, "costly"));
  }
  EXPECT_EQ(max_level(), before);
}

TEST(LogTextTest, ControlBytesAreShownAsHex) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"plain text", "plain text"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\x09del\\x7f"},
      {"caf\xC3\xA9 \\x0a", "caf\xC3\xA9 \\x0a"},  // UTF-8 and backslashes stay
  };
  for (const auto& r : rows) {
    EXPECT_EQ(has_control_bytes(r.in), r.in != r.out) << r.in;
    EXPECT_EQ(escape_control_bytes(r.in), r.out);
  }
}

TEST(LogTextTest, QuotedOutsideTextIsCut) {
  EXPECT_EQ(quote_cut("short"), "short");
  EXPECT_EQ(quote_cut(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(quote_cut(std::string(10240, 'a')), std::string(256, 'a') + "...(cut, 10240 bytes)");
  // A cut never splits a character: the e acute at 255-256 goes whole.
  std::string text = std::string(255, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(quote_cut(text), std::string(255, 'a') + "...(cut, 259 bytes)");
}

}  // namespace
}  // namespace tolm_base::log
