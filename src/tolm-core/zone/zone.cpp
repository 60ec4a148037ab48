#include "tolm_core/zone/zone.h"

#include "codec/core_message.h"
#include "tolm_base/codec/protobuf/raw_fields.h"

namespace tolm_core::zone {

namespace pb = tolm_base::codec::protobuf;
using codec::encode_message;
using codec::Field;
using codec::message_size;
using codec::Writer;

namespace {

auto desc_writer(const ZoneDescContent& c) {
  return [&c](Writer& w) { w.bytes_field(1, c.owner.as_slice()); };
}

auto body_writer(const ZoneBodyContent& c) {
  return [&c](Writer& w) {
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
    if (f.number == 1 && pb::is_len(f)) {
      HALVO_TRY(owner, pb::from_raw_field<ObjectId>(f.bytes));
    }
    return {};
  }));
  // An absent owner is the empty id, which has no 32-byte form.
  if (!owner) {
    HALVO_TRY(owner, pb::from_raw_field<ObjectId>({}));
  }
  return raw::Decoded<ZoneDescContent>{ZoneDescContent{*owner}, buf.subspan(buf.size())};
}

HalvoResult<size_t> ZoneBodyContent::raw_measure(raw::Purpose) const { return message_size(body_writer(*this)); }

HalvoResult<raw::MutBytes> ZoneBodyContent::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  return encode_message(buf, body_writer(*this), kZoneTarget);
}

HalvoResult<raw::Decoded<ZoneBodyContent>> ZoneBodyContent::raw_decode(raw::ConstBytes buf) {
  ZoneBodyContent c;
  HALVO_CHECK(codec::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    if (!pb::is_len(f)) return {};
    if (f.number == 1 || f.number == 2) {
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

HalvoResult<ZoneId> zone_id_of(const ObjectId& owner) {
  ZoneDesc desc(ZoneDescContent{owner});
  HALVO_TRY(ObjectId id, desc.calculate_id());
  return ZoneId::try_from(id);
}

}  // namespace tolm_core::zone
