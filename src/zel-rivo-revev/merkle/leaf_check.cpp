/*
 * Serves byte ranges of a chunk only after the blocks they touch have been hashed again and
 * compared with the chunk's stored merkle tree. A read widens the range to whole blocks, loads the
 * tree (kept per chunk once loaded), reads the bytes, checks block after block and then cuts out
 * what was asked for. A chunk that fails the check, or whose record or bytes cannot be had, is
 * marked in the store's shared damaged set, and reads of it are refused from then on while the
 * mark stands.
 */
#include "zel_rivo_revev/merkle/leaf_check.h"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace zel_rivo_revev::merkle {
namespace {

using zel_revev::merkle::kLeafSize;
using zel_revev::merkle::merkle_hash_pair;

HalvoError marked_error(const ChunkId& chunk) {
  return HalvoError(HalvoErrorCode::InvalidData,
                    fmt::format("CheckedChunkReads::read/chunk error: chunk {} is marked damaged until it is fetched "
                                "again",
                                chunk.to_string()));
}

}  // namespace

// Rebuilds the small tree under one node of the lowest stored layer and compares its root with
// that node. Data shorter than the block is padded, longer data is cut.
HalvoResult<bool> stored_block_matches(const MerkleTree& stored, uint64_t index, std::span<const uint8_t> data) {
  const uint16_t layer = stored.start_layer();
  if (layer >= 32) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      fmt::format("stored_block_matches/layer error: a stored tree from layer {} has no readable block",
                                  layer));
  }
  HALVO_TRY(auto want, stored.get_node(layer, index));
  // The leaves under the node: a whole block, or the chunk tree's last,
  // shorter one, whose root is paired with itself up to the stored layer.
  const uint64_t per_block = uint64_t{1} << layer;
  const uint64_t first_leaf = index * per_block;
  // The inner min keeps the subtraction from wrapping when the index lies past the tree. With 68
  // leaves and layer 6, block 1 starts at leaf 64 and has 4 leaves.
  const uint64_t leaves = std::min(per_block, stored.leaf_count() - std::min(first_leaf, stored.leaf_count()));
  HALVO_TRY(MerkleTree block, MerkleTree::create(leaves));
  if (data.size() > leaves * kLeafSize) data = data.first(static_cast<size_t>(leaves * kLeafSize));
  HALVO_TRY(HashValue got, block.build_padded(data, leaves * kLeafSize));
  // Those 4 leaves have their root at layer 2, so it is hashed with itself four times to reach
  // layer 6. A full block of 64 leaves is there already and skips the loop.
  for (uint16_t l = static_cast<uint16_t>(block.layer_total() - 1); l < layer; ++l) {
    got = merkle_hash_pair(got.as_slice(), got.as_slice());
  }
  return std::memcmp(got.as_slice().data(), want.data(), want.size()) == 0;
}

// A failed load is not remembered, so the next read asks the source again.
Task<std::shared_ptr<const MerkleTree>> CheckedChunkReads::stored_tree(const ChunkId& chunk) {
  auto it = trees_.find(chunk);
  if (it != trees_.end()) co_return it->second;
  HALVO_CO_TRY(auto rec, co_await source_->get_chunk_merkle(chunk, chunk_size_));
  HALVO_CO_TRY(MerkleTree tree, MerkleTree::from_data(chunk_size_ / kLeafSize, std::move(rec.merkle_data)));
  auto shared = std::make_shared<const MerkleTree>(std::move(tree));
  trees_.emplace(chunk, shared);
  co_return shared;
}

