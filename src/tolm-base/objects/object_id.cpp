/*
 * Builds 32-byte object ids from a description hash and converts them to and from base58, base36
 * and raw bytes. compute overwrites the first five hash bytes with type bits, flags and the area,
 * and obj_type_code and object_category later read the type back from byte 0 alone. The parsing
 * functions check length, not content, so an id with odd type bits still parses and reads as
 * Custom. Failures come back as HalvoResult errors, and some are also logged under
 * kObjectIdTarget.
 */
#include "tolm_base/objects/object_id.h"

#include <cstring>

#include "tolm_base/base/fixed_bytes.h"
#include "tolm_base/base/logged_error.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"
#include "tolm_base/objects/object_type.h"

namespace tolm_base::objects::object_id {

namespace raw = codec::raw;
namespace text = base::text;

namespace {

// The default arguments are evaluated at the call site, so the log entry carries the caller's file
// and line rather than this helper's.
HalvoError logged(HalvoErrorCode code, std::string msg, const char* file = __builtin_FILE(),
                  uint32_t line = __builtin_LINE()) {
  return ::tolm_base::logged_error(kObjectIdTarget, code, std::move(msg), file, line);
}

// Copies kLen bytes without checking, so callers must first make sure that bytes.size() equals
// kLen.
ObjectId from_exact(const std::vector<uint8_t>& bytes) {
  ObjectId::Bytes b{};
  std::memcpy(b.data(), bytes.data(), ObjectId::kLen);
  return ObjectId(b);
}

}  // namespace

std::string to_string(ObjectTypeCode c) { return std::to_string(to_u8(c)); }

std::string_view debug_name(ObjectTypeCode c) { return object::object_type_code_name(c); }

ObjectId ObjectId::compute(const HashValue& desc_hash, const ObjectIdInputs& in) {
  Bytes b = desc_hash.as_array();
  // The area is ORed into byte 0 and a missing area must leave bytes 1 to 4 zero, so hash bits
  // have to be cleared first.
  std::memset(b.data(), 0, 5);
  ObjectTypeCode code = object_type_code_from_u16(in.obj_type);
  if (code == ObjectTypeCode::Custom) {
    unsigned b15 = (in.obj_type >> 15) & 1;
    // The leading 0x20 becomes the top bit 0x80 after the shift. Type 0x8002 with an owner gives
    // 0x20|0x10|0x01 = 0x31, stored as 0xC4.
    unsigned flags = 0x20u | (b15 << 4) | (unsigned{in.area.has_value()} << 3) |
                     (unsigned{in.has_single_key} << 2) | (unsigned{in.has_mn_key} << 1) |
                     unsigned{in.has_owner};
    b[0] = static_cast<uint8_t>(flags << 2);
  } else {
    // Top bits 01 mark a standard type and the next four hold its code: Device, code 1, gives
    // 0x44. No flags are kept in this form.
    b[0] = static_cast<uint8_t>(0x40u | ((unsigned{to_u8(code)} << 2) & 0x3Cu));
  }
  if (in.area) {
    // The id keeps 9 bits of country, 4 of carrier, 13 of city and 8 of
    // inner; every peer packs them this way, so the id must too.
    unsigned country = in.area->country();
    unsigned carrier = in.area->carrier();
    unsigned city = in.area->city();
    // Both branches above leave the low two bits of byte 0 free for the top two country bits.
    // Country 300 puts 2 there, turning 0x44 into 0x46.
    b[0] = static_cast<uint8_t>(b[0] | ((country >> 7) & 3));
    b[1] = static_cast<uint8_t>((country << 1) | ((carrier >> 3) & 1));
    b[2] = static_cast<uint8_t>((carrier << 5) | (city >> 8));
    b[3] = static_cast<uint8_t>(city & 0xFF);
    b[4] = in.area->inner();
  }
  return ObjectId(b);
}

HalvoResult<ObjectId> ObjectId::compute(const HalvoResult<HashValue>& desc_hash, const ObjectIdInputs& inputs) {
  if (!desc_hash) return desc_hash.error();
  return compute(*desc_hash, inputs);
}

HalvoResult<ObjectId> ObjectId::try_from(raw::ConstBytes bytes) {
  if (bytes.size() != kLen) {
    return logged(HalvoErrorCode::InvalidData,
                  fmt::format("ObjectId expected bytes of length {} but it was {}", kLen, bytes.size()));
  }
  Bytes b{};
  std::memcpy(b.data(), bytes.data(), kLen);
  return ObjectId(b);
}

ObjectTypeCode ObjectId::obj_type_code() const {
  // In the other forms bits 2 to 5 are flags, so reading them as a type code would give a wrong
  // type.
  if ((bytes_[0] & 0xC0) != 0x40) return ObjectTypeCode::Custom;
  return object_type_code_from_u8(static_cast<uint8_t>((bytes_[0] >> 2) & 0x0F));
}

uint8_t ObjectId::object_category() const {
  switch (bytes_[0] >> 6) {
    case 0b01: return 0;
    case 0b10: return 1;
    case 0b11: return 2;
    default: return 3;
  }
}

std::string ObjectId::to_string() const { return text::base58_encode(bytes_); }

HalvoResult<ObjectId> ObjectId::from_str(std::string_view s) {
  // 32 bytes take at most 44 base58 characters, so lengths 49 and 50 cannot be a valid base58 id
  // and can select base36.
  if (s.size() == 49 || s.size() == 50) return from_base36(s);
  return from_base58(s);
}

HalvoResult<ObjectId> ObjectId::from_base58(std::string_view s) {
  text::Base58Error err;
  auto decoded = text::base58_decode(s, kLen, &err);
  if (!decoded) {
    return logged(HalvoErrorCode::InvalidFormat,
                  fmt::format("convert base58 str to object id failed, str={}, {}", log::quote_cut(s), err.debug_string()));
  }
  // Well-formed text can still decode to the wrong size, and from_exact relies on this check.
  if (decoded->too_long || decoded->bytes.size() != kLen) {
    return HalvoError(HalvoErrorCode::InvalidFormat,
                      fmt::format("convert base58 str to object id failed, len unmatch: str={}", log::quote_cut(s)));
  }
  return from_exact(decoded->bytes);
}

HalvoResult<ObjectId> ObjectId::from_base36(std::string_view s) {
  auto decoded = text::base36_decode(s, kLen);
  if (!decoded) {
    return HalvoError(HalvoErrorCode::InvalidFormat,
                      fmt::format("convert string to base36 error! {}, Failed to decode the given data", s));
  }
  if (decoded->too_long || decoded->bytes.size() != kLen) {
    return HalvoError(HalvoErrorCode::InvalidFormat,
                      fmt::format("convert base36 str to object id failed, len unmatch: str={}", log::quote_cut(s)));
  }
  return from_exact(decoded->bytes);
}

HalvoResult<raw::MutBytes> ObjectId::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  return base::fixed_bytes::encode_fixed(bytes_, buf, "ObjectId", kObjectIdTarget);
}

HalvoResult<raw::Decoded<ObjectId>> ObjectId::raw_decode(raw::ConstBytes buf) {
  Bytes b{};
  HALVO_TRY(raw::ConstBytes rest, base::fixed_bytes::decode_fixed(b, buf, "ObjectId", kObjectIdTarget));
  return raw::Decoded<ObjectId>{ObjectId(b), rest};
}

}  // namespace tolm_base::objects::object_id
