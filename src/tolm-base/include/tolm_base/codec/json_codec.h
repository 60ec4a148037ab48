#pragma once
// Typed values read back from JSON text. A type joins by specialising
// JsonCodec<T> with
//   static boost::json::object to_json(const T&);
//   static HalvoResult<T> from_json(const boost::json::object&);
// decode_json then takes care of the text: malformed JSON and values that are
// not objects fail here, before the type sees anything.
//
// The error value is the one instance in use: failed object requests carry
// {"code":"<wire code>","msg":"<message>"} as their body. It travels as
// RemoteError because a HalvoResult cannot hold an error as its value.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tolm_base/base/result.h"

namespace tolm_base::codec::json {

inline constexpr std::string_view kJsonCodecTarget = "tolm_base::codec::json_codec";

template <class T>
struct JsonCodec;

template <class T>
concept JsonCodecType = requires(const T& v, const boost::json::object& o) {
  { JsonCodec<T>::to_json(v) } -> std::same_as<boost::json::object>;
  { JsonCodec<T>::from_json(o) } -> std::same_as<HalvoResult<T>>;
};

namespace detail {
// The parsed text as an object, or InvalidFormat (logged).
HalvoResult<boost::json::object> parse_json_object(std::string_view text);
}  // namespace detail

template <JsonCodecType T>
HalvoResult<T> decode_json(std::string_view text) {
  HALVO_TRY(auto obj, detail::parse_json_object(text));
  return JsonCodec<T>::from_json(obj);
}

template <JsonCodecType T>
std::string encode_json(const T& v);

// A member that peers write either as a number or as a decimal string.
HalvoResult<uint16_t> json_decode_u16(const boost::json::value& v);

// An error value received from a peer (or written for one).
struct RemoteError {
  HalvoError error;
};

template <>
struct JsonCodec<RemoteError> {
  // {"code": "<decimal wire code>", "msg": "<message>"}; the origin stays home.
  static boost::json::object to_json(const RemoteError& e);
  // Starts from Unknown with an empty message; fails only on a "code" that is
  // neither a number nor a decimal text within 0..65535.
  static HalvoResult<RemoteError> from_json(const boost::json::object& obj);
};

// Compact text of an object, members in their insertion order.
std::string json_object_text(const boost::json::object& obj);

template <JsonCodecType T>
std::string encode_json(const T& v) {
  return json_object_text(JsonCodec<T>::to_json(v));
}

// The body text of a failed request: {"code":"4","msg":"x"}.
inline std::string error_to_json_text(const HalvoError& e) { return encode_json(RemoteError{e}); }
inline HalvoResult<RemoteError> error_from_json_text(std::string_view text) {
  return decode_json<RemoteError>(text);
}

}  // namespace tolm_base::codec::json
