#pragma once
// The body content of the Device object and the device category kept in the
// inner byte of a device desc's area.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/objects/device.h"

namespace tolm_base::objects::device {

enum class DeviceCategory : uint8_t {
  OOD = 0,
  Server = 1,
  PC = 2,
  Router = 3,
  AndroidMobile = 4,
  AndroidPad = 5,
  AndroidWatch = 6,
  AndroidTV = 7,
  IOSMobile = 8,
  IOSPad = 9,
  IOSWatch = 10,
  SmartSpeakers = 11,
  Browser = 12,
  IoT = 13,
  SmartHome = 14,
  VirtualOOD = 15,
  Unknown = 255,
};

// Codes 0..15 give their category; any other code is logged and is Unknown.
DeviceCategory device_category_from_u8(uint8_t code);
std::string_view debug_name(DeviceCategory c);

struct DeviceBodyContent {
  std::vector<Endpoint> endpoints;
  std::vector<DeviceId> sn_list;
  std::vector<DeviceId> passive_pn_list;
  std::optional<std::string> name;
  std::optional<uint8_t> yro_version;

  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const;
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<DeviceBodyContent>> raw_decode(codec::raw::ConstBytes buf);
  std::string debug_string() const;
  friend bool operator==(const DeviceBodyContent&, const DeviceBodyContent&) = default;
};

}  // namespace tolm_base::objects::device

namespace tolm_base {
using objects::device::DeviceBodyContent;
using objects::device::DeviceCategory;
}  // namespace tolm_base
