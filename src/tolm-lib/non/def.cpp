/*
 * Turns the object protocol's enums, request records and object infos into text or JSON, and
 * checks carried object bytes against the id that comes with them. Tables indexed by enum value
 * give the enum names; for actions and API levels they also serve parsing back from text. Record
 * texts are put together from small helpers for optionals, lists and quoted strings, and an absent
 * optional printed through these reads None. An object check decodes the bytes unless a decoded
 * object is already held, then compares the id computed from it with the claimed one. Unknown
 * texts, decode errors and id mismatches are logged under kNonDefTarget before they are returned.
 */
#include "tolm_lib/non/def.h"

#include <array>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/core.h>

#include "tolm_base/base/error.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_core/app/dec_app.h"

namespace tolm_lib {

namespace {

// Used in both directions: the enum value is the index for printing, and the index found while
// parsing is cast back to the enum. The order must therefore follow the enum's values; swapping
// two entries would change both directions at once and still round-trip.
constexpr std::array<std::string_view, 5> kActionTexts = {"put-object", "get-object", "post-object", "select-object",
                                                          "delete-object"};
constexpr std::array<std::string_view, 5> kActionNames = {"PutObject", "GetObject", "PostObject", "SelectObject",
                                                          "DeleteObject"};
// Same rule as the action texts: index 0 is NOC, 1 is NON, 2 is Router.
constexpr std::array<std::string_view, 3> kLevelTexts = {"noc", "non", "router"};
constexpr std::array<std::string_view, 3> kLevelNames = {"NOC", "NON", "Router"};
constexpr std::array<std::string_view, 3> kNdnLevelNames = {"NDC", "NDN", "Router"};
constexpr std::array<std::string_view, 4> kCategoryNames = {"CurrentDevice", "CurrentZone", "FriendZone", "OtherZone"};
constexpr std::array<std::string_view, 8> kProtocolNames = {"Native",    "Meta",          "Sync",        "HttpYro",
                                                            "HttpLocal", "HttpLocalAuth", "DatagramYro", "DataYro"};
constexpr std::array<std::string_view, 3> kVerifyNames = {"Desc", "Body", "Both"};

// A value beyond the table, such as one cast from a larger integer, yields the first entry instead
// of reading out of bounds. With the three level texts, value 7 prints as "noc", so an odd value
// can't be told from the first one in a log.
template <class E, size_t N>
std::string_view pick(const std::array<std::string_view, N>& table, E value) {
  const auto i = static_cast<size_t>(value);
  return i < N ? table[i] : table[0];
}

// The message is logged before it is moved into the error, so the log line and the returned error
// carry the same text.
HalvoError logged(HalvoErrorCode code, std::string msg) {
  TOLM_ERROR(kNonDefTarget, "{}", msg);
  return HalvoError(code, std::move(msg));
}

// "Some(<text>)" or "None".
template <class T, class F>
std::string opt_text(const std::optional<T>& v, F&& text) {
  return v ? "Some(" + text(*v) + ")" : std::string("None");
}
std::string id_text(const ObjectId& id) { return id.to_string(); }
std::string opt_id(const std::optional<ObjectId>& id) { return opt_text(id, id_text); }
std::string opt_device(const std::optional<DeviceId>& id) {
  return opt_text(id, [](const DeviceId& d) { return d.to_string(); });
}
std::string opt_quoted(const std::optional<std::string>& s) {
  return opt_text(s, [](const std::string& t) { return tolm_base::base::error::quote_debug(t); });
}
template <class T, class F>
std::string list_text(const std::vector<T>& items, F&& text) {
  // The separator goes in front of each item but the first, so no items give "[]" and two give
  // "[a, b]".
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += text(items[i]);
  }
  return out + "]";
}

// Logs the claimed id next to the decoder's error, which itself doesn't name the object the caller
// asked about, and returns that error unchanged. Only the decoded object is passed on; bytes left
// after it are not treated as an error.
HalvoResult<AnyNamedObject> decode_raw(const ObjectId& object_id, const std::vector<uint8_t>& raw) {
  auto decoded = AnyNamedObject::raw_decode(raw);
  if (!decoded.ok()) {
    TOLM_ERROR(kNonDefTarget, "decode object from object_raw error: obj={} {}", object_id.to_string(),
               decoded.error().to_string());
    return std::move(decoded).error();
  }
  return std::move(decoded->first);
}

// The id is computed afresh from the object, so a claimed id passes only when it equals the
// computed one. The Unmatch message names both ids.
HalvoResult<void> check_id(const ObjectId& object_id, const AnyNamedObject& object) {
  HALVO_TRY(ObjectId calc, object.calculate_id());
  if (calc != object_id) {
    return logged(HalvoErrorCode::Unmatch,
                  fmt::format("unmatch object id: {}, calc={}", object_id.to_string(), calc.to_string()));
  }
  return tolm_base::halvo_ok();
}

// A decoded object takes precedence and the raw bytes are then not looked at, so whoever replaces
// the bytes must decode again for the check to cover them. Without one, the bytes are decoded into
// a temporary that is dropped after the comparison.
HalvoResult<void> verify_raw(const ObjectId& object_id, const std::shared_ptr<const AnyNamedObject>& object,
                             const std::vector<uint8_t>& raw) {
  if (object) return check_id(object_id, *object);
  HALVO_TRY(AnyNamedObject temp, decode_raw(object_id, raw));
  return check_id(object_id, temp);
}

// Sets only the protocol, the DEC id and the zone category. Device, zone and verified stay at
// their defaults, to be filled in by a caller that knows them.
RequestSourceInfo source_with(ObjectId dec, DeviceZoneCategory category) {
  RequestSourceInfo s;
  s.protocol = NONInputProtocol::Native;
  s.dec = dec;
  s.zone.zone_category = category;
  return s;
}
// An absent DEC id is replaced by the anonymous app's id, so the source's dec field holds an id in
// either case.
ObjectId dec_or_anonymous(const std::optional<ObjectId>& dec) {
  return dec ? *dec : tolm_core::app::anonymous_dec_app_id().object_id();
}

}  // namespace

