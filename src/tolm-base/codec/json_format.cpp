/*
 * Builds readable JSON from keys, signatures, links and object contents. Each format_json fills a
 * JsonMap through the insert helpers, nested types do the same through their own overload, and
 * to_value then moves the map into a boost JSON object. The map keeps its keys sorted, so the text
 * does not depend on the order of the insert calls. Optional fields that are not set are left out
 * and are not written as null.
 */
#include "tolm_base/codec/json_format.h"

#include <boost/json/serialize.hpp>

#include "tolm_base/base/text_codec.h"

namespace tolm_base::codec::json {

using crypto::MNPublicKey;
using crypto::ObjectPublicKey;
using crypto::ObjectSigns;
using crypto::PublicKey;
using crypto::SignatureSource;
using crypto::SignData;
using crypto::Signature;

// The boost object keeps members in insertion order, so copying them over in map order is what
// gives the sorted text. The map is taken by value so that its entries can be moved out.
boost::json::value to_value(JsonMap map) {
  boost::json::object obj;
  obj.reserve(map.size());
  for (auto& [k, v] : map) obj.emplace(k, std::move(v));
  return obj;
}

std::string to_text(const boost::json::value& v) { return boost::json::serialize(v); }

// A second insert under the same key replaces the earlier value, even one of another type.
void json_insert_text(JsonMap& obj, std::string_view key, std::string_view text) {
  obj.insert_or_assign(std::string(key), boost::json::value(boost::json::string(text)));
}

// Only a missing value is skipped; an empty string is still written as "".
void json_insert_optional_text(JsonMap& obj, std::string_view key, const std::optional<std::string>& text) {
  if (text) json_insert_text(obj, key, *text);
}

// The number is stored as unsigned 64-bit, so the upper half of the range does not turn negative.
void json_insert_number(JsonMap& obj, std::string_view key, uint64_t n) {
  obj.insert_or_assign(std::string(key), boost::json::value(n));
}

void json_insert_optional_number(JsonMap& obj, std::string_view key, std::optional<uint64_t> n) {
  if (n) json_insert_number(obj, key, *n);
}

// Each byte becomes two hex digits, so 64 bytes give 128 characters, and no bytes give an empty
// string.
void json_insert_hex(JsonMap& obj, std::string_view key, std::span<const uint8_t> bytes) {
  json_insert_text(obj, key, base::text::hex_encode(bytes));
}

boost::json::value format_json(const ObjectLink& link) {
  JsonMap m;
  json_insert_display(m, "object_id", link.obj_id);
  if (link.obj_owner) json_insert_display(m, "owner", *link.obj_owner);
  return to_value(std::move(m));
}

boost::json::value format_json(const PublicKey& key) {
  JsonMap m;
  switch (key.kind()) {
    case PublicKey::Kind::Rsa: json_insert_text(m, "type", "rsa"); break;
    case PublicKey::Kind::Secp256k1: json_insert_text(m, "type", "secp256k1"); break;
    case PublicKey::Kind::Invalid: json_insert_text(m, "type", "invalid"); break;
  }
  // A key without an encoded form (the Invalid key, an RSA key of an odd
  // size) shows empty raw data.
  auto bytes = codec::raw::to_vec(key);
  // The span only points into bytes, which stays alive until the text has been built.
  json_insert_hex(m, "raw_data", bytes ? std::span<const uint8_t>(*bytes) : std::span<const uint8_t>());
  return to_value(std::move(m));
}

// The threshold appears under the key "index", so a key with threshold 2 starts with "index":2.
boost::json::value format_json(const MNPublicKey& key) {
  JsonMap m;
  json_insert_number(m, "index", key.threshold);
  json_insert_json_array(m, "value", key.keys);
  return to_value(std::move(m));
}

// The form is that of the held key itself, with no wrapper around it. When single() gives null,
// mn() is dereferenced unchecked, so one of the two must be set.
boost::json::value format_json(const ObjectPublicKey& key) {
  if (const PublicKey* single = key.single()) return format_json(*single);
  return format_json(*key.mn());
}

// The value under "value" depends on the kind: a number, a link object or a key object. Each
// accessor is dereferenced without a check, so it must match the kind of its case.
boost::json::value format_json(const SignatureSource& source) {
  JsonMap m;
  switch (source.kind()) {
    case SignatureSource::Kind::RefIndex:
      json_insert_text(m, "type", "ref_index");
      json_insert_number(m, "value", *source.as_ref_index());
      break;
    case SignatureSource::Kind::Object:
      json_insert_text(m, "type", "object");
      json_insert_json(m, "value", *source.as_object());
      break;
    case SignatureSource::Kind::Key:
      json_insert_text(m, "type", "key");
      json_insert_json(m, "value", *source.as_key());
      break;
  }
  return to_value(std::move(m));
}

boost::json::value format_json(const SignData& sign) {
  JsonMap m;
  // The switch has no default, so a new kind needs its own case here; otherwise the result would
  // have no "type".
  switch (sign.kind()) {
    case SignData::Kind::Rsa1024: json_insert_text(m, "type", "rsa1024"); break;
    case SignData::Kind::Rsa2048: json_insert_text(m, "type", "rsa2048"); break;
    case SignData::Kind::Rsa3072: json_insert_text(m, "type", "rsa3072"); break;
    case SignData::Kind::Ecc: json_insert_text(m, "type", "ecc"); break;
  }
  json_insert_hex(m, "raw_data", sign.bytes());
  return to_value(std::move(m));
}

boost::json::value format_json(const Signature& sig) {
  JsonMap m;
  json_insert_json(m, "sign_source", sig.sign_source());
  json_insert_number(m, "sign_key_index", sig.sign_key_index());
  // The time is written as text, not as a number, so readers that hold JSON numbers as doubles,
  // which are exact only up to 2^53, do not round it.
  json_insert_display(m, "sign_time", sig.sign_time());
  json_insert_json(m, "sign", sig.sign());
  return to_value(std::move(m));
}

// A list that is absent leaves its key out, while a list that is present but empty is written as
// [], so the two stay distinct.
boost::json::value format_json(const ObjectSigns& signs) {
  JsonMap m;
  if (signs.desc_signs()) json_insert_json_array(m, "desc_signs", *signs.desc_signs());
  if (signs.body_signs()) json_insert_json_array(m, "body_signs", *signs.body_signs());
  return to_value(std::move(m));
}

boost::json::value format_json(const objects::area::Area& area) {
  JsonMap m;
  json_insert_number(m, "country", area.country());
  json_insert_number(m, "carrier", area.carrier());
  json_insert_number(m, "city", area.city());
  json_insert_number(m, "inner", area.inner());
  return to_value(std::move(m));
}

boost::json::value format_json(const objects::device::DeviceDescContent& content) {
  JsonMap m;
  json_insert_display(m, "unique_id", content.unique_id);
  return to_value(std::move(m));
}

boost::json::value format_json(const objects::device::DeviceBodyContent& content) {
  JsonMap m;
  json_insert_display_array(m, "endpoints", content.endpoints);
  json_insert_display_array(m, "sn_list", content.sn_list);
  json_insert_display_array(m, "passive_pn_list", content.passive_pn_list);
  json_insert_optional_text(m, "name", content.name);
  // Presence decides here, not the value, so a version of 0 is still written.
  if (content.yro_version) json_insert_number(m, "yro_version", *content.yro_version);
  return to_value(std::move(m));
}

}  // namespace tolm_base::codec::json
