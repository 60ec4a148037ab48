#include "tolm_base/base/channel.h"

#include <cstdlib>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_base::base::channel {

namespace {

constexpr std::string_view kVersionPrefix = "1.0.";
constexpr std::string_view kBuildNumber = "38";
constexpr std::string_view kBuildDate = "23-01-31";
constexpr std::string_view kTarget = "x86_64-unknown-linux-gnu";

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;  // continuation bytes
    uint32_t cp;
    if (c < 0x80) { n = 0; cp = c; }
    else if ((c >> 5) == 0x6) { n = 1; cp = c & 0x1F; }
    else if ((c >> 4) == 0xE) { n = 2; cp = c & 0x0F; }
    else if ((c >> 3) == 0x1E) { n = 3; cp = c & 0x07; }
    else return false;
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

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
  return "nightly";
}

TolmChannel load_channel_from_env() {
  const char* env = std::getenv("TOLM_CHANNEL");
  // A value that is not text counts as unset.
  if (!env || !is_utf8(env)) {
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