std::string_view to_string(NONAction action) { return pick(kActionTexts, action); }
std::string_view debug_name(NONAction action) { return pick(kActionNames, action); }
HalvoResult<NONAction> non_action_from_str(std::string_view text) {
  // Exact comparison, with no trimming or case folding: "post-object" matches at index 2 and
  // becomes PostObject, while "Post-Object" matches nothing.
  for (size_t i = 0; i < kActionTexts.size(); ++i) {
    if (kActionTexts[i] == text) return static_cast<NONAction>(i);
  }
  return logged(HalvoErrorCode::InvalidData, "unknown non action: " + std::string(text));
}

std::string_view to_string(NONAPILevel level) { return pick(kLevelTexts, level); }
std::string_view debug_name(NONAPILevel level) { return pick(kLevelNames, level); }
HalvoResult<NONAPILevel> non_api_level_from_str(std::string_view text) {
  for (size_t i = 0; i < kLevelTexts.size(); ++i) {
    if (kLevelTexts[i] == text) return static_cast<NONAPILevel>(i);
  }
  // An unknown level is UnSupport, whereas an unknown action is InvalidData; callers that branch
  // on the code see the difference.
  return logged(HalvoErrorCode::UnSupport, "unknown non api level: " + std::string(text));
}

std::string_view debug_name(NDNAPILevel level) { return pick(kNdnLevelNames, level); }
std::string_view debug_name(DeviceZoneCategory category) { return pick(kCategoryNames, category); }
std::string_view debug_name(NONInputProtocol protocol) { return pick(kProtocolNames, protocol); }
std::string_view debug_name(VerifySignType type) { return pick(kVerifyNames, type); }

// ---- RequestSourceInfo ----

std::string DeviceZoneInfo::debug_string() const {
  return fmt::format("DeviceZoneInfo {{ device: {}, zone: {}, zone_category: {} }}", opt_device(device), opt_id(zone),
                     debug_name(zone_category));
}

