#pragma once
// The zone: the devices that serve one owner (a person or a group), that is
// the owner's OOD devices and its other devices. A core object of obj_type 32
// whose desc holds only the owner, so an owner's zone keeps one id whatever
// its device lists become. Both contents are protobuf messages:
//   desc: 1 owner (32 bytes; left out only when empty, which an id never is)
//   body: 1 ood_list (repeated, 32-byte device ids), 2 device_list (same),
//         3 ood_work_mode ("standalone" / "active-standby", always written)

#include <optional>
#include <string_view>
#include <vector>

#include "tolm_base/objects/named_object_base.h"
#include "tolm_base/objects/named_object_desc.h"
#include "tolm_base/objects/people.h"

namespace tolm_core::zone {

using tolm_base::DeviceId;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
using tolm_base::OODWorkMode;
namespace raw = tolm_base::codec::raw;

inline constexpr std::string_view kZoneTarget = "tolm_core::zone::zone";

struct ZoneDescContent {
  ObjectId owner;

  static constexpr uint16_t obj_type() { return 32; }
  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(raw::Purpose) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const;
  static HalvoResult<raw::Decoded<ZoneDescContent>> raw_decode(raw::ConstBytes buf);
  friend bool operator==(const ZoneDescContent&, const ZoneDescContent&) = default;
};

struct ZoneBodyContent {
  // The first is the zone's main OOD.
  std::vector<DeviceId> ood_list;
  // The owner's devices that are not OODs.
  std::vector<DeviceId> device_list;
  OODWorkMode ood_work_mode = OODWorkMode::Standalone;

  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(raw::Purpose) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const;
  static HalvoResult<raw::Decoded<ZoneBodyContent>> raw_decode(raw::ConstBytes buf);
  friend bool operator==(const ZoneBodyContent&, const ZoneBodyContent&) = default;
};

using ZoneDesc = tolm_base::NamedObjectDesc<ZoneDescContent>;
using ZoneId = tolm_base::NamedObjectId<ZoneDescContent>;

// The zone id of an owner: the id of the zone desc that holds only it.
[[nodiscard]] HalvoResult<ZoneId> zone_id_of(const ObjectId& owner);

struct ZoneObjectType {
  static constexpr uint16_t obj_type() { return ZoneDescContent::obj_type(); }
  using DescType = ZoneDesc;
  using ContentType = ZoneBodyContent;
};
using ZoneObject = tolm_base::NamedObjectBase<ZoneObjectType>;

// A zone object with its accessors. Only the work mode and the device list
// change after creation. A zone read from elsewhere may lack its body; the
// body's accessors then fail (NotFound) instead of answering.
class Zone {
 public:
  // Owner in the desc content, no optional desc field, the body stamped with
  // the clock. An empty ood_list is InvalidParam: a zone needs an OOD.
  [[nodiscard]] static HalvoResult<Zone> create(const ObjectId& owner, OODWorkMode ood_work_mode,
                                                std::vector<DeviceId> ood_list, std::vector<DeviceId> device_list);
  explicit Zone(ZoneObject object) : object_(std::move(object)) {}

  const ZoneObject& object() const { return object_; }
  ZoneObject& object_mut() { return object_; }

  [[nodiscard]] HalvoResult<ZoneId> zone_id() const;
  const ObjectId& owner() const { return object_.desc.desc_content.owner; }

  [[nodiscard]] HalvoResult<OODWorkMode> ood_work_mode() const;
  [[nodiscard]] HalvoResult<void> set_ood_work_mode(OODWorkMode mode);
  // The first OOD.
  [[nodiscard]] HalvoResult<DeviceId> ood() const;
  [[nodiscard]] HalvoResult<std::vector<DeviceId>> ood_list() const;
  [[nodiscard]] HalvoResult<std::vector<DeviceId>> device_list() const;
  [[nodiscard]] HalvoResult<std::vector<DeviceId>*> device_list_mut();
  // False for a zone without a body.
  bool is_ood(const DeviceId& device) const;
  // An OOD or one of the other devices.
  bool is_zone_device(const DeviceId& device) const;

  friend bool operator==(const Zone&, const Zone&) = default;

 private:
  [[nodiscard]] HalvoResult<const ZoneBodyContent*> body() const;
  ZoneObject object_;
};

}  // namespace tolm_core::zone
