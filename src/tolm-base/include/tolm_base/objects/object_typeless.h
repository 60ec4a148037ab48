#pragma once
// The desc and body content of an object whose type this system does not
// know (any obj_type outside 1..15). The common desc fields are parsed and
// kept; the desc content and the body content stay opaque bytes with the
// version and format bytes that came with them, so such an object can be
// decoded, identified, stored, forwarded and re-encoded unchanged.
//
// Desc layout behind the context, each optional field only when its context
// flag is set: dec_id 32 | ref_objects | prev 32 | create_timestamp 32 |
// create_time u64 | expired_time u64 | owner 32 | area 5 | author 32 |
// key (type byte 1 + PublicKey, or 2 + threshold + key list) |
// ext (u16 length + bytes; skipped, never written) |
// version u8 | format u8 | content length u16 | content

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/debug_text.h"
#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/crypto/public_key.h"
#include "tolm_base/objects/area.h"
#include "tolm_base/objects/object.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_base/objects/object_link.h"

namespace tolm_base::objects::object_typeless {

using codec::raw::ConstBytes;
using codec::raw::Decoded;
using codec::raw::MutBytes;
using codec::raw::Purpose;
using object::NamedObjectContext;

inline constexpr std::string_view kTypelessTarget = "tolm_base::objects::object_typeless";

struct TypelessObjectDesc {
  // From the context; never part of the desc bytes.
  uint16_t obj_type = 0;
  std::optional<ObjectId> dec_id;
  std::optional<std::vector<ObjectLink>> ref_objects;
  std::optional<ObjectId> prev;
  std::optional<HashValue> create_timestamp;
  std::optional<uint64_t> create_time;
  std::optional<uint64_t> expired_time;
  std::optional<ObjectId> owner;
  std::optional<Area> area;
  std::optional<ObjectId> author;
  // When both are set only the single key is written; a decoded desc holds
  // at most one.
  std::optional<crypto::PublicKey> single_public_key;
  std::optional<crypto::MNPublicKey> mn_public_key;
  uint8_t version = 0;
  // Kept as read, never interpreted.
  uint8_t format = 0;
  // At most 65535 bytes; never parsed.
  std::vector<uint8_t> desc_content_buf;

  uint16_t desc_content_len() const { return static_cast<uint16_t>(desc_content_buf.size()); }

  friend bool operator==(const TypelessObjectDesc&, const TypelessObjectDesc&) = default;

  // The size behind the context; sets the flag of every present field.
  // Content of more than 65535 bytes is refused.
  HalvoResult<size_t> raw_measure_with_context(NamedObjectContext& ctx, Purpose p) const;
  // Presence follows the desc's own fields; the purpose changes nothing.
  [[nodiscard]] HalvoResult<MutBytes> raw_encode_with_context(MutBytes buf, const NamedObjectContext& ctx,
                                                              Purpose p) const;
  // Reads what ctx's flags announce; obj_type is the context's.
  [[nodiscard]] static HalvoResult<Decoded<TypelessObjectDesc>> raw_decode_with_context(
      ConstBytes buf, const NamedObjectContext& ctx);

  // The 4-byte context (this obj_type, the desc's flags) and the desc.
  [[nodiscard]] HalvoResult<std::vector<uint8_t>> raw_hash_encode() const;
  [[nodiscard]] HalvoResult<HashValue> raw_hash_value() const;
  // The custom-type id rule over the desc hash, with bit 15 of obj_type, the
  // area and which of owner and the keys are present.
  [[nodiscard]] HalvoResult<ObjectId> calculate_id() const;
};

// The body content of a typeless object: the version and format bytes the
// body carried and its content bytes, all as read.
struct TypelessObjectBodyContent {
  uint8_t version = 0;
  uint8_t format = 0;
  std::vector<uint8_t> content_buf;

  friend bool operator==(const TypelessObjectBodyContent&, const TypelessObjectBodyContent&) = default;

  // The body writes these two bytes before the content.
  uint8_t content_version() const { return version; }
  uint8_t content_format() const { return format; }

  // The bytes alone; the body frames them with their length.
  HalvoResult<size_t> raw_measure(Purpose) const { return content_buf.size(); }
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose) const;
  // Keeps the framing bytes and every content byte; cannot fail.
  [[nodiscard]] static HalvoResult<Decoded<TypelessObjectBodyContent>> raw_decode_with_framing(ConstBytes content,
                                                                                             uint8_t version,
                                                                                             uint8_t format);

  // "TypelessObjectBodyContent { version: 0, format: 1, content_buf: [..] }"
  std::string debug_string() const;
  void debug_fmt(base::debug::DebugWriter& w) const;
};

}  // namespace tolm_base::objects::object_typeless

namespace tolm_base {
using objects::object_typeless::TypelessObjectBodyContent;
using objects::object_typeless::TypelessObjectDesc;
}  // namespace tolm_base