RequestSourceInfo RequestSourceInfo::new_local_system() {
  return source_with(tolm_core::app::system_dec_app_id().object_id(), DeviceZoneCategory::CurrentDevice);
}
RequestSourceInfo RequestSourceInfo::new_local_dec(std::optional<ObjectId> dec) {
  return source_with(dec_or_anonymous(dec), DeviceZoneCategory::CurrentDevice);
}
RequestSourceInfo RequestSourceInfo::new_zone_dec(std::optional<ObjectId> dec) {
  return source_with(dec_or_anonymous(dec), DeviceZoneCategory::CurrentZone);
}
RequestSourceInfo RequestSourceInfo::new_other_zone_dec(std::optional<ObjectId> dec) {
  return source_with(dec_or_anonymous(dec), DeviceZoneCategory::OtherZone);
}

bool RequestSourceInfo::is_current_zone() const {
  // The current device counts as part of the current zone. FriendZone and OtherZone do not.
  return zone.zone_category == DeviceZoneCategory::CurrentDevice ||
         zone.zone_category == DeviceZoneCategory::CurrentZone;
}

std::string RequestSourceInfo::to_string() const {
  // Mixes two kinds of name: the protocol in its wire form ("http-yro") but the zone category by
  // its enum name ("OtherZone"). The DEC id goes through a display name, so the system and
  // anonymous apps read "system" and "anonymous".
  return fmt::format("protocol={}, zone=({}-{}-{}), dec={}, verified={}", tolm_lib::to_string(protocol),
                     debug_name(zone.zone_category), opt_device(zone.device), opt_id(zone.zone),
                     tolm_core::app::dec_id_display_name(dec), opt_id(verified));
}

std::string RequestSourceInfo::debug_string() const {
  // Unlike to_string, the DEC id is printed in full here, with no display name for the built-in
  // apps.
  return fmt::format("RequestSourceInfo {{ protocol: {}, zone: {}, dec: {}, verified: {} }}", debug_name(protocol),
                     zone.debug_string(), dec.to_string(), opt_id(verified));
}

// ---- NONObjectInfo ----

HalvoResult<void> NONObjectInfo::try_decode() {
  // Decodes into a local first, so a failed decode leaves the object member as it was.
  HALVO_TRY(AnyNamedObject decoded, decode_raw(object_id, object_raw));
  // Held as a shared pointer to const: copies of this info point to the same decoded object, and
  // none of them can change it for the others.
  object = std::make_shared<const AnyNamedObject>(std::move(decoded));
  return tolm_base::halvo_ok();
}

HalvoResult<void> NONObjectInfo::verify_id() const { return verify_raw(object_id, object, object_raw); }

HalvoResult<void> NONObjectInfo::decode_and_verify() {
  // Decodes the bytes again even if an object is already held, so the id check that follows
  // applies to the current bytes. On a mismatch the new object stays set; the result, not the
  // presence of the object, tells whether the id matched.
  HALVO_CHECK(try_decode());
  return verify_id();
}

std::string NONObjectInfo::to_string() const {
  std::string out = fmt::format("object_id: {}, len: {}", object_id.to_string(), object_raw.size());
  // The type is known only once decoded, so the text of a raw info ends after the length.
  if (object) out += fmt::format(", obj_type: {}", object->obj_type());
  return out;
}

HalvoResult<void> NONPartialObjectInfo::try_decode() {
  // No bytes means there is nothing to decode, which is success and leaves the object untouched. A
  // present but empty vector does go to the decoder.
  if (!object_raw) return tolm_base::halvo_ok();
  HALVO_TRY(AnyNamedObject decoded, decode_raw(object_id, *object_raw));
  object = std::make_shared<const AnyNamedObject>(std::move(decoded));
  return tolm_base::halvo_ok();
}

HalvoResult<void> NONPartialObjectInfo::verify_id() const {
  // With neither object nor bytes there is only an id and nothing to compare it with, so the check
  // passes.
  if (!object && !object_raw) return tolm_base::halvo_ok();
  // Lets the conditional below yield a reference without copying the bytes. It is chosen only when
  // an object is held, and in that case the bytes are not read.
  static const std::vector<uint8_t> kNone;
  return verify_raw(object_id, object, object_raw ? *object_raw : kNone);
}

HalvoResult<void> NONPartialObjectInfo::decode_and_verify() {
  // Here an object already held is kept and verified as it is, in contrast to NONObjectInfo, which
  // decodes anew.
  if (object_raw && !object) HALVO_CHECK(try_decode());
  return verify_id();
}

