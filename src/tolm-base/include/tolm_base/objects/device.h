#pragma once
// The desc content of the standard Device object: the device's unique id.
// With the desc's key, owner and area it fixes the device's identity, and
// DeviceId is the id typed by it.

#include "tolm_base/objects/named_object_id.h"
#include "tolm_base/objects/unique_id.h"

namespace tolm_base::objects::device {

inline constexpr std::string_view kDeviceTarget = "tolm_base::objects::device";

struct DeviceDescContent {
  UniqueId unique_id;

  static constexpr uint16_t obj_type() { return 1; }

  static constexpr std::optional<size_t> raw_bytes() { return UniqueId::kLen; }
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return UniqueId::kLen; }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose p) const;
  static HalvoResult<codec::raw::Decoded<DeviceDescContent>> raw_decode(codec::raw::ConstBytes buf);

  friend bool operator==(const DeviceDescContent&, const DeviceDescContent&) = default;
};

using DeviceId = NamedObjectId<DeviceDescContent>;

}  // namespace tolm_base::objects::device

namespace tolm_base {
using objects::device::DeviceDescContent;
using objects::device::DeviceId;
}  // namespace tolm_base
