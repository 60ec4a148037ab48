#include "tolm_base/objects/dir_desc.h"

namespace tolm_base::objects::dir {

namespace {

bool is_hash(codec::raw::Purpose p) { return p == codec::raw::RawEncodePurpose::Hash; }

// The chunk id that a stored copy of the inline list would have.
HalvoResult<chunk::ChunkId> list_chunk_id(const NDNObjectList& list) {
  HALVO_TRY(auto bytes, codec::raw::to_vec(list));
  return chunk::ChunkId::calculate(bytes);
}

}  // namespace

HalvoResult<size_t> DirDescContent::raw_measure(codec::raw::Purpose p) const {
  if (is_hash(p)) return kHashLen;
  HALVO_TRY(size_t list, codec::raw::measure(obj_list, p));
  return 4 + list;
}

HalvoResult<codec::raw::MutBytes> DirDescContent::raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose p) const {
  // Each field's encoder checks its own room and names itself in the error.
  HALVO_TRY(auto rest, codec::raw::encode(attributes, buf, p));
  if (!is_hash(p)) return codec::raw::encode(obj_list, rest, p);
  if (const auto* chunk = std::get_if<chunk::ChunkId>(&obj_list)) return codec::raw::encode(*chunk, rest, p);
  HALVO_TRY(auto id, list_chunk_id(std::get<NDNObjectList>(obj_list)));
  return codec::raw::encode(id, rest, p);
}

HalvoResult<codec::raw::Decoded<DirDescContent>> DirDescContent::raw_decode(codec::raw::ConstBytes buf) {
  HALVO_TRY(auto a, codec::raw::decode<Attributes>(buf));
  HALVO_TRY(auto l, codec::raw::decode<DirListInfo>(a.second));
  return codec::raw::Decoded<DirDescContent>{DirDescContent{a.first, std::move(l.first)}, l.second};
}

}  // namespace tolm_base::objects::dir