std::string NONPartialObjectInfo::debug_string() const {
  return fmt::format("NONPartialObjectInfo {{ object_id: {}, object_raw: {}, object: {} }}", object_id.to_string(),
                     opt_text(object_raw, [](const std::vector<uint8_t>& b) { return fmt::format("{} bytes", b.size()); }),
                     object ? fmt::format("Some(obj_type: {})", object->obj_type()) : std::string("None"));
}

// ---- RefererObject ----

std::string RefererObject::to_string() const {
  std::string out = object_id.to_string();
  if (inner_path) {
    // All leading slashes are dropped and exactly one is put back: "//a/b/" gives "/a/b/", with
    // inner and trailing slashes kept. A path that is empty or only slashes gives npos, so the
    // text ends in a single "/" and stays distinct from a referer with no inner path.
    const size_t start = inner_path->find_first_not_of('/');
    out += "/";
    if (start != std::string::npos) out.append(*inner_path, start);
  }
  // The DEC id goes in front last, giving "<dec>:<object>/<path>".
  if (dec_id) out = dec_id->to_string() + ":" + out;
  return out;
}

// ---- request records ----

std::string NONInputRequestCommon::to_string() const {
  std::string out = "req_path: " + opt_quoted(req_path) + ", " + source.to_string() + ", level: " +
                    std::string(tolm_lib::to_string(level));
  // The target is left out when absent, while the debug text prints it as None.
  if (target) out += ", target: " + target->to_string();
  return out + ", flags: " + std::to_string(flags);
}

std::string NONInputRequestCommon::debug_string() const {
  return fmt::format("NONInputRequestCommon {{ req_path: {}, source: {}, level: {}, target: {}, flags: {} }}",
                     opt_quoted(req_path), source.debug_string(), debug_name(level), opt_id(target), flags);
}

std::string NONPostObjectInputRequest::to_string() const {
  return "common: " + common.to_string() + ", object: " + object.to_string();
}

std::string NONPostObjectInputRequest::debug_string() const {
  return fmt::format("NONPostObjectInputRequest {{ common: {}, object: {} }}", common.debug_string(),
                     object.to_string());
}

std::string NDNOutputRequestCommon::debug_string() const {
  return fmt::format(
      "NDNOutputRequestCommon {{ req_path: {}, dec_id: {}, level: {}, target: {}, referer_object: {}, flags: {} }}",
      opt_quoted(req_path), opt_id(dec_id), debug_name(level), opt_id(target),
      list_text(referer_object, [](const RefererObject& r) { return r.to_string(); }), flags);
}

boost::json::object DataRequestParam::encode_json() const {
  // Inserted in ascending key order: the object keeps insertion order.
  boost::json::object o;
  // Absent optionals and an empty referer list get no key at all, rather than null or an empty
  // array. The flags and the object id are written in every case, so the smallest result has just
  // those two keys.
  if (dec_id) o.emplace("dec_id", dec_id->to_string());
  o.emplace("flags", flags);
  if (inner_path) o.emplace("inner_path", *inner_path);
  o.emplace("object_id", object_id.to_string());
  if (!referer_object.empty()) {
    boost::json::array list;
    for (const auto& r : referer_object) list.emplace_back(r.to_string());
    o.emplace("referer_object", std::move(list));
  }
  if (req_path) o.emplace("req_path", *req_path);
  if (target) o.emplace("target", target->to_string());
  return o;
}

std::string DataRequestParam::encode_string() const { return boost::json::serialize(encode_json()); }

std::string VerifySignResult::debug_string() const {
  // Shared by the desc and body lists, so both print their entries in the same form.
  auto entry = [](const VerifySignEntry& e) {
    return fmt::format("VerifySignEntry {{ index: {}, valid: {}, sign_object_id: {} }}", e.index, e.valid,
                       e.sign_object_id.to_string());
  };
  return fmt::format("VerifySignResult {{ valid: {}, desc_signs: {}, body_signs: {} }}", valid,
                     list_text(desc_signs, entry), list_text(body_signs, entry));
}

}  // namespace tolm_lib
