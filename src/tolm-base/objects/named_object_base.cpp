/*
 * Holds the non-template helpers of the named-object codec, plus small device and file functions.
 * A short encode buffer yields an error that is returned unlogged, while a type mismatch is logged
 * where it is made. Device comparison works on ids calculated from the descs, so body, signs and
 * nonce play no part in it.
 */
#include "tolm_base/objects/named_object_base.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_base/objects/named_objects.h"

namespace tolm_base::objects::object_impl {

namespace object_detail {

void log_step(std::string_view text, const HalvoError& error, uint16_t obj_type) {
  desc_detail::log_step(text, error, obj_type);
}

HalvoError encode_buffer_short(uint16_t obj_type) {
  return HalvoError(HalvoErrorCode::OutOfLimit,
                    fmt::format("[raw_encode] not enough buffer for NamedObjectBase, obj_type:{}, obj_type_code:{}",
                                obj_type, object_id::debug_name(object_id::object_type_code_from_u16(obj_type))));
}

HalvoError type_unmatch(uint16_t required, uint16_t got) {
  auto msg = fmt::format("obj_type_code not match! required={}, got={}", required, got);
  TOLM_ERROR(kObjectImplTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::Unmatch, std::move(msg));
}

}  // namespace object_detail

HalvoResult<DeviceId> device_id(const DeviceDesc& desc) {
  HALVO_TRY(ObjectId id, desc.calculate_id());
  return DeviceId::try_from(id);
}

bool same_device(const Device& a, const Device& b) {
  auto ia = device_id(a.desc);
  auto ib = device_id(b.desc);
  // Both ids have to be calculated: if either fails the answer is false, even when a device is
  // compared with itself.
  return ia && ib && ia->object_id() == ib->object_id();
}

const DeviceBodyContent* body_content(const Device& device) {
  // The pointer reaches into the device, so it holds only while that device and its body live.
  return device.body ? &device.body->content : nullptr;
}

DeviceCategory category(const DeviceDesc& desc) {
  if (!desc.area) return DeviceCategory::Unknown;
  return device::device_category_from_u8(desc.area->inner());
}

NamedObjectBuilder<FileType> new_file(const ObjectId& owner, uint64_t len, const HashValue& hash,
                                      ChunkList chunk_list) {
  return NamedObjectBuilder<FileType>::create(FileDescContent{len, hash}, FileBodyContent{std::move(chunk_list)})
      .owner(owner);
}

}  // namespace tolm_base::objects::object_impl
