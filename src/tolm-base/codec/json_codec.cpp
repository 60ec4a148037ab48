/*
 * Reads JSON text into objects, decodes u16 values from several JSON forms, and turns RemoteError
 * into an object and back. Text passes through parse_json_object first, and from_json then takes
 * the members one by one, using json_decode_u16 for the code. Failures come back as InvalidFormat
 * results and are also logged: bad text or a non-object as an error, a bad number as a warning.
 */
#include "tolm_base/codec/json_codec.h"

#include <limits>

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"

namespace tolm_base::codec::json {

namespace detail {

HalvoResult<boost::json::object> parse_json_object(std::string_view text) {
  boost::json::parser p;
  boost::system::error_code ec;
  // This write expects one complete JSON text, so input that is cut short and input with anything
  // after the value both set ec.
  const size_t used = p.write(text.data(), text.size(), ec);
  if (ec) {
    // The detail stays in the log: the text is a peer's and may be long.
    TOLM_ERROR(kJsonCodecTarget, "invalid json buf str: {} at offset {}: {}", log::quote_cut(text), used,
               ec.message());
    return HalvoError(HalvoErrorCode::InvalidFormat, "");
  }
  boost::json::value v = p.release();
  if (!v.is_object()) {
    // The message quotes the value as serialized again, not the input, so "[1, 2]" is shown as
    // [1,2].
    std::string msg = "invalid json object format: " + log::quote_cut(boost::json::serialize(v));
    TOLM_ERROR(kJsonCodecTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::InvalidFormat, std::move(msg));
  }
  return std::move(v.as_object());
}

}  // namespace detail

namespace {

constexpr uint64_t kU16Max = std::numeric_limits<uint16_t>::max();

// The same message goes to the log and into the returned error, so the two always match.
HalvoError u16_failure(std::string msg) {
  TOLM_WARN(kJsonCodecTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::InvalidFormat, std::move(msg));
}

// Digits with an optional leading "+", nothing else; the fault described in
// words where the text is not such a number.
HalvoResult<uint16_t> parse_u16_text(std::string_view s) {
  const std::string_view digits = (!s.empty() && s.front() == '+') ? s.substr(1) : s;
  auto fail = [&](std::string_view why) {
    return u16_failure(fmt::format("parse json string to int error: value={}, {}", log::quote_cut(s), why));
  };
  if (digits.empty()) return fail("no digits");
  uint64_t n = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (c < '0' || c > '9') {
      // The offset counts from the start of the original text, so a stripped "+" adds one: "+1x"
      // reports offset 2.
      return fail(fmt::format("invalid digit at offset {}", i + (digits.size() < s.size() ? 1 : 0)));
    }
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps n at or below 655359, so a very long run of digits cannot
    // wrap the uint64_t. It also means "65536x" is reported as too large, not as having an invalid
    // digit.
    if (n > kU16Max) return fail("number too large for u16");
  }
  return static_cast<uint16_t>(n);
}

HalvoError number_out_of_range(std::string_view value) {
  return u16_failure(
      fmt::format("parse json number to int error: value={}, number out of u16 range 0..=65535", value));
}

// The shortest text that reads back as the same double, with ".0" on whole
// numbers so it still reads as a floating-point number.
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // The "n" in the set matches both "nan" and "inf", which must not gain a ".0".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Text and integers are accepted within 0..=65535. A double is refused even when it is whole, so
// 4.0 fails while 4 and "4" pass.
HalvoResult<uint16_t> json_decode_u16(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return parse_u16_text(v.get_string());
    case boost::json::kind::int64: {
      const int64_t n = v.get_int64();
      if (n >= 0 && static_cast<uint64_t>(n) <= kU16Max) return static_cast<uint16_t>(n);
      return number_out_of_range(fmt::format("{}", n));
    }
    case boost::json::kind::uint64: {
      const uint64_t n = v.get_uint64();
      if (n <= kU16Max) return static_cast<uint16_t>(n);
      return number_out_of_range(fmt::format("{}", n));
    }
    case boost::json::kind::double_:
      return u16_failure("parse json float number to int error: value=" + float_text(v.get_double()));
    default:
      return u16_failure("invalid json field, except string or number: " + boost::json::serialize(v));
  }
}

// The code is written as text, not as a number; json_decode_u16 reads either form back.
boost::json::object JsonCodec<RemoteError>::to_json(const RemoteError& e) {
  boost::json::object obj;
  obj.reserve(2);
  obj.emplace("code", e.error.code().to_string());
  obj.emplace("msg", e.error.msg());
  return obj;
}

// Members may come in any order and may be missing: the code then stays Unknown and the message
// empty. A message that is not a string also reads as empty, but a code that does not decode fails
// the whole call.
HalvoResult<RemoteError> JsonCodec<RemoteError>::from_json(const boost::json::object& obj) {
  HalvoErrorCode code = HalvoErrorCode::Unknown;
  std::string msg;
  for (const auto& member : obj) {
    const std::string_view key = member.key();
    if (key == "msg") {
      msg = member.value().is_string() ? std::string(member.value().get_string()) : std::string();
    } else if (key == "code") {
      HALVO_TRY(uint16_t n, json_decode_u16(member.value()));
      code = HalvoErrorCode::from_u16(n);
    } else {
      TOLM_WARN(kJsonCodecTarget, "unknown halvo error field: {}", key);
    }
  }
  return RemoteError{HalvoError(code, std::move(msg))};
}

std::string json_object_text(const boost::json::object& obj) { return boost::json::serialize(obj); }

}  // namespace tolm_base::codec::json
