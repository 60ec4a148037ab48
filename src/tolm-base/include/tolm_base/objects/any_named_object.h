#pragma once
// Decoding of an object whose type is not known yet. Every named object is
// one of the fifteen standard types (obj_type 1..15), a core object (any
// other obj_type with bit 15 clear: the zone, the DEC application, the NFT
// list ...) or a DEC application's own object (bit 15 set). StandardObject
// holds one of the standard types; AnyNamedObject one of the three kinds,
// the last two as typeless objects. Neither adds bytes to the object format:
// they only choose which typed codec reads a buffer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolm_base/base/debug_text.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_base/objects/object_map.h"
#include "tolm_base/objects/tx.h"

namespace tolm_base::objects::object_impl {

using TxType = StandardObjectType<TxDescContent, TxBodyContent>;
using ActionType = StandardObjectType<ActionDescContent, ActionBodyContent>;
using ObjectMapType = StandardObjectType<ObjectMapDescContent, ObjectMapBodyContent>;

using Tx = NamedObjectBase<TxType>;
using Action = NamedObjectBase<ActionType>;
using ObjectMap = NamedObjectBase<ObjectMapType>;

}  // namespace tolm_base::objects::object_impl

namespace tolm_base::objects::any {

namespace raw = codec::raw;
using object_impl::Action;
using object_impl::ObjectMap;
using object_impl::Tx;

inline constexpr std::string_view kAnyTarget = "tolm_base::objects::any";

// The category an object id tells: 0 standard, 1 core, 2 dec_app, 3 data.
enum class ObjectCategory : uint8_t { Standard = 0, Core = 1, DecApp = 2, Data = 3 };
// "standard", "core", "dec_app", "data".
std::string_view to_string(ObjectCategory c);

// One row of the catalogue of standard types.
struct StandardTypeInfo {
  ObjectTypeCode code;
  // The Debug name, also the variant's name.
  std::string_view name;
  // The word of the any-object decoder's error log line.
  std::string_view decode_word;
};

inline constexpr std::array<StandardTypeInfo, 15> kStandardTypes{{
    {ObjectTypeCode::Device, "Device", "device"},
    {ObjectTypeCode::People, "People", "people"},
    {ObjectTypeCode::SimpleGroup, "SimpleGroup", "simple_group"},
    {ObjectTypeCode::Org, "Org", "org"},
    {ObjectTypeCode::AppGroup, "AppGroup", "app_group"},
    {ObjectTypeCode::UnionAccount, "UnionAccount", "ua"},
    {ObjectTypeCode::Chunk, "Chunk", "chunk"},
    {ObjectTypeCode::File, "File", "file"},
    {ObjectTypeCode::Dir, "Dir", "dir"},
    {ObjectTypeCode::Diff, "Diff", "diff"},
    {ObjectTypeCode::ProofOfService, "ProofOfService", "prof"},
    {ObjectTypeCode::Tx, "Tx", "tx"},
    {ObjectTypeCode::Action, "Action", "action"},
    {ObjectTypeCode::ObjectMap, "ObjectMap", "relation"},
    {ObjectTypeCode::Contract, "Contract", "contract"},
}};

// The row of a standard code; Custom has none.
constexpr const StandardTypeInfo* standard_type_info(ObjectTypeCode c) {
  const auto i = static_cast<size_t>(object_id::to_u8(c));
  return i >= 1 && i <= kStandardTypes.size() ? &kStandardTypes[i - 1] : nullptr;
}

// The public key of an object: one key or an m-of-n set.
using crypto::ObjectPublicKey;

class StandardObject {
 public:
  // One alternative per standard type; the index is the type code minus one.
  using Value = std::variant<Device, People, SimpleGroup, Org, AppGroup, UnionAccount, ChunkId, File, Dir, Diff,
                             ProofOfService, Tx, Action, ObjectMap, Contract>;

  Value value;

