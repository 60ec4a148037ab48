#pragma once
// What an object type tag supplies to the generic object codecs: its 16-bit
// obj_type. Full tags (one per object type, next to the whole-object codec)
// add `using DescType` and `using ContentType`; the body codec needs only the
// number, which it prints in its log lines. The typeless tags report 0.

#include <concepts>
#include <cstdint>
#include <string_view>

#include "tolm_base/objects/object_id.h"

namespace tolm_base::objects::object {

template <class O>
concept ObjectType = requires {
  { O::obj_type() } -> std::convertible_to<uint16_t>;
};

// The name log lines print for a type code (object_id::debug_name gives
// the same), usable in constant expressions.
constexpr std::string_view object_type_code_name(ObjectTypeCode c) {
  switch (c) {
    case ObjectTypeCode::Device: return "Device";
    case ObjectTypeCode::People: return "People";
    case ObjectTypeCode::SimpleGroup: return "SimpleGroup";
    case ObjectTypeCode::Org: return "Org";
    case ObjectTypeCode::AppGroup: return "AppGroup";
    case ObjectTypeCode::UnionAccount: return "UnionAccount";
    case ObjectTypeCode::Chunk: return "Chunk";
    case ObjectTypeCode::File: return "File";
    case ObjectTypeCode::Dir: return "Dir";
    case ObjectTypeCode::Diff: return "Diff";
    case ObjectTypeCode::ProofOfService: return "ProofOfService";
    case ObjectTypeCode::Tx: return "Tx";
    case ObjectTypeCode::Action: return "Action";
    case ObjectTypeCode::ObjectMap: return "ObjectMap";
    case ObjectTypeCode::Contract: return "Contract";
    case ObjectTypeCode::Custom: break;
  }
  return "Custom";
}

template <ObjectType O>
constexpr uint16_t obj_type_of() {
  return static_cast<uint16_t>(O::obj_type());
}

// 1..15 are themselves, every other obj_type is Custom.
template <ObjectType O>
constexpr ObjectTypeCode object_type_code_of() {
  return object_id::object_type_code_from_u16(obj_type_of<O>());
}

template <ObjectType O>
constexpr std::string_view object_type_name_of() {
  return object_type_code_name(object_type_code_of<O>());
}

// The smallest tag: a type known by its number alone.
template <uint16_t ObjType>
struct ObjectTypeNumber {
  static constexpr uint16_t obj_type() { return ObjType; }
};

}  // namespace tolm_base::objects::object

namespace tolm_base {
using objects::object::ObjectType;
using objects::object::ObjectTypeNumber;
}  // namespace tolm_base
