/*
 * Converts the two parts of a zone object to and from protobuf fields, and wraps both parts in
 * Zone. Measuring and encoding a content run the same writer lambda, so the announced size and the
 * written bytes come from one description of the fields. The zone id is calculated from the desc,
 * which holds the owner, so changing lists or work mode in the body leaves it alone. The body is
 * optional: the accessors that read or change it return NotFound when it is absent, while the
 * membership tests answer false.
 */
#include "tolm_core/zone/zone.h"

#include <algorithm>

#include "codec/core_message.h"
#include "tolm_base/codec/protobuf/raw_fields.h"

namespace tolm_core::zone {

namespace pb = tolm_base::codec::protobuf;
using codec::encode_message;
using codec::Field;
using codec::message_size;
using codec::Writer;

namespace {

// The returned lambda refers to c without copying it, so it must run while the content is alive.
// The callers use it up within one expression.
auto desc_writer(const ZoneDescContent& c) {
  return [&c](Writer& w) { w.bytes_field(1, c.owner.as_slice()); };
}

auto body_writer(const ZoneBodyContent& c) {
  return [&c](Writer& w) {
    // One field is written per id, in list order. The order carries meaning, because ood() returns
    // the first entry.
    for (const auto& id : c.ood_list) w.bytes_field(1, id.object_id().as_slice());
    for (const auto& id : c.device_list) w.bytes_field(2, id.object_id().as_slice());
    const auto mode = tolm_base::objects::people::to_string(c.ood_work_mode);
    w.bytes_field(3, raw::ConstBytes(reinterpret_cast<const uint8_t*>(mode.data()), mode.size()));
  };
}

}  // namespace

HalvoResult<size_t> ZoneDescContent::raw_measure(raw::Purpose) const { return message_size(desc_writer(*this)); }

HalvoResult<raw::MutBytes> ZoneDescContent::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  return encode_message(buf, desc_writer(*this), kZoneTarget);
}

HalvoResult<raw::Decoded<ZoneDescContent>> ZoneDescContent::raw_decode(raw::ConstBytes buf) {
  std::optional<ObjectId> owner;
  HALVO_CHECK(codec::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    // Field 1 with another wire type is skipped like an unknown field. If the owner occurs twice,
    // the later one replaces the earlier.
    if (f.number == 1 && pb::is_len(f)) {
      HALVO_TRY(owner, pb::from_raw_field<ObjectId>(f.bytes));
    }
    return {};
  }));
  // An absent owner is the empty id, which has no 32-byte form.
  if (!owner) {
    // Decoding zero bytes lets the id decoder supply the error, so a missing owner fails in the
    // same way as one that is too short.
    HALVO_TRY(owner, pb::from_raw_field<ObjectId>({}));
  }
  // The fields extend to the end of the buffer, so the remainder is the empty span there.
  return raw::Decoded<ZoneDescContent>{ZoneDescContent{*owner}, buf.subspan(buf.size())};
}

HalvoResult<size_t> ZoneBodyContent::raw_measure(raw::Purpose) const { return message_size(body_writer(*this)); }

HalvoResult<raw::MutBytes> ZoneBodyContent::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  return encode_message(buf, body_writer(*this), kZoneTarget);
}

HalvoResult<raw::Decoded<ZoneBodyContent>> ZoneBodyContent::raw_decode(raw::ConstBytes buf) {
  // A field that is absent from the input leaves its default here. An empty ood list is therefore
  // accepted when decoding, although create() refuses one.
  ZoneBodyContent c;
  HALVO_CHECK(codec::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    if (!pb::is_len(f)) return {};
    if (f.number == 1 || f.number == 2) {
      // Decoding as DeviceId also checks the kind of id, so a 32-byte id of another type fails the
      // whole body.
      HALVO_TRY(DeviceId id, pb::from_raw_field<DeviceId>(f.bytes));
      (f.number == 1 ? c.ood_list : c.device_list).push_back(id);
    }
    if (f.number == 3) {
      HALVO_TRY(auto text, pb::utf8_field(f, "ZoneBodyContent", "ood_work_mode"));
      HALVO_TRY(c.ood_work_mode, tolm_base::objects::people::ood_work_mode_from_str(text));
    }
    return {};
  }));
  return raw::Decoded<ZoneBodyContent>{std::move(c), buf.subspan(buf.size())};
}

