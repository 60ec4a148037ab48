#include "tolm_lib/non_types.h"

#include <fmt/core.h>

namespace tolm_lib {

std::string_view to_string(NONAPILevel level) {
  switch (level) {
    case NONAPILevel::NOC: return "noc";
    case NONAPILevel::NON: return "non";
    case NONAPILevel::Router: return "router";
  }
  return "noc";
}

std::string_view to_string(RequestProtocol protocol) {
  switch (protocol) {
    case RequestProtocol::Native: return "native";
    case RequestProtocol::Meta: return "meta";
    case RequestProtocol::Sync: return "sync";
    case RequestProtocol::HttpBdt: return "http-bdt";
    case RequestProtocol::HttpLocal: return "http-local";
    case RequestProtocol::HttpLocalAuth: return "http-local-auth";
    case RequestProtocol::DatagramBdt: return "datagram-bdt";
    case RequestProtocol::DataBdt: return "data-bdt";
  }
  return "native";
}

std::string_view to_string(DeviceZoneCategory category) {
  switch (category) {
    case DeviceZoneCategory::CurrentDevice: return "current-device";
    case DeviceZoneCategory::CurrentZone: return "current-zone";
    case DeviceZoneCategory::FriendZone: return "friend-zone";
    case DeviceZoneCategory::OtherZone: return "other-zone";
  }
  return "other-zone";
}

namespace {
std::string opt_id(const std::optional<ObjectId>& id) { return id ? id->to_string() : "None"; }
}  // namespace

std::string RequestSourceInfo::to_string() const {
  return fmt::format("protocol={}, zone=({}-{}-{}), dec={}, verified={}", tolm_lib::to_string(protocol),
                     tolm_lib::to_string(zone.zone_category), opt_id(zone.device), opt_id(zone.zone), dec.to_string(),
                     verified);
}

}  // namespace tolm_lib
