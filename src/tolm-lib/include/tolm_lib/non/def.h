#pragma once
// The vocabulary of object (NON) and data (NDN) requests: actions and API
// levels with their wire texts, where a request came from, the object a
// request or answer carries (with its decode-and-verify rule), the selector
// and outcome of signature checks, and the request records with their text
// forms. Plain values: nothing here does I/O but error logging.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/device.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_lib/base/protocol.h"

namespace tolm_base::objects::any {
class AnyNamedObject;
}  // namespace tolm_base::objects::any

namespace tolm_lib {

using tolm_base::DeviceId;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
using AnyNamedObject = tolm_base::objects::any::AnyNamedObject;

inline constexpr std::string_view kNonDefTarget = "tolm_lib::non::def";

// ---- enumerations ----

enum class NONAction : uint8_t { PutObject, GetObject, PostObject, SelectObject, DeleteObject };
// "put-object", "get-object", "post-object", "select-object", "delete-object"
std::string_view to_string(NONAction action);
std::string_view debug_name(NONAction action);
// The whole text, case-sensitive; anything else is InvalidData "unknown non
// action: <text>" (logged).
[[nodiscard]] HalvoResult<NONAction> non_action_from_str(std::string_view text);

// Default Router.
enum class NONAPILevel : uint8_t { NOC, NON, Router };
// "noc", "non", "router"
std::string_view to_string(NONAPILevel level);
std::string_view debug_name(NONAPILevel level);
// UnSupport "unknown non api level: <text>" (logged) for any other text.
[[nodiscard]] HalvoResult<NONAPILevel> non_api_level_from_str(std::string_view text);
inline constexpr NONAPILevel default_non_api_level() { return NONAPILevel::Router; }

// No wire text: data requests travel by other means.
enum class NDNAPILevel : uint8_t { NDC, NDN, Router };
std::string_view debug_name(NDNAPILevel level);

enum class DeviceZoneCategory : uint8_t { CurrentDevice, CurrentZone, FriendZone, OtherZone };
std::string_view debug_name(DeviceZoneCategory category);

// "Native", "HttpYro", ...: the enumerators are named after their texts.
std::string_view debug_name(NONInputProtocol protocol);

enum class VerifySignType : uint8_t { Desc, Body, Both };
std::string_view debug_name(VerifySignType type);
inline constexpr bool verifies_desc(VerifySignType t) { return t == VerifySignType::Desc || t == VerifySignType::Both; }
inline constexpr bool verifies_body(VerifySignType t) { return t == VerifySignType::Body || t == VerifySignType::Both; }

// ---- who sent a request ----

struct DeviceZoneInfo {
  std::optional<DeviceId> device;  // the sending device, when known
  std::optional<ObjectId> zone;    // the owner of the sender's zone (or the device itself)
  DeviceZoneCategory zone_category = DeviceZoneCategory::OtherZone;

  friend bool operator==(const DeviceZoneInfo&, const DeviceZoneInfo&) = default;
  std::string debug_string() const;
};

struct RequestSourceInfo {
  NONInputProtocol protocol = NONInputProtocol::Native;
  DeviceZoneInfo zone;
  ObjectId dec;
  std::optional<ObjectId> verified;  // travels and prints; nothing sets it

  // Protocol native, no device, zone or verified id.
  static RequestSourceInfo new_local_system();                                  // system dec, CurrentDevice
  static RequestSourceInfo new_local_dec(std::optional<ObjectId> dec);          // CurrentDevice
  static RequestSourceInfo new_zone_dec(std::optional<ObjectId> dec);           // CurrentZone
  static RequestSourceInfo new_other_zone_dec(std::optional<ObjectId> dec);     // OtherZone
  // The one test of membership in this device's zone.
  bool is_current_zone() const;

  friend bool operator==(const RequestSourceInfo&, const RequestSourceInfo&) = default;
  // "protocol=native, zone=(CurrentDevice-None-None), dec=anonymous, verified=None"
  std::string to_string() const;
  std::string debug_string() const;
};

// ---- objects carried by requests ----

// The id the peer claims, the encoded bytes (possibly none) and, once
// decoded, the object, shared by every copy of the info.
struct NONObjectInfo {
  NONObjectInfo() = default;
  // Stores its arguments as they are.
  NONObjectInfo(ObjectId id, std::vector<uint8_t> raw, std::shared_ptr<const AnyNamedObject> obj = nullptr)
      : object_id(id), object_raw(std::move(raw)), object(std::move(obj)) {}

  ObjectId object_id;
  std::vector<uint8_t> object_raw;
  std::shared_ptr<const AnyNamedObject> object;

