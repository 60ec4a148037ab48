#pragma once
// The object protocol's request and response definitions as the daemon uses
// them: the common part of an outgoing request (sent as `tolm-` headers), the
// object info of an answer, who sent an incoming request, and the incoming
// post-object request that router handlers see.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolm_base/objects/object_id.h"

namespace tolm_lib {

using tolm_base::ObjectId;

enum class NONAPILevel : uint8_t { NOC, NON, Router };
// "noc", "non", "router"
std::string_view to_string(NONAPILevel level);

struct NONOutputRequestCommon {
  std::optional<std::string> req_path;  // tolm-req-path
  uint32_t flags = 0;                   // tolm-flags
  std::optional<ObjectId> source;       // tolm-source
  std::optional<ObjectId> dec_id;       // tolm-dec-id; absent: the requestor's default
  NONAPILevel level = NONAPILevel::NOC; // tolm-api-level
  std::optional<ObjectId> target;       // tolm-target
};

// An object as the protocol carries it: its id and its encoded bytes. The
// id is what the sender claims; a receiver that needs it to be true checks it
// against the id computed from the decoded desc.
struct NONObjectInfo {
  ObjectId object_id;
  std::vector<uint8_t> object_raw;
};

struct NONGetObjectOutputRequest {
  NONOutputRequestCommon common;
  ObjectId object_id;
  std::optional<std::string> inner_path;
};
struct NONGetObjectOutputResponse {
  NONObjectInfo object;
};

struct NONPostObjectOutputRequest {
  NONOutputRequestCommon common;
  NONObjectInfo object;
};
struct NONPostObjectOutputResponse {
  std::optional<NONObjectInfo> object;
};

enum class RequestProtocol : uint8_t { Native, Meta, Sync, HttpBdt, HttpLocal, HttpLocalAuth, DatagramBdt, DataBdt };
std::string_view to_string(RequestProtocol protocol);

enum class DeviceZoneCategory : uint8_t { CurrentDevice, CurrentZone, FriendZone, OtherZone };
std::string_view to_string(DeviceZoneCategory category);

struct DeviceZoneInfo {
  DeviceZoneCategory zone_category = DeviceZoneCategory::OtherZone;
  std::optional<ObjectId> device;  // the sending device
  std::optional<ObjectId> zone;
};

// Who sent a request. The object stack fills it for every request it takes
// from the network; `zone.device` is the peer's device id.
struct RequestSourceInfo {
  RequestProtocol protocol = RequestProtocol::DataBdt;
  DeviceZoneInfo zone;
  ObjectId dec;
  bool verified = false;

  // "protocol=<p>, zone=(<category>-<device>-<zone>), dec=<dec>, verified=<b>";
  // an absent id reads "None".
  std::string to_string() const;
};

struct NONInputRequestCommon {
  std::optional<std::string> req_path;
  RequestSourceInfo source;
  NONAPILevel level = NONAPILevel::NON;
  std::optional<ObjectId> target;
  uint32_t flags = 0;
};

// An incoming post-object request as router handlers see it.
struct NONPostObjectInputRequest {
  NONInputRequestCommon common;
  NONObjectInfo object;
};
struct NONPostObjectInputResponse {
  std::optional<NONObjectInfo> object;
};

}  // namespace tolm_lib
