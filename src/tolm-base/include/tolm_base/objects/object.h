#pragma once
// NamedObjectContext: the 4-byte header in front of every named object
// (obj_type, obj_flags, both u16 big-endian) and the working state that the
// measure and encode passes over one object share. The measure pass sets the
// flag bit of every optional part it finds and caches the desc and body
// content sizes; the encode pass writes the header and reads those sizes
// instead of measuring the contents again. On the decode side the flags tell
// the desc, body and signature decoders what follows.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_base::objects::object {

inline constexpr std::string_view kObjectTarget = "tolm_base::objects::object";

// The bits of obj_flags. 0x0002..0x0010 belong to the whole object, 0x0020
// and above to the desc, whose optional fields stand in the order of these
// bits.
namespace flag {
inline constexpr uint16_t kBody = 0x0002;
inline constexpr uint16_t kDescSigns = 0x0004;
inline constexpr uint16_t kBodySigns = 0x0008;
inline constexpr uint16_t kNonce = 0x0010;
inline constexpr uint16_t kDecId = 0x0020;
inline constexpr uint16_t kRefObjects = 0x0040;
inline constexpr uint16_t kPrev = 0x0080;
inline constexpr uint16_t kCreateTimestamp = 0x0100;
inline constexpr uint16_t kCreateTime = 0x0200;
inline constexpr uint16_t kExpiredTime = 0x0400;
inline constexpr uint16_t kOwner = 0x0800;
inline constexpr uint16_t kArea = 0x1000;
inline constexpr uint16_t kAuthor = 0x2000;
inline constexpr uint16_t kPublicKey = 0x4000;
inline constexpr uint16_t kExt = 0x8000;
}  // namespace flag

// A broken internal contract of the object codec (a size cache written twice
// or read empty, an encoder that left measured bytes unwritten): no input
// reaches one, so it logs the text and stops the process.
[[noreturn]] void broken_contract(std::string_view text);

// The body's coding state; the standalone body encoder makes its own.
class BodyCodecContext {
 public:
  BodyCodecContext() = default;

  // Once per context.
  void cache_body_content_size(size_t size);
  // Only after the store.
  size_t body_content_cached_size() const;

 private:
  std::optional<size_t> body_content_cached_size_;
};

class NamedObjectContext {
 public:
  static constexpr size_t kRawLen = 4;

  // The coding paths always start from obj_flags 0; the measure pass sets
  // the bits.
  NamedObjectContext(uint16_t obj_type, uint16_t obj_flags)
      : obj_type_(obj_type),
        obj_flags_(obj_flags),
        obj_type_code_(object_id::object_type_code_from_u16(obj_type)) {}

  uint16_t obj_type() const { return obj_type_; }
  uint16_t obj_flags() const { return obj_flags_; }
  ObjectTypeCode obj_type_code() const { return obj_type_code_; }

  // Each ORs its bit in; no operation clears one.
  NamedObjectContext& with_body() { return set(flag::kBody); }
  NamedObjectContext& with_desc_signs() { return set(flag::kDescSigns); }
  NamedObjectContext& with_body_signs() { return set(flag::kBodySigns); }
  NamedObjectContext& with_nonce() { return set(flag::kNonce); }
  NamedObjectContext& with_dec_id() { return set(flag::kDecId); }
  NamedObjectContext& with_ref_objects() { return set(flag::kRefObjects); }
  NamedObjectContext& with_prev() { return set(flag::kPrev); }
  NamedObjectContext& with_create_timestamp() { return set(flag::kCreateTimestamp); }
  NamedObjectContext& with_create_time() { return set(flag::kCreateTime); }
  NamedObjectContext& with_expired_time() { return set(flag::kExpiredTime); }
  NamedObjectContext& with_owner() { return set(flag::kOwner); }
  NamedObjectContext& with_area() { return set(flag::kArea); }
  NamedObjectContext& with_author() { return set(flag::kAuthor); }
  NamedObjectContext& with_public_key() { return set(flag::kPublicKey); }

  bool has_body() const { return has(flag::kBody); }
  bool has_desc_signs() const { return has(flag::kDescSigns); }
  bool has_body_signs() const { return has(flag::kBodySigns); }
  bool has_nonce() const { return has(flag::kNonce); }
  bool has_dec_id() const { return has(flag::kDecId); }
  bool has_ref_objects() const { return has(flag::kRefObjects); }
  bool has_prev() const { return has(flag::kPrev); }
  bool has_create_timestamp() const { return has(flag::kCreateTimestamp); }
  bool has_create_time() const { return has(flag::kCreateTime); }
  bool has_expired_time() const { return has(flag::kExpiredTime); }
  bool has_owner() const { return has(flag::kOwner); }
  bool has_area() const { return has(flag::kArea); }
  bool has_author() const { return has(flag::kAuthor); }
  bool has_public_key() const { return has(flag::kPublicKey); }
  bool has_ext() const { return has(flag::kExt); }

  // Once per context: a second store is a broken contract.
  void cache_desc_content_size(uint16_t size);
  // Only after the store.
  uint16_t desc_content_cached_size() const;

  const BodyCodecContext& body_context() const { return body_context_; }
  BodyCodecContext& body_context_mut() { return body_context_; }

  static constexpr std::optional<size_t> raw_bytes() { return kRawLen; }
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return kRawLen; }
  [[nodiscard]] HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  // Any type and any flags are accepted; whether the type is the expected
  // one is the caller's check.
  [[nodiscard]] static HalvoResult<codec::raw::Decoded<NamedObjectContext>> raw_decode(codec::raw::ConstBytes buf);

 private:
  NamedObjectContext& set(uint16_t bit) {
    obj_flags_ = static_cast<uint16_t>(obj_flags_ | bit);
    return *this;
  }
  bool has(uint16_t bit) const { return (obj_flags_ & bit) != 0; }

  uint16_t obj_type_;
  uint16_t obj_flags_;
  ObjectTypeCode obj_type_code_;
  std::optional<uint16_t> desc_content_cached_size_;
  BodyCodecContext body_context_;
};

}  // namespace tolm_base::objects::object

namespace tolm_base {
using objects::object::BodyCodecContext;
using objects::object::NamedObjectContext;
}  // namespace tolm_base
