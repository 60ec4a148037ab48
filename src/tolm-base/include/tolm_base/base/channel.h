#pragma once
// The release channel the process runs on, read once from TOLM_CHANNEL, and
// the version and build-target texts built from it.

#include <cstdint>
#include <string>
#include <string_view>

namespace tolm_base::base::channel {

inline constexpr std::string_view kChannelTarget = "tolm_base::base::channel";

enum class TolmChannel : uint8_t { Nightly = 0, Beta = 1, Stable = 2 };

// "nightly", "beta", "stable" (exact case); anything else is Nightly, with
// a warning.
TolmChannel channel_from_str(std::string_view text);
std::string_view channel_name(TolmChannel c);
// TOLM_CHANNEL, or "beta" when it is unset.
TolmChannel load_channel_from_env();

// Process-wide, computed on first use; the variable is read once.
TolmChannel get_channel();
// "1.0.<channel number>.38-<channel> (23-01-31)".
const std::string& get_version();
const std::string& get_target();

}  // namespace tolm_base::base::channel

namespace tolm_base {
using base::channel::get_channel;
using base::channel::get_target;
using base::channel::get_version;
using base::channel::TolmChannel;
}  // namespace tolm_base
