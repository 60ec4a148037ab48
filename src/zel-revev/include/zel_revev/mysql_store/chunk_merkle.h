#pragma once
// The merkle record of a stored chunk (table chunk_merkle): its key, and the
// decoding of a row read back from the database. Plain C++; the store
// connection's operations on the table are in mysql_store.h.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zel_revev/mysql_store/ids.h"

namespace zel_revev::mysql_store {

// The root of a chunk's tree for one chunk size, and the node bytes of its
// stored upper layers, root last.
struct ChunkMerkleRecord {
  HashValue merkle_hash;
  std::vector<uint8_t> merkle_data;
};

// SHA-256 of the chunk id's 32 bytes and the chunk size as 4 bytes, least
// significant first; the hash column holds its lower-case hex text.
HashValue chunk_merkle_key(const ChunkId& chunk, uint32_t chunk_size);

// A row's two columns as read: a missing (NULL) text or blob is an error, as
// is a root that is not a hash text.
HalvoResult<ChunkMerkleRecord> decode_chunk_merkle_row(std::optional<std::string_view> merkle_hash,
                                                       std::optional<std::vector<uint8_t>> merkle_data);

}  // namespace zel_revev::mysql_store
