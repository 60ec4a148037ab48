/*
 * Checks how channel names are matched, how the environment picks the channel and how the version
 * text follows from it. The version is held in process-wide statics, so those cases run in child
 * processes and are judged by what the child prints to stderr. load_channel_from_env keeps no
 * result, so it can be called repeatedly within one process, with captured log lines showing which
 * branch ran.
 */
#include "tolm_base/base/channel.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"

namespace {

using tolm_base::TolmChannel;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
namespace ch = tolm_base::base::channel;
// Has to match the target that the channel code logs under, or the captured lines are not found.
constexpr std::string_view kTarget = "tolm_base::base::channel";

TEST(TolmChannelTest, FromStrIsExactAndCaseSensitive) {
  EXPECT_EQ(ch::channel_from_str("nightly"), TolmChannel::Nightly);
  EXPECT_EQ(ch::channel_from_str("beta"), TolmChannel::Beta);
  EXPECT_EQ(ch::channel_from_str("stable"), TolmChannel::Stable);
  ScopedCapture cap;
  EXPECT_EQ(ch::channel_from_str("Beta"), TolmChannel::Nightly);
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget, "unknown channel name Beta, use default nightly channel"));
  EXPECT_EQ(ch::channel_name(TolmChannel::Stable), "stable");
}

// The channel is read once per process, so each case runs in a fresh child
// (threadsafe death tests re-run this binary for the one test).
void expect_version(const char* env, const char* version_regex) {
  // Without the re-run a child could inherit statics already filled in by an earlier test in this
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (env) setenv("TOLM_CHANNEL", env, 1);
        else unsetenv("TOLM_CHANNEL");
        std::fprintf(stderr, "version=%s target=%s\n", tolm_base::get_version().c_str(),
                     tolm_base::get_target().c_str());
        // Changing the variable later changes nothing.
        setenv("TOLM_CHANNEL", "stable", 1);
        std::fprintf(stderr, "again=%s\n", tolm_base::get_version().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), version_regex);
}

TEST(TolmChannelTest, VersionFollowsTheChannelReadOnce) {
  // The expected text is a regular expression searched for in the child's stderr, hence the
  // escaped dots and brackets. The "again" line is printed after the variable was set to stable
  // and must still say beta.
  expect_version(nullptr, "version=1\\.0\\.1\\.38-beta \\(23-01-31\\) target=x86_64-unknown-linux-gnu\n"
                          "again=1\\.0\\.1\\.38-beta");
  expect_version("stable", "version=1\\.0\\.2\\.38-stable \\(23-01-31\\)");
  expect_version("", "version=1\\.0\\.0\\.38-nightly \\(23-01-31\\) target=x86_64-unknown-linux-gnu\nagain=1\\.0\\.0\\.38-nightly");
  expect_version("nightly", "version=1\\.0\\.0\\.38-nightly \\(23-01-31\\)");
}

TEST(TolmChannelTest, LoadFromEnvLogsWhereTheChannelCameFrom) {
  const char* saved = std::getenv("TOLM_CHANNEL");
  // Copied because the setenv and unsetenv calls below may invalidate the pointer that getenv
  // returned.
  std::string keep = saved ? saved : "";
  ScopedCapture cap;
  unsetenv("TOLM_CHANNEL");
  EXPECT_EQ(ch::load_channel_from_env(), TolmChannel::Beta);
  EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "use default channel config: channel=beta"));
  setenv("TOLM_CHANNEL", "odd", 1);
  EXPECT_EQ(ch::load_channel_from_env(), TolmChannel::Nightly);
  EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "got channel config from TOLM_CHANNEL env: channel=odd"));
  // Drops the default-channel line logged by the unset case, so the check after the loop can only
  // be met by the values that are not text.
  cap->clear();
  // Malformed UTF-8 of different kinds: a byte that never occurs in it, an overlong form, an
  // encoded surrogate and a sequence cut short. Each must fall back to beta, whereas a readable
  // but unknown name gives nightly.
  for (const char* not_text : {"\xff", "be\xc0\xafta", "\xed\xa0\x80", "\xe2\x82"}) {
    setenv("TOLM_CHANNEL", not_text, 1);
    EXPECT_EQ(ch::load_channel_from_env(), TolmChannel::Beta);
  }
  EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "use default channel config: channel=beta"));
  setenv("TOLM_CHANNEL", "stable\xc3\xa9", 1);  // text, but no channel name
  EXPECT_EQ(ch::load_channel_from_env(), TolmChannel::Nightly);
  // Puts the variable back as it was, including the unset state, for tests that run later in this
  // process.
  if (saved) setenv("TOLM_CHANNEL", keep.c_str(), 1);
  else unsetenv("TOLM_CHANNEL");
}

}  // namespace
