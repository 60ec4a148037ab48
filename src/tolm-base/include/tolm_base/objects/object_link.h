#pragma once
// ObjectLink: how one object refers to another, an object id with an
// optional owner id. Raw form: the 32-byte id, a flag byte (1: an owner
// follows), then the 32-byte owner; 33 or 65 bytes.

#include <optional>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_base::objects::object_link {

struct ObjectLink {
  ObjectId obj_id;
  std::optional<ObjectId> obj_owner;

  friend bool operator==(const ObjectLink&, const ObjectLink&) = default;

  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return obj_owner ? size_t{65} : size_t{33}; }
  [[nodiscard]] HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose p) const;
  [[nodiscard]] static HalvoResult<codec::raw::Decoded<ObjectLink>> raw_decode(codec::raw::ConstBytes buf);
};

}  // namespace tolm_base::objects::object_link

namespace tolm_base {
using objects::object_link::ObjectLink;
}  // namespace tolm_base
