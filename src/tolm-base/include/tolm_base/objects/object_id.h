#pragma once
// ObjectId: the 32-byte id of a named object. It is the SHA-256 of the
// object's encoded desc with the object's kind (and area, when it has one)
// packed into bytes 0-4, so any holder of an id can tell the object's type.
// Written as base58; read as base58, or base36 for texts of 49 or 50 chars.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "tolm_base/base/result.h"
#include "tolm_base/base/text_formatter.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/area.h"

namespace tolm_base::objects::object_id {

inline constexpr std::string_view kObjectIdTarget = "tolm_base::objects::object_id";

// The code of a standard object type; Custom stands for every other type.
enum class ObjectTypeCode : uint8_t {
  Device = 1,
  People = 2,
  SimpleGroup = 3,
  Org = 4,
  AppGroup = 5,
  UnionAccount = 6,
  Chunk = 7,
  File = 8,
  Dir = 9,
  Diff = 10,
  ProofOfService = 11,
  Tx = 12,
  Action = 13,
  ObjectMap = 14,
  Contract = 15,
  Custom = 16,
};

// 1..15 give that code, anything else Custom.
constexpr ObjectTypeCode object_type_code_from_u16(uint16_t obj_type) {
  return obj_type >= 1 && obj_type <= 15 ? static_cast<ObjectTypeCode>(obj_type) : ObjectTypeCode::Custom;
}
constexpr ObjectTypeCode object_type_code_from_u8(uint8_t v) { return object_type_code_from_u16(v); }
constexpr uint8_t to_u8(ObjectTypeCode c) { return static_cast<uint8_t>(c); }
// 17..0x7FFF.
constexpr bool is_core_type(uint16_t obj_type) { return static_cast<int16_t>(obj_type) >= 17; }
// Bit 15 set.
constexpr bool is_dec_app_type(uint16_t obj_type) { return (obj_type & 0x8000) != 0; }
constexpr bool is_standard_type(uint16_t obj_type) { return obj_type >= 1 && obj_type <= 15; }

// The decimal code, "1" for Device; the name is the debug form.
std::string to_string(ObjectTypeCode c);
std::string_view debug_name(ObjectTypeCode c);

// What an id takes from a desc besides its hash. A content type that cannot
// carry a field leaves it unset.
struct ObjectIdInputs {
  uint16_t obj_type = 0;
  std::optional<Area> area;
  bool has_owner = false;
  bool has_single_key = false;
  bool has_mn_key = false;
};

class ObjectId {
 public:
  static constexpr size_t kLen = 32;
  using Bytes = std::array<uint8_t, kLen>;

  constexpr ObjectId() = default;
  constexpr explicit ObjectId(const Bytes& bytes) : bytes_(bytes) {}

  // The id of a desc from its hash value and the inputs above.
  static ObjectId compute(const HashValue& desc_hash, const ObjectIdInputs& inputs);
  // The same from the result of hashing a desc: a desc without a hash
  // encoding (one decoded without its key) has no id, and its error comes
  // back to the caller.
  [[nodiscard]] static HalvoResult<ObjectId> compute(const HalvoResult<HashValue>& desc_hash,
                                                     const ObjectIdInputs& inputs);

  const Bytes& as_array() const { return bytes_; }
  std::span<const uint8_t, kLen> as_slice() const { return bytes_; }
  std::span<uint8_t, kLen> as_mut_slice() { return bytes_; }
  std::vector<uint8_t> to_vec() const { return {bytes_.begin(), bytes_.end()}; }
  bool is_default() const { return bytes_ == Bytes{}; }

  // Exactly 32 bytes, else InvalidData.
  [[nodiscard]] static HalvoResult<ObjectId> try_from(codec::raw::ConstBytes bytes);

  ObjectTypeCode obj_type_code() const;
  // 0 standard, 1 core, 2 DEC application, 3 none of them.
  uint8_t object_category() const;

  std::string to_string() const;  // base58
  [[nodiscard]] static HalvoResult<ObjectId> from_str(std::string_view text);
  [[nodiscard]] static HalvoResult<ObjectId> from_base58(std::string_view text);
  [[nodiscard]] static HalvoResult<ObjectId> from_base36(std::string_view text);

  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return kLen; }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<ObjectId>> raw_decode(codec::raw::ConstBytes buf);

  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace tolm_base::objects::object_id

namespace tolm_base {
using objects::object_id::ObjectId;
using objects::object_id::ObjectIdInputs;
using objects::object_id::ObjectTypeCode;
}  // namespace tolm_base

template <>
struct fmt::formatter<tolm_base::objects::object_id::ObjectId> : tolm_base::base::text::TextFormatter {
  template <class Ctx>
  auto format(const tolm_base::objects::object_id::ObjectId& id, Ctx& ctx) const {
    return write(id.to_string(), ctx);
  }
};

// An id hashes as its 32 raw bytes in one write.
template <>
struct std::hash<tolm_base::objects::object_id::ObjectId> {
  size_t operator()(const tolm_base::objects::object_id::ObjectId& id) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(id.as_array().data()), id.as_array().size()));
  }
};
