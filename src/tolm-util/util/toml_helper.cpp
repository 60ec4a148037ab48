/*
 * Reads integers, strings and booleans out of TOML nodes and words the errors for values that
 * don't fit. The decoders pass their failures to TomlHelper::invalid, which logs a warning and
 * returns the same text as an InvalidFormat error, so callers needn't log it again. Integers may
 * be written as numbers or as strings, and both are held to the caller's maximum.
 * masked_toml_description stands apart and removes quoted input from a parser's description.
 */
#include "tolm_util/util/toml_helper.h"

#include <limits>
#include <sstream>

#include "tolm_base/log/log.h"

namespace tolm_util::util {
namespace {

constexpr std::string_view kTarget = "tolm_util::util::toml_helper";

// The standard unsigned text parse: one optional '+', then digits only. The
// first fault met while reading from the left decides the reason.
tolm_base::HalvoResult<uint64_t> parse_unsigned(std::string_view text, uint64_t max,
                                                std::string& reason) {
  if (text.empty()) {
    reason = "cannot parse integer from empty string";
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidFormat);
  }
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) {
    reason = "invalid digit found in string";
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidFormat);
  }
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      reason = "invalid digit found in string";
      return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidFormat);
    }
    auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > max without computing it, as that could overflow. With max 4294967295 and
    // v 429496729, a digit 5 gives a limit of 429496729 and passes, while 6 gives 429496728 and is
    // refused. max must be at least 9, or max - d would wrap.
    if (v > (max - d) / 10) {
      reason = "number too large to fit in target type";
      return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidFormat);
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string masked_toml_description(std::string_view d) {
  std::string out;
  size_t i = 0;
  while (i < d.size()) {
    size_t hit = std::string_view::npos;
    size_t len = 0;
    for (std::string_view marker : {std::string_view("saw '"), std::string_view("sequence '")}) {
      size_t p = d.find(marker, i);
      // npos is the largest value, so a marker that isn't found never wins, and the earlier of two
      // hits is kept.
      if (p < hit) {
        hit = p;
        len = marker.size();
      }
    }
    if (hit == std::string_view::npos) {
      out.append(d.substr(i));
      break;
    }
    // Keeps the marker's words but drops its opening quote: "saw 'x', expected" becomes "saw (not
    // shown), expected". If no closing quote follows, the rest of the text is dropped.
    out.append(d.substr(i, hit + len - 1 - i));
    size_t close = d.find('\'', hit + len);
    i = close == std::string_view::npos ? d.size() : close + 1;
    out.append("(not shown)");
  }
  return out;
}

std::string toml_text(const toml::node& node) {
  std::ostringstream os;
  os << toml::toml_formatter{node, toml::format_flags::none};
  return os.str();
}

tolm_base::HalvoError TomlHelper::invalid(std::string msg) {
  // The message is passed as an argument and not as the format, so braces in a config value are
  // printed as they are.
  TOLM_WARN(kTarget, "{}", msg);
  return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidFormat, std::move(msg));
}

tolm_base::HalvoResult<uint64_t> TomlHelper::decode_u64_limit(const toml::node& node,
                                                              uint64_t max) {
  if (const auto* s = node.as_string()) {
    std::string reason;
    auto v = parse_unsigned(s->get(), max, reason);
    if (v.ok()) return v;
    return invalid("parse toml string to int error: value=" + s->get() + ", " + reason);
  }
  if (const auto* i = node.as_integer()) {
    int64_t n = i->get();
    // The sign is tested before the cast: -1 would turn into the largest uint64_t and pass a
    // 64-bit maximum.
    if (n < 0 || static_cast<uint64_t>(n) > max) {
      return invalid(fmt::format(
          "parse toml integer to int error: value={}, out of range integral type conversion "
          "attempted",
          n));
    }
    return static_cast<uint64_t>(n);
  }
  return invalid("invalid toml field, except string or integer: " + toml_text(node));
}

tolm_base::HalvoResult<std::string> TomlHelper::decode_string_field(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return invalid("invalid toml field, except string: " + toml_text(node));
}

tolm_base::HalvoResult<bool> TomlHelper::decode_bool_field(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return invalid("invalid toml field, except bool: " + toml_text(node));
}

}  // namespace tolm_util::util
