/*
 * Converts the device body to and from its protobuf message, and maps device category codes to
 * enum values and display names. Endpoints and ids travel as raw-coded byte strings inside the
 * message, so one entry that fails to convert fails the whole body.
 */
#include "tolm_base/objects/device_content.h"

#include "tolm_base/codec/protobuf/protobuf_helper.h"
#include "tolm_base/codec/protobuf/raw_fields.h"
#include "tolm_base/log/log.h"

namespace tolm_base::codec::protobuf {

template <>
struct ProtobufTransform<objects::device::DeviceBodyContent> {
  using Message = DeviceBodyProto;

  static HalvoResult<DeviceBodyProto> transform(const objects::device::DeviceBodyContent& c) {
    DeviceBodyProto m;
    HALVO_TRY(m.endpoints, raw_list(c.endpoints));
    HALVO_TRY(m.sn_list, raw_list(c.sn_list));
    HALVO_TRY(m.passive_pn_list, raw_list(c.passive_pn_list));
    m.name = c.name;
    // An unset version stays absent in the message, which lets the decoder tell it from version 0.
    if (c.yro_version) m.yro_version = transform_u32(*c.yro_version);
    return m;
  }

  static HalvoResult<objects::device::DeviceBodyContent> transform(DeviceBodyProto&& m) {
    objects::device::DeviceBodyContent c;
    HALVO_TRY(c.endpoints, from_raw_list<Endpoint>(m.endpoints));
    HALVO_TRY(c.sn_list, from_raw_list<DeviceId>(m.sn_list));
    HALVO_TRY(c.passive_pn_list, from_raw_list<DeviceId>(m.passive_pn_list));
    c.name = std::move(m.name);
    // Only the low 8 bits carry the version; peers never send more.
    if (m.yro_version) c.yro_version = static_cast<uint8_t>(*m.yro_version);
    return c;
  }
};

}  // namespace tolm_base::codec::protobuf

namespace tolm_base::objects::device {

DeviceCategory device_category_from_u8(uint8_t code) {
  // Codes 0 to 15 are cast straight to the enum; 16 and above are logged and become Unknown, so
  // the caller gets a value and no error.
  if (code <= 15) return static_cast<DeviceCategory>(code);
  TOLM_ERROR(kDeviceTarget, "unknown device category: {}", code);
  return DeviceCategory::Unknown;
}

std::string_view debug_name(DeviceCategory c) {
  // Indexed by the enum's number, so the order must follow the enumerators, and a new category
  // needs an entry here and a higher bound in both functions.
  static constexpr std::string_view kNames[] = {
      "OOD",       "Server",    "PC",       "Router",        "AndroidMobile", "AndroidPad",
      "AndroidWatch", "AndroidTV", "IOSMobile", "IOSPad",     "IOSWatch",      "SmartSpeakers",
      "Browser",   "IoT",       "SmartHome", "VirtualOOD",
  };
  const auto i = static_cast<uint8_t>(c);
  return i <= 15 ? kNames[i] : "Unknown";
}

HALVO_PROTOBUF_CONTENT_CODEC(DeviceBodyContent)

}  // namespace tolm_base::objects::device
