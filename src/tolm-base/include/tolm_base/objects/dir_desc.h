#pragma once
// The desc content of the Dir object: attributes and the entry list, held
// inline or in a chunk. Its hash form replaces an inline list by the chunk id
// of that list's encoding, so a Dir is identified alike wherever its list
// is kept.

#include <string>
#include <unordered_map>
#include <variant>

#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/named_object_id.h"

namespace tolm_base::objects::dir {

struct Attributes {
  uint32_t flags = 0;
  HALVO_RAW_FIELDS(flags)
  friend bool operator==(const Attributes&, const Attributes&) = default;
};

// Locates an entry inside the list's parent chunk; carried, never interpreted.
struct IndexInParentChunk {
  uint32_t start = 0;
  uint32_t len = 0;
  HALVO_RAW_FIELDS(start, len)
  friend bool operator==(const IndexInParentChunk&, const IndexInParentChunk&) = default;
};

// ObjId 0, Chunk 1, IndexInParentChunk 2.
using InnerNode = std::variant<ObjectId, chunk::ChunkId, IndexInParentChunk>;

struct InnerNodeInfo {
  Attributes attributes;
  InnerNode node;
  HALVO_RAW_FIELDS(attributes, node)
  friend bool operator==(const InnerNodeInfo&, const InnerNodeInfo&) = default;
};

// Names are written in byte order; a repeated name on reading keeps the later entry.
struct NDNObjectList {
  std::optional<chunk::ChunkId> parent_chunk;
  std::unordered_map<std::string, InnerNodeInfo> object_map;
  HALVO_RAW_FIELDS(parent_chunk, object_map)
  friend bool operator==(const NDNObjectList&, const NDNObjectList&) = default;
};

// Chunk 0 (the chunk holding the encoded list), ObjList 1.
using DirListInfo = std::variant<chunk::ChunkId, NDNObjectList>;

struct DirDescContent {
  Attributes attributes;
  DirListInfo obj_list;

  static constexpr uint16_t obj_type() { return 9; }
  static constexpr uint8_t kFormat = 0;
  static constexpr size_t kHashLen = 4 + chunk::ChunkId::kLen;
  // Purpose Hash gives the 36-byte hash form; anything else the stored form.
  HalvoResult<size_t> raw_measure(codec::raw::Purpose p) const;
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose p) const;
  static HalvoResult<codec::raw::Decoded<DirDescContent>> raw_decode(codec::raw::ConstBytes buf);
  friend bool operator==(const DirDescContent&, const DirDescContent&) = default;
};

using DirId = NamedObjectId<DirDescContent>;

}  // namespace tolm_base::objects::dir

namespace tolm_base {
using objects::dir::DirDescContent;
using objects::dir::DirId;
}  // namespace tolm_base