  bool is_empty() const { return object_raw.empty(); }
  // Only after a decode succeeded; leaves `object` empty.
  std::shared_ptr<const AnyNamedObject> take_object() { return std::move(object); }
  // Decodes `object_raw` (bytes past the object are ignored); the decoder's
  // error unchanged (logged). Called on an info without an object.
  [[nodiscard]] HalvoResult<void> try_decode();
  // The object's computed id (decoding a temporary one if none is held)
  // against `object_id`: Unmatch "unmatch object id: <id>, calc=<id>".
  [[nodiscard]] HalvoResult<void> verify_id() const;
  // try_decode, then verify_id; the object stays after a mismatch.
  [[nodiscard]] HalvoResult<void> decode_and_verify();

  // "object_id: <id>, len: <n>[, obj_type: <t>]" (display and debug alike)
  std::string to_string() const;
};

// As NONObjectInfo, but the bytes may be absent (not supplied), which
// differs from empty.
struct NONPartialObjectInfo {
  ObjectId object_id;
  std::optional<std::vector<uint8_t>> object_raw;
  std::shared_ptr<const AnyNamedObject> object;

  [[nodiscard]] HalvoResult<void> try_decode();
  [[nodiscard]] HalvoResult<void> verify_id() const;
  [[nodiscard]] HalvoResult<void> decode_and_verify();
  std::string debug_string() const;
};

// The object whose reference led to a data request.
struct RefererObject {
  ObjectId object_id;
  std::optional<std::string> inner_path;
  std::optional<ObjectId> dec_id;

  friend bool operator==(const RefererObject&, const RefererObject&) = default;
  // "[<dec>:]<object>[/<inner path without its leading slashes>]"; display
  // and debug alike.
  std::string to_string() const;
};

// ---- request records ----

struct NONInputRequestCommon {
  std::optional<std::string> req_path;
  RequestSourceInfo source;
  NONAPILevel level = default_non_api_level();
  std::optional<ObjectId> target;
  uint32_t flags = 0;

  // "req_path: Some(\"/a\"), <source>, level: router[, target: <id>], flags: 0"
  std::string to_string() const;
  std::string debug_string() const;
};

struct NONPostObjectInputRequest {
  NONInputRequestCommon common;
  NONObjectInfo object;

  // "common: <common>, object: <object>"
  std::string to_string() const;
  std::string debug_string() const;
};
struct NONPostObjectInputResponse {
  std::optional<NONObjectInfo> object;
};

struct NONOutputRequestCommon {
  std::optional<std::string> req_path;  // tolm-req-path
  std::optional<ObjectId> dec_id;       // tolm-dec-id; absent: the requestor's own
  NONAPILevel level = default_non_api_level();
  std::optional<ObjectId> target;       // tolm-target
  std::optional<DeviceId> source;       // tolm-source: the device a request is forwarded for
  uint32_t flags = 0;                   // tolm-flags
};

struct NONGetObjectOutputRequest {
  NONOutputRequestCommon common;
  ObjectId object_id;
  std::optional<std::string> inner_path;
};
struct NONGetObjectOutputResponse {
  NONObjectInfo object;
  std::optional<uint64_t> object_update_time;   // tolm-object-update-time
  std::optional<uint64_t> object_expires_time;  // tolm-object-expires-time
  std::optional<uint32_t> attr;                 // tolm-attributes
};
struct NONPostObjectOutputRequest {
  NONOutputRequestCommon common;
  NONObjectInfo object;
};
struct NONPostObjectOutputResponse {
  std::optional<NONObjectInfo> object;
};

struct NDNOutputRequestCommon {
  std::optional<std::string> req_path;
  std::optional<ObjectId> dec_id;
  NDNAPILevel level = NDNAPILevel::NDC;
  std::optional<ObjectId> target;
  std::vector<RefererObject> referer_object;
  uint32_t flags = 0;

  std::string debug_string() const;
};

// What a transfer task fetches, handed on as JSON text.
struct DataRequestParam {
  std::optional<ObjectId> target;
  ObjectId object_id;
  std::optional<std::string> inner_path;
  std::optional<ObjectId> dec_id;
  std::optional<std::string> req_path;
  std::vector<RefererObject> referer_object;
  uint32_t flags = 0;

  // Keys in ascending byte order, absent options and an empty referer list
  // left out: {"dec_id":..,"flags":0,"inner_path":..,"object_id":..,
  // "referer_object":[..],"req_path":..,"target":..}, compact.
  boost::json::object encode_json() const;
  std::string encode_string() const;
};

// ---- signature checks ----

struct VerifySignEntry {
  uint8_t index = 0;
  bool valid = false;
  ObjectId sign_object_id;
};
struct VerifySignResult {
  bool valid = false;
  std::vector<VerifySignEntry> desc_signs;
  std::vector<VerifySignEntry> body_signs;
  std::string debug_string() const;
};

}  // namespace tolm_lib
