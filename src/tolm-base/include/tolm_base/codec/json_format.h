#pragma once
// JSON forms of values, for human-readable output (nothing reads them back).
// A form is built as a JsonMap, whose members stay sorted by key and where
// inserting a key again replaces its value, and becomes a JSON object with
// to_value. Times are decimal strings, binary data lower-case hex, ids their
// text forms.
//
// A type has a JSON form when format_json(value) finds an overload returning
// boost::json::value (JsonFormat); the field operations below build on that.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "tolm_base/crypto/public_key.h"
#include "tolm_base/crypto/signature.h"
#include "tolm_base/objects/area.h"
#include "tolm_base/objects/device.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/object_link.h"

namespace tolm_base::codec::json {

using JsonMap = std::map<std::string, boost::json::value, std::less<>>;

// The map as a JSON object, members in key order.
boost::json::value to_value(JsonMap map);
// Compact JSON text.
std::string to_text(const boost::json::value& v);

// The forms of the base values.
boost::json::value format_json(const ObjectLink& link);
boost::json::value format_json(const crypto::PublicKey& key);
boost::json::value format_json(const crypto::MNPublicKey& key);
boost::json::value format_json(const crypto::ObjectPublicKey& key);
boost::json::value format_json(const crypto::SignatureSource& source);
boost::json::value format_json(const crypto::SignData& sign);
boost::json::value format_json(const crypto::Signature& sig);
boost::json::value format_json(const crypto::ObjectSigns& signs);
boost::json::value format_json(const objects::area::Area& area);
boost::json::value format_json(const objects::device::DeviceDescContent& content);
// "endpoints", "sn_list", "passive_pn_list" as arrays of texts in list
// order, "name" and "yro_version" only when set.
boost::json::value format_json(const objects::device::DeviceBodyContent& content);

template <class T>
concept JsonFormat = requires(const T& v) {
  { format_json(v) } -> std::same_as<boost::json::value>;
};

// A value's text form: to_string() where it has one, decimal digits for
// unsigned numbers.
template <class T>
std::string display_text(const T& v) {
  if constexpr (std::is_unsigned_v<T>) {
    return std::to_string(v);
  } else {
    return v.to_string();
  }
}

void json_insert_text(JsonMap& obj, std::string_view key, std::string_view text);
void json_insert_optional_text(JsonMap& obj, std::string_view key, const std::optional<std::string>& text);
// n is an 8- or 16-bit value.
void json_insert_number(JsonMap& obj, std::string_view key, uint64_t n);
void json_insert_optional_number(JsonMap& obj, std::string_view key, std::optional<uint64_t> n);
// Lower-case hex of the bytes.
void json_insert_hex(JsonMap& obj, std::string_view key, std::span<const uint8_t> bytes);

template <class T>
void json_insert_display(JsonMap& obj, std::string_view key, const T& v) {
  obj.insert_or_assign(std::string(key), boost::json::value(display_text(v)));
}

template <JsonFormat T>
void json_insert_json(JsonMap& obj, std::string_view key, const T& v) {
  obj.insert_or_assign(std::string(key), format_json(v));
}

template <JsonFormat T>
void json_insert_json_array(JsonMap& obj, std::string_view key, const std::vector<T>& values) {
  boost::json::array arr;
  arr.reserve(values.size());
  for (const auto& v : values) arr.push_back(format_json(v));
  obj.insert_or_assign(std::string(key), boost::json::value(std::move(arr)));
}

template <class T>
void json_insert_display_array(JsonMap& obj, std::string_view key, const std::vector<T>& values) {
  boost::json::array arr;
  arr.reserve(values.size());
  for (const auto& v : values) arr.push_back(boost::json::value(display_text(v)));
  obj.insert_or_assign(std::string(key), boost::json::value(std::move(arr)));
}

}  // namespace tolm_base::codec::json
