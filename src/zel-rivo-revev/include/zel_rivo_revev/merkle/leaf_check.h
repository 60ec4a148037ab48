#pragma once
// Reads of stored chunk data that answer a challenge, checked first against
// the chunk's stored merkle data: an answer over bytes that changed on disk
// would prove data nobody holds. The stored tree of a chunk keeps its nodes
// from one layer up (layer 6: a node for every 64 KiB block); each block a
// read touches is read whole, its leaves and their subtree hashed, and the
// result compared with the stored node. A block that differs marks the
// chunk damaged in the local store (the routes then refuse it and the sync
// fetches it again). The HTTP routes never come here: nothing is hashed on
// the serving path.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "tolm_base/objects/object_id.h"
#include "zel_revev/local_store/local_store.h"
#include "zel_revev/merkle/merkle_tree.h"
#include "zel_rivo_revev/merkle/merkle_chunk_reader.h"

namespace zel_rivo_revev::merkle {

using tolm_base::ObjectId;
using zel_revev::merkle::MerkleTree;

// Whether `data`, the bytes of block `index` of a chunk's slot (a shorter
// block is read as followed by zeros, as the slot is), gives that block's
// node in `stored`, a chunk tree as its record keeps it. Plain synchronous
// hashing of one block.
[[nodiscard]] HalvoResult<bool> stored_block_matches(const MerkleTree& stored, uint64_t index,
                                                     std::span<const uint8_t> data);

// The checked reads of one answer over the chunks of one contract.
class CheckedChunkReads {
 public:
  CheckedChunkReads(std::shared_ptr<zel_revev::local_store::LocalStore> store,
                    std::shared_ptr<ChunkMerkleSource> source, uint32_t chunk_size, ObjectId contract)
      : store_(std::move(store)), source_(std::move(source)), contract_(contract), chunk_size_(chunk_size) {}

  // Bytes [start, end) of the chunk's own bytes (a range past them ends at
  // the chunk's length), once every stored block under the range gave its
  // stored node. A chunk marked damaged fails at once (InvalidData), as does
  // one whose block differs, or whose record or file is missing or cut
  // short, which is then marked. Other read and record errors (the database
  // away) pass through and mark nothing.
  Task<std::vector<uint8_t>> read(ChunkId chunk, uint64_t start, uint64_t end);

  const ObjectId& contract() const { return contract_; }
  uint32_t chunk_size() const { return chunk_size_; }

 private:
  Task<std::shared_ptr<const MerkleTree>> stored_tree(const ChunkId& chunk);

  std::shared_ptr<zel_revev::local_store::LocalStore> store_;
  std::shared_ptr<ChunkMerkleSource> source_;
  ObjectId contract_;
  uint32_t chunk_size_;
  // The records read for this answer, by chunk.
  std::map<ChunkId, std::shared_ptr<const MerkleTree>> trees_;
};

}  // namespace zel_rivo_revev::merkle
