/*
 * Converts chunk ids, object ids and hashes between typed values and protobuf byte fields;
 * malformed bytes come back as an error result.
 */
#include "tolm_rivo_client/contracts/family.h"

#include "tolm_base/codec/protobuf/raw_fields.h"

namespace tolm_rivo_client {

protos::ByteList chunk_entries(const std::vector<ChunkId>& ids) {
  protos::ByteList out;
  out.reserve(ids.size());
  // One entry per id, with order and duplicates kept.
  for (const auto& id : ids) out.emplace_back(id.as_slice().begin(), id.as_slice().end());
  return out;
}

HalvoResult<std::vector<ChunkId>> chunk_ids_from_entries(const protos::ByteList& entries) {
  return tolm_base::codec::protobuf::from_raw_list<ChunkId>(entries);
}

HalvoResult<ObjectId> object_id_from_field(raw::ConstBytes bytes) {
  return tolm_base::codec::protobuf::from_raw_field<ObjectId>(bytes);
}

HalvoResult<HashValue> exact_hash_from_field(raw::ConstBytes bytes) { return HashValue::try_from_slice(bytes); }

}  // namespace tolm_rivo_client
