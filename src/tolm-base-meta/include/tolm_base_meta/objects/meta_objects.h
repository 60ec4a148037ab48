#pragma once
// The named objects and descs of meta-chain data that nest nothing of the
// meta chain's own: the objects of types 16 and 302, the desc of type 300
// (the first block form) and a File desc with an optional id. Each is an
// instance of the generic desc, body and whole-object codecs of tolm-base:
// a content type and an object type tag, whose fields come from the desc
// field table by obj_type.
//
//   MetaObject16   desc: code u8, value u64 (owner admitted); body: empty
//   MetaObject302  desc: empty; body: a list of Device descs, each with its
//                  own 4-byte context
//   type 300 desc  number i64, id_1, hash_1, id_2, hash_2, hash_3 (168 bytes)

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/group.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_base_meta/codec.h"

namespace tolm_base_meta::objects {

using tolm_base::HashValue;
using tolm_base::NamedObjectBase;
using tolm_base::NamedObjectDesc;
using tolm_base::ObjectId;
using tolm_base::StandardObjectType;

// ---- type 16 ----

struct MetaObject16DescContent {
  uint8_t code = 0;
  uint64_t value = 0;
  static constexpr uint16_t obj_type() { return 16; }
  HALVO_RAW_FIELDS(code, value)
  friend bool operator==(const MetaObject16DescContent&, const MetaObject16DescContent&) = default;
};
struct MetaObject16BodyContent : tolm_base::objects::group::EmptyContent<MetaObject16BodyContent> {
  static constexpr std::string_view kDebugName = "MetaObject16BodyContent";
};
using MetaObject16Type = StandardObjectType<MetaObject16DescContent, MetaObject16BodyContent>;
using MetaObject16 = NamedObjectBase<MetaObject16Type>;

// ---- type 302 ----

struct MetaObject302DescContent : tolm_base::objects::group::EmptyContent<MetaObject302DescContent> {
  static constexpr uint16_t obj_type() { return 302; }
};
struct MetaObject302BodyContent {
  std::vector<tolm_base::DeviceDesc> device_descs;
  static HalvoResult<Decoded<MetaObject302BodyContent>> raw_decode(ConstBytes buf);
  friend bool operator==(const MetaObject302BodyContent&, const MetaObject302BodyContent&) = default;
};
using MetaObject302Type = StandardObjectType<MetaObject302DescContent, MetaObject302BodyContent>;
using MetaObject302 = NamedObjectBase<MetaObject302Type>;

// ---- the type-300 desc ----

struct MetaBlockV1DescContent {
  int64_t number = 0;
  ObjectId id_1;
  HashValue hash_1;
  ObjectId id_2;
  HashValue hash_2;
  HashValue hash_3;
  static constexpr uint16_t obj_type() { return 300; }
  HALVO_RAW_FIELDS(number, id_1, hash_1, id_2, hash_2, hash_3)
  friend bool operator==(const MetaBlockV1DescContent&, const MetaBlockV1DescContent&) = default;
};
using MetaObject300Desc = NamedObjectDesc<MetaBlockV1DescContent>;

// ---- File desc with an id ----

// A File desc with its own context, then an optional id (a flag byte, the id
// after a 1).
struct FileDescWithId {
  tolm_base::FileDesc desc;
  std::optional<ObjectId> id;
  HALVO_RAW_FIELDS(desc, id)
  friend bool operator==(const FileDescWithId&, const FileDescWithId&) = default;
};

}  // namespace tolm_base_meta::objects
