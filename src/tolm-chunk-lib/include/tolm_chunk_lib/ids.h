#pragma once
// The base id and hash types the chunk code names, and the few accessors it
// uses, in one place.

#include <cstdint>
#include <span>
#include <string>

#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/chunk_id.h"

namespace tolm_chunk_lib {

using HashValue = tolm_base::crypto::hash::HashValue;
using ChunkId = tolm_base::objects::chunk::ChunkId;
using tolm_base::crypto::hash::hash_data;

inline ChunkId chunk_id_new(const HashValue& hash, uint32_t len) { return ChunkId::create(hash, len); }
// Chunks are far below 4 GiB; the length keeps its low 32 bits.
inline ChunkId chunk_id_calculate(std::span<const uint8_t> data) {
  return chunk_id_new(hash_data(data), static_cast<uint32_t>(data.size()));
}
inline uint32_t chunk_id_len(const ChunkId& id) { return id.len(); }
inline std::string chunk_id_text(const ChunkId& id) { return id.to_string(); }
inline std::span<const uint8_t> chunk_id_bytes(const ChunkId& id) { return id.as_slice(); }
inline std::span<const uint8_t> hash_bytes(const HashValue& h) { return h.as_slice(); }

}  // namespace tolm_chunk_lib