// Builds a temporary desc with the same content as Zone::create does, so the id of a zone can be
// found from its owner without having the zone.
HalvoResult<ZoneId> zone_id_of(const ObjectId& owner) {
  ZoneDesc desc(ZoneDescContent{owner});
  HALVO_TRY(ObjectId id, desc.calculate_id());
  return ZoneId::try_from(id);
}

namespace {

tolm_base::HalvoError missing_body() { return {tolm_base::HalvoErrorCode::NotFound, "zone has no body"}; }

bool contains(const std::vector<DeviceId>& list, const DeviceId& device) {
  return std::find(list.begin(), list.end(), device) != list.end();
}

}  // namespace

HalvoResult<Zone> Zone::create(const ObjectId& owner, OODWorkMode ood_work_mode, std::vector<DeviceId> ood_list,
                               std::vector<DeviceId> device_list) {
  if (ood_list.empty()) {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidParam,
                                 fmt::format("Zone::create: the zone of {} needs at least one ood", owner));
  }
  ZoneObject obj;
  obj.desc = ZoneDesc(ZoneDescContent{owner});
  obj.body = ZoneObject::BodyType::create(ZoneBodyContent{std::move(ood_list), std::move(device_list), ood_work_mode});
  return Zone(std::move(obj));
}

HalvoResult<ZoneId> Zone::zone_id() const {
  HALVO_TRY(ObjectId id, object_.desc.calculate_id());
  return ZoneId::try_from(id);
}

// The pointer refers into this zone, so it is valid only while the zone and its body exist.
HalvoResult<const ZoneBodyContent*> Zone::body() const {
  if (!object_.body) return missing_body();
  return &object_.body->content;
}

HalvoResult<OODWorkMode> Zone::ood_work_mode() const {
  HALVO_TRY(const ZoneBodyContent* b, body());
  return b->ood_work_mode;
}

HalvoResult<void> Zone::set_ood_work_mode(OODWorkMode mode) {
  if (!object_.body) return missing_body();
  object_.body->content.ood_work_mode = mode;
  return {};
}

// The first entry of the list is the answer. The empty case needs its own error because a decoded
// body may have no ood.
HalvoResult<DeviceId> Zone::ood() const {
  HALVO_TRY(const ZoneBodyContent* b, body());
  if (b->ood_list.empty()) {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotFound,
                                 fmt::format("zone of {} has no ood", owner()));
  }
  return b->ood_list.front();
}

HalvoResult<std::vector<DeviceId>> Zone::ood_list() const {
  HALVO_TRY(const ZoneBodyContent* b, body());
  return b->ood_list;
}

HalvoResult<std::vector<DeviceId>> Zone::device_list() const {
  HALVO_TRY(const ZoneBodyContent* b, body());
  return b->device_list;
}

// Hands out the list itself, so edits through the pointer change the zone directly. The pointer
// must not outlive the body.
HalvoResult<std::vector<DeviceId>*> Zone::device_list_mut() {
  if (!object_.body) return missing_body();
  return &object_.body->content.device_list;
}

bool Zone::is_ood(const DeviceId& device) const {
  return object_.body && contains(object_.body->content.ood_list, device);
}

// An ood counts as a zone device even if device_list does not name it.
bool Zone::is_zone_device(const DeviceId& device) const {
  return is_ood(device) || (object_.body && contains(object_.body->content.device_list, device));
}

}  // namespace tolm_core::zone
