#pragma once
// How a stored chunk relates to the object that uses it (column `relation`
// of the chunk references).

#include <cstdint>
#include <string_view>

namespace tolm_util::cache::named_data_cache {

enum class ChunkObjectRelation : uint8_t { Unknown = 0, FileBody = 1, DirMeta = 2 };

inline uint8_t as_u8(ChunkObjectRelation r) { return static_cast<uint8_t>(r); }
// A stored number; an unknown one is logged and read as Unknown, never fails.
ChunkObjectRelation chunk_object_relation_from_u8(uint8_t code);
std::string_view debug_name(ChunkObjectRelation r);

}  // namespace tolm_util::cache::named_data_cache
