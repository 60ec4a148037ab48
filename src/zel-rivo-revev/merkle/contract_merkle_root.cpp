/*
 * Computes a contract's merkle root from its meta bytes and the roots of its chunks. The meta is
 * cut into pieces of the chunk size, each piece gives one root, and these roots followed by the
 * chunk roots are the leaves of one upper tree.
 */
#include "zel_rivo_revev/merkle/contract_merkle_root.h"

#include <fmt/core.h>

namespace zel_rivo_revev::merkle {

__extension__ typedef unsigned __int128 U128;
using zel_revev::merkle::piece_merkle_root;

HalvoResult<std::vector<HashValue>> contract_meta_roots(ConstBytes meta, uint32_t chunk_size) {
  if (chunk_size == 0) {
    return HalvoError(HalvoErrorCode::InvalidParam, "contract_meta_roots/chunk_size error: a chunk size of 0 has no pieces");
  }
  std::vector<HashValue> roots;
  ConstBytes rest = meta;
  // Strictly greater, so a meta of exactly three chunk sizes gives three pieces and no empty
  // fourth; an empty meta still gives one.
  while (rest.size() > chunk_size) {
    HALVO_TRY(HashValue r, piece_merkle_root(rest.first(chunk_size), chunk_size));
    roots.push_back(r);
    rest = rest.subspan(chunk_size);
  }
  HALVO_TRY(HashValue last, piece_merkle_root(rest, chunk_size));
  roots.push_back(last);
  return roots;
}

uint64_t contract_data_block_count(uint32_t chunk_size, uint64_t leaf_count) {
  // chunk_size < 2^32, so the product needs 128 bits only past 2^32 leaves.
  const U128 bytes = static_cast<U128>(chunk_size) * leaf_count;
  // Rounded up: 3 slots of 1000000 bytes fill 2929.7 leaves, so 2930.
  return static_cast<uint64_t>(bytes / kLeafSize + (bytes % kLeafSize != 0 ? 1 : 0));
}

HalvoResult<ContractMerkleRoot> contract_merkle_root(ConstBytes meta, const std::vector<HashValue>& chunk_roots,
                                                     uint32_t chunk_size) {
  ContractMerkleRoot out;
  HALVO_TRY(out.meta_roots, contract_meta_roots(meta, chunk_size));
  const uint64_t leaf_count = out.meta_roots.size() + chunk_roots.size();
  HALVO_TRY(MerkleTree tree, MerkleTree::create(leaf_count));
  uint64_t i = 0;
  // i runs on through both loops; this order decides the root.
  for (const auto& r : out.meta_roots) HALVO_CHECK(tree.set_node(0, i++, r));
  for (const auto& r : chunk_roots) HALVO_CHECK(tree.set_node(0, i++, r));
  HALVO_TRY(out.root, tree.build_upper_layers(0));
  out.data_block_count = contract_data_block_count(chunk_size, leaf_count);
  return out;
}

}  // namespace zel_rivo_revev::merkle