Task<std::vector<uint8_t>> CheckedChunkReads::read(ChunkId chunk, uint64_t start, uint64_t end) {
  zel_revev::local_store::DamagedChunks& damaged = store_->damaged();
  if (damaged.contains(chunk)) co_return marked_error(chunk);
  const uint64_t len = chunk.len();
  if (len > chunk_size_) {
    // Never indexed: its slot would not hold it.
    co_return HalvoError(HalvoErrorCode::InvalidData,
                         fmt::format("CheckedChunkReads::read/chunk error: chunk {} of {} bytes is longer than the "
                                     "chunk size {}",
                                     chunk.to_string(), len, chunk_size_));
  }
  end = std::min(end, len);
  if (start >= end) co_return std::vector<uint8_t>();
  // A chunk whose record or bytes cannot be had is not held whole as the
  // contract needs it: it is marked as a damaged one is, and fetched and
  // indexed again.
  const auto mark = [&](std::string text) {
    // The log line depends on what mark returns; the caller gets the error either way.
    if (damaged.mark({chunk, chunk_size_, contract_})) TOLM_ERROR(kChunkReaderTarget, "{}", text);
    return HalvoError(HalvoErrorCode::InvalidData, std::move(text));
  };
  // Only these two codes speak against the chunk itself. Other errors go to the caller unchanged
  // and leave the chunk unmarked.
  const auto lost = [](const HalvoError& e) {
    return e.code() == HalvoErrorCode::NotFound || e.code() == HalvoErrorCode::InvalidData;
  };
  auto tree = co_await stored_tree(chunk);
  if (!tree.ok()) {
    if (!lost(tree.error())) co_return std::move(tree).error();
    co_return mark(fmt::format("CheckedChunkReads::read/record error: chunk {} (contract {}) has no usable merkle "
                               "record ({}): the chunk is marked damaged and is fetched again",
                               chunk.to_string(), contract_.to_string(), tree.error().to_string()));
  }
  // Bytes under one stored node: layer 6 gives 65536. The cap only keeps the shift in range;
  // stored_block_matches refuses layers from 32 up.
  const uint64_t block = uint64_t{kLeafSize} << std::min<uint16_t>((*tree)->start_layer(), 31);
  const uint64_t first = start / block;
  // For [70000, 140000) of a 200000-byte chunk with 65536-byte blocks, first is 1, last is 2, and
  // [65536, 196608) is read. start < end was checked above, so end - 1 cannot wrap.
  const uint64_t last = (end - 1) / block;
  const uint64_t from = first * block;
  const uint64_t to = std::min((last + 1) * block, len);
  auto read = co_await store_->read_chunk_range(chunk, from, to);
  if (!read.ok()) {
    if (!lost(read.error())) co_return std::move(read).error();
    co_return mark(fmt::format("CheckedChunkReads::read/chunk error: chunk {} (contract {}) is not held whole ({}): "
                               "the chunk is marked damaged and is fetched again",
                               chunk.to_string(), contract_.to_string(), read.error().to_string()));
  }
  std::vector<uint8_t> bytes = std::move(*read);
  if (bytes.size() != to - from) {
    co_return HalvoError(HalvoErrorCode::UnknownIOError,
                         fmt::format("CheckedChunkReads::read/chunk error: chunk {} gave {} bytes of [{}, {})",
                                     chunk.to_string(), bytes.size(), from, to));
  }
  // The answer is cut from this same buffer, so bytes that change in the store after the read
  // cannot slip in unchecked.
  for (uint64_t b = first; b <= last; ++b) {
    const size_t at = static_cast<size_t>((b - first) * block);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block, bytes.size() - at));
    HALVO_CO_TRY(bool same, stored_block_matches(**tree, b, std::span<const uint8_t>(bytes).subspan(at, n)));
    if (same) continue;
    co_return mark(fmt::format("CheckedChunkReads::read/block error: block {} of chunk {} (contract {}) no longer "
                               "gives its stored merkle node: the chunk is marked damaged and is fetched again",
                               b, chunk.to_string(), contract_.to_string()));
  }
  co_return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(start - from),
                                 bytes.begin() + static_cast<ptrdiff_t>(end - from));
}

}  // namespace zel_rivo_revev::merkle
