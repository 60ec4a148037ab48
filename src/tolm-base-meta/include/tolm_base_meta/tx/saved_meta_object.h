#pragma once
// One entry the meta chain keeps, as the saved-object view returns it: a
// whole named object of one of nine types, or an id with raw bytes. The tags
// do not follow the object types.

#include <cstdint>
#include <variant>
#include <vector>

#include "tolm_base/objects/named_objects.h"
#include "tolm_base_meta/objects/meta_objects.h"

namespace tolm_base_meta::tx {

struct SavedData {
  tolm_base::ObjectId id;
  std::vector<uint8_t> data;
  HALVO_RAW_FIELDS(id, data)
  friend bool operator==(const SavedData&, const SavedData&) = default;
};

struct SavedMetaObject {
  enum Kind : uint8_t {
    Device = 0,
    People = 1,
    UnionAccount = 2,
    SimpleGroup = 3,
    File = 4,
    Data = 5,
    Org = 6,
    MetaObject302 = 7,
    MetaObject16 = 8,
    Contract = 9,
  };
  using Value = std::variant<tolm_base::Device, tolm_base::People, tolm_base::UnionAccount, tolm_base::SimpleGroup,
                             tolm_base::File, SavedData, tolm_base::Org, objects::MetaObject302, objects::MetaObject16,
                             tolm_base::Contract>;
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  static HalvoResult<Decoded<SavedMetaObject>> raw_decode(ConstBytes buf);
  friend bool operator==(const SavedMetaObject&, const SavedMetaObject&) = default;
};

}  // namespace tolm_base_meta::tx
