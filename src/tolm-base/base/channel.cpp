/*
 * Works out which release channel this process runs on and builds the version text from it.
 * load_channel_from_env reads TOLM_CHANNEL afresh on each call, while get_channel keeps the first
 * answer in a function-local static. get_version builds its string once from that answer, so a
 * later change to the variable reaches neither of them.
 */
#include "tolm_base/base/channel.h"

#include <cstdlib>

#include <fmt/core.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"

namespace tolm_base::base::channel {

namespace {

constexpr std::string_view kVersionPrefix = "1.0.";
constexpr std::string_view kBuildNumber = "38";
constexpr std::string_view kBuildDate = "23-01-31";
constexpr std::string_view kTarget = "x86_64-unknown-linux-gnu";

}  // namespace

// Matching is exact, so "Beta" is unknown. An unset variable gives beta, but an unknown name gives
// nightly with a warning.
TolmChannel channel_from_str(std::string_view text) {
  if (text == "nightly") return TolmChannel::Nightly;
  if (text == "beta") return TolmChannel::Beta;
  if (text == "stable") return TolmChannel::Stable;
  TOLM_WARN(kChannelTarget, "unknown channel name {}, use default nightly channel", text);
  return TolmChannel::Nightly;
}

std::string_view channel_name(TolmChannel c) {
  switch (c) {
    case TolmChannel::Nightly: return "nightly";
    case TolmChannel::Beta: return "beta";
    case TolmChannel::Stable: return "stable";
  }
  // Reached only when c holds a value outside the three enumerators.
  return "nightly";
}

TolmChannel load_channel_from_env() {
  const char* env = std::getenv("TOLM_CHANNEL");
  // A value that is not text counts as unset.
  if (!env || !text::is_valid_utf8(std::string_view(env))) {
    TOLM_INFO(kChannelTarget, "use default channel config: channel={}", "beta");
    return channel_from_str("beta");
  }
  TOLM_INFO(kChannelTarget, "got channel config from TOLM_CHANNEL env: channel={}", env);
  return channel_from_str(env);
}

TolmChannel get_channel() {
  static const TolmChannel channel = load_channel_from_env();
  return channel;
}

const std::string& get_version() {
  static const std::string version = [] {
    TolmChannel c = get_channel();
    return fmt::format("{}{}.{}-{} ({})", kVersionPrefix, static_cast<unsigned>(c), kBuildNumber,
                       channel_name(c), kBuildDate);
  }();
  return version;
}

const std::string& get_target() {
  static const std::string target(kTarget);
  return target;
}

}  // namespace tolm_base::base::channel