  ObjectTypeCode obj_type_code() const { return static_cast<ObjectTypeCode>(value.index() + 1); }
  std::string_view type_name() const { return kStandardTypes[value.index()].name; }
  // The held alternative's name: the type's Debug name, but "ChunkId" for a
  // chunk, which is held as its id rather than as an object.
  std::string_view variant_name() const {
    return std::holds_alternative<ChunkId>(value) ? std::string_view("ChunkId") : type_name();
  }

  // The whole-object codec of the held type; a ChunkId is its 32 bytes.
  HalvoResult<size_t> raw_measure(raw::Purpose p) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose p) const;
  HalvoResult<std::vector<uint8_t>> to_vec() const { return raw::to_vec(*this); }
  // By the type code in the context at the front of buf; a Chunk code reads
  // the first 32 bytes (context included) as a chunk id, and a Custom code is
  // NotSupport. The rest is whatever follows the object.
  static HalvoResult<raw::Decoded<StandardObject>> raw_decode(raw::ConstBytes buf);

  // People and SimpleGroup keep OOD devices in their bodies.
  HalvoResult<std::vector<DeviceId>> ood_list() const;
  HalvoResult<OODWorkMode> ood_work_mode() const;

  // "Device(NamedObjectBase { .. })": the variant's name around the held
  // value's own debug text, in the writer's plain or alternate form.
  void debug_fmt(base::debug::DebugWriter& w) const;

  friend bool operator==(const StandardObject&, const StandardObject&) = default;
};

class AnyNamedObject {
 public:
  enum class Kind : uint8_t { Standard = 0, Core = 1, DECApp = 2 };
  using Value = std::variant<StandardObject, TypelessCoreObject, TypelessDECAppObject>;

  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // "Standard", "Core", "DECApp".
  std::string_view kind_name() const;
  const StandardObject* standard() const { return std::get_if<StandardObject>(&value); }

  HalvoResult<size_t> raw_measure(raw::Purpose p) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose p) const;
  HalvoResult<std::vector<uint8_t>> to_vec() const { return raw::to_vec(*this); }
  // Any object by its obj_type: 1..15 (but Chunk) as that standard type, any
  // other as a typeless object, DECApp when bit 15 is set. The decoder reads
  // only buf and returns what follows the object.
  static HalvoResult<raw::Decoded<AnyNamedObject>> raw_decode(raw::ConstBytes buf);

  // ---- what every kind answers ----

  // A desc decoded without the key its type requires has no id.
  HalvoResult<ObjectId> object_id() const { return calculate_id(); }
  HalvoResult<ObjectId> calculate_id() const;
  uint16_t obj_type() const;
  ObjectTypeCode obj_type_code() const;
  std::optional<ObjectId> dec_id() const;
  // None for a type whose desc has no such field.
  std::optional<ObjectId> owner() const;
  std::optional<ObjectId> author() const;
  std::optional<ObjectPublicKey> public_key() const;
  std::optional<uint64_t> expired_time() const;
  HalvoResult<std::vector<DeviceId>> ood_list() const;
  HalvoResult<OODWorkMode> ood_work_mode() const;
  // None (and an error log line) for a chunk, which has no signatures.
  const crypto::ObjectSigns* signs() const;
  crypto::ObjectSigns* signs_mut();
  HalvoResult<HashValue> desc_hash() const;
  // None without a body.
  HalvoResult<std::optional<HashValue>> body_hash() const;
  std::optional<uint64_t> body_update_time() const;
  // 0 without a body.
  uint64_t update_time() const { return body_update_time().value_or(0); }

  // "Standard(Device(..))", "Core(NamedObjectBase { .. })": the kind's name
  // around the held value's debug text.
  void debug_fmt(base::debug::DebugWriter& w) const;

  friend bool operator==(const AnyNamedObject&, const AnyNamedObject&) = default;
};

}  // namespace tolm_base::objects::any

namespace tolm_base {
using objects::any::AnyNamedObject;
using objects::any::ObjectCategory;
using objects::any::StandardObject;
using objects::object_impl::Action;
using objects::object_impl::ObjectMap;
using objects::object_impl::Tx;
}  // namespace tolm_base
