#pragma once
// Decimal text to an unsigned integer with the failure texts the system's
// messages quote ("invalid digit found in string" ...).

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tolm_util::detail {

// The value, or nothing with `error_text` set. An optional leading '+' is
// accepted, as by the system's integer parser.
template <class U>
std::optional<U> parse_uint(std::string_view s, std::string& error_text) {
  if (s.empty()) {
    error_text = "cannot parse integer from empty string";
    return std::nullopt;
  }
  std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  if (digits.empty()) {
    error_text = "invalid digit found in string";
    return std::nullopt;
  }
  U v = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      error_text = "invalid digit found in string";
      return std::nullopt;
    }
    auto d = static_cast<U>(c - '0');
    if (!too_large && v > (std::numeric_limits<U>::max() - d) / 10) too_large = true;
    if (!too_large) v = static_cast<U>(v * 10 + d);
  }
  if (too_large) {
    error_text = "number too large to fit in target type";
    return std::nullopt;
  }
  return v;
}

}  // namespace tolm_util::detail
