#pragma once
// Ids and files for the NDC store tests.

#include <string>

#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_mini/yro_store/ndc.h"

namespace tolm_mini::yro_store::test {

using ndc::ChunkId;
using ndc::DirId;
using ndc::File;
using ndc::ObjectId;

inline tolm_base::HashValue hash_of(const std::string& s) {
  return tolm_base::hash_data({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// A file object of `len` bytes whose content hash is that of `seed`.
inline File make_file(const std::string& seed, uint64_t len, bool with_owner = true) {
  File f = tolm_base::objects::object_impl::new_file(ObjectId(), len, hash_of(seed), tolm_base::ChunkList{}).build();
  if (with_owner) {
    f.desc.owner = DirId().object_id();  // any id serves as owner text
  } else {
    f.desc.owner = std::nullopt;
  }
  return f;
}

inline ObjectId file_id_of(const File& f) { return *f.calculate_id(); }

// Dir-kind ids that differ in their last byte.
inline ObjectId dir_id(uint8_t n) {
  ObjectId id = DirId().object_id();
  id.as_mut_slice()[31] = n;
  return id;
}

inline ChunkId chunk(uint8_t n) { return ChunkId::create(hash_of(std::to_string(n)), 1000u + n); }

}  // namespace tolm_mini::yro_store::test
