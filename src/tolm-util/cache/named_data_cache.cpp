/*
 * Turns the stored relation number of a chunk reference into its enum value and gives the values
 * names for text output, without keeping any state.
 */
#include "tolm_util/cache/named_data_cache.h"

#include "tolm_base/log/log.h"

namespace tolm_util::cache::named_data_cache {
namespace {
constexpr std::string_view kTarget = "tolm_util::cache::named_data_cache";
}  // namespace

ChunkObjectRelation chunk_object_relation_from_u8(uint8_t code) {
  // The cast relies on enumerators running 0 to 2 without gaps; a new one must raise this bound
  // too.
  if (code < 3) return static_cast<ChunkObjectRelation>(code);
  TOLM_ERROR(kTarget,
             "unknown ChunkObjectRelation code: {} unknown variant `{}` for enum "
             "tolm_util::cache::named_data_cache::ChunkObjectRelation",
             code, code);
  return ChunkObjectRelation::Unknown;
}

std::string_view debug_name(ChunkObjectRelation r) {
  switch (r) {
    case ChunkObjectRelation::Unknown: return "Unknown";
    case ChunkObjectRelation::FileBody: return "FileBody";
    case ChunkObjectRelation::DirMeta: return "DirMeta";
  }
  return "Unknown";
}

}  // namespace tolm_util::cache::named_data_cache
