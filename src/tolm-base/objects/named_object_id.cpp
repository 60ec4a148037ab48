/*
 * Builds and checks object ids that must belong to one given object type. The text and raw
 * decoders first parse a plain ObjectId, then pass it to check_type, so an id of another type
 * comes back as an InvalidParam error. Conversion from a byte vector checks the length alone, and
 * default_id makes an id whose bytes after the first are all zero.
 */
#include "tolm_base/objects/named_object_id.h"

#include "tolm_base/log/log.h"

namespace tolm_base::objects::named_object_id {

namespace raw = codec::raw;
using object_id::object_type_code_from_u16;
using object_id::to_u8;

HalvoResult<void> check_type(const ObjectId& id, uint16_t obj_type) {
  ObjectTypeCode want = object_type_code_from_u16(obj_type);
  ObjectTypeCode got = id.obj_type_code();
  if (want != got) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("try convert from object id to named object id failed, mismatch "
                                  "obj_type_code, expect obj_type_code is: {}, current obj_type_code is:{}",
                                  to_u8(want), to_u8(got)));
  }
  return halvo_ok();
}

HalvoResult<ObjectId> id_from_vec(std::vector<uint8_t>&& bytes) {
  std::vector<uint8_t> owned = std::move(bytes);
  // The exact length must hold before the copy below, since std::copy does not check that b has
  // room.
  if (owned.size() != ObjectId::kLen) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("try convert from vec<u8> to named object id failed, invalid len {}",
                                  owned.size()));
  }
  ObjectId::Bytes b{};
  std::copy(owned.begin(), owned.end(), b.begin());
  return ObjectId(b);
}

HalvoResult<ObjectId> id_from_str(std::string_view text, uint16_t obj_type) {
  auto id = ObjectId::from_str(text);
  if (!id) {
    TOLM_ERROR(kNamedObjectIdTarget, "NamedObjectId::from_str error:{}", id.error().to_string());
    return std::move(id).error();
  }
  HALVO_CHECK(check_type(*id, obj_type));
  return *id;
}

HalvoResult<raw::Decoded<ObjectId>> id_raw_decode(raw::ConstBytes buf, uint16_t obj_type) {
  HALVO_TRY(auto d, ObjectId::raw_decode(buf));
  auto ok = check_type(d.first, obj_type);
  if (!ok) {
    TOLM_ERROR(kNamedObjectIdTarget, "NamedObjectId::raw_decode/try_from error:{}", ok.error().to_string());
    return std::move(ok).error();
  }
  return d;
}

ObjectId default_id(uint16_t obj_type) {
  ObjectId::Bytes b{};
  if (object_id::is_standard_type(obj_type)) {
    // The shift places the type above the two lowest bits, under the 0x40 marker: type 1 gives
    // 0x40 | 0x04 = 0x44. A type above 15 would spill into the marker bits.
    b[0] = static_cast<uint8_t>(0x40 | (obj_type << 2));
  } else if (object_id::is_dec_app_type(obj_type)) {
    b[0] = 0xC0;
  } else {
    b[0] = 0x80;
  }
  return ObjectId(b);
}

}  // namespace tolm_base::objects::named_object_id
