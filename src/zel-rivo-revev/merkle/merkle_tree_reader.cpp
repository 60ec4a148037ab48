/*
 * Builds, for one leaf, the list of sibling hashes that leads from it to the root of a Merkle tree
 * whose lower layers may not be stored. The missing layers are rebuilt by reading the leaf's whole
 * block and asking a second reader over an in-memory tree. The result must fold to the stored node
 * before the walk continues through the stored layers to the root. Reader and proof share the leaf
 * index, whose bits give the side of each node.
 */
#include "zel_rivo_revev/merkle/merkle_tree_reader.h"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace zel_rivo_revev::merkle {
namespace {

using zel_revev::merkle::merkle_hash_pair;

// Logs before moving msg into the error, since the log line needs the text intact. Not-found
// results bypass it and leave no log entry.
HalvoError logged(HalvoErrorCode code, std::string msg) {
  TOLM_ERROR(kMerkleTarget, "{}", msg);
  return HalvoError(code, std::move(msg));
}

// Stored chunk trees start at most this high (a 64 MiB chunk keeps at least
// its root layer); a block of more leaves is never read.
constexpr uint16_t kMaxBlockLayer = 16;

}  // namespace

// Bit j of index tells whether the node at layer j is a right child, so the sibling goes first
// when it is set. Index 6 (binary 110) folds as left, right, right. The j < 64 test avoids an
// undefined shift; deeper entries count as left children.
HashValue fold_leaf_proof(const MerkleLeafProof& proof, uint64_t index) {
  HashValue h = tolm_base::hash_data(proof.data);
  for (size_t j = 0; j < proof.path.size(); ++j) {
    if (j < 64 && ((index >> j) & 1) != 0) {
      h = merkle_hash_pair(proof.path[j].as_slice(), h.as_slice());
    } else {
      h = merkle_hash_pair(h.as_slice(), proof.path[j].as_slice());
    }
  }
  return h;
}

// Returns 0 at or past the end, which leaf_proof takes as the end of the data. The first test also
// keeps the unsigned subtraction from wrapping after a seek beyond the end.
Task<size_t> MemoryReader::read(MutBytes buf) {
  if (pos_ >= data_.size()) co_return size_t{0};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), data_.size() - pos_));
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

Task<uint64_t> MemoryReader::seek(uint64_t pos) {
  pos_ = pos;
  co_return pos;
}

Task<MerkleLeafProof> MerkleTreeReader::leaf_proof(uint64_t i) {
  if (!reader_) co_return logged(HalvoErrorCode::Failed, "reader is none");
  // Checked before the multiplication so that pos cannot wrap: with 64 MiB spread over 2^16
  // leaves, a leaf is 2^10 bytes and pos stays below 2^63.
  if (i >= (uint64_t{1} << 53)) {
    co_return HalvoError(HalvoErrorCode::NotFound, fmt::format("MerkleTreeReader::leaf_proof/leaf error: no leaf {}", i));
  }
  const uint64_t pos = i * kLeafSize;
  HALVO_CO_TRY(uint16_t start, co_await store_->start_layer());

  MerkleLeafProof proof;
  uint64_t idx = i;
  uint16_t layer = 0;
  if (start == 0) {
    auto s = co_await reader_->seek(pos);
    if (!s.ok()) co_return logged(HalvoErrorCode::Failed, "merkle tree seek err " + s.error().to_string());
    std::vector<uint8_t> buf(kLeafSize, 0);
    auto r = co_await reader_->read(buf);
    if (!r.ok()) co_return logged(HalvoErrorCode::Failed, "merkle tree read err " + r.error().to_string());
    // No bytes at the leaf: past the end of the data, so no such leaf.
    if (*r == 0) {
      co_return HalvoError(HalvoErrorCode::NotFound,
                           fmt::format("MerkleTreeReader::leaf_proof/leaf error: no data at leaf {}", i));
    }
    // A short last leaf is hashed and returned at its real length, without the zero fill.
    buf.resize(*r);
    proof.data = std::move(buf);
  } else {
    // Limits both the shift and the allocation below, as start comes from the store.
    if (start > kMaxBlockLayer) {
      co_return HalvoError(HalvoErrorCode::InvalidData,
                           fmt::format("MerkleTreeReader::leaf_proof/start_layer error: layer {} is above any chunk "
                                       "tree's stored layers",
                                       start));
    }
    const uint64_t block = uint64_t{kLeafSize} << start;
    // With start 6, leaf 70 lies in the block that begins at leaf 64, and its local index is 6.
    const uint64_t block_start = pos - pos % block;
    auto s = co_await reader_->seek(block_start);
    if (!s.ok()) co_return logged(HalvoErrorCode::Failed, "merkle tree seek err " + s.error().to_string());
    std::vector<uint8_t> bytes(static_cast<size_t>(block));
    size_t n = 0;
    // A read may return less than asked, so only 0 ends the block early.
    while (n < bytes.size()) {
      auto r = co_await reader_->read(MutBytes(bytes).subspan(n));
      if (!r.ok()) co_return logged(HalvoErrorCode::Failed, "merkle tree read err " + r.error().to_string());
      if (*r == 0) break;
      n += *r;
    }
    bytes.resize(n);
    const uint64_t local = i - block_start / kLeafSize;
    if (n == 0 || local * kLeafSize >= n) {
      co_return HalvoError(HalvoErrorCode::NotFound,
                           fmt::format("MerkleTreeReader::leaf_proof/leaf error: no data at leaf {}", i));
    }
    // The recursion relies on this new tree starting at layer 0, which sends the inner reader
    // through the single-leaf branch.
    HALVO_CO_TRY(MerkleTree sub, MerkleTree::create((n + kLeafSize - 1) / kLeafSize));
    HALVO_CO_CHECK(sub.build_padded(bytes, 0));
    auto sub_store = std::make_shared<MerkleTreeNodes>(std::move(sub));
    MerkleTreeReader inner(sub_store, std::make_shared<MemoryReader>(std::move(bytes)));
    HALVO_CO_TRY(MerkleLeafProof in, co_await inner.leaf_proof(local));
    if (in.path.size() < start) {
      // The data ends in this block: its tree's root stands at the layer it
      // reached and is paired with itself up to the stored layer.
      MerkleLeafProof partial{in.path, in.data};
      HashValue h = fold_leaf_proof(partial, local);
      in.path.push_back(h);
      while (in.path.size() < start) {
        h = merkle_hash_pair(h.as_slice(), h.as_slice());
        in.path.push_back(h);
      }
    }
    proof = std::move(in);
    idx = i >> start;
    layer = start;
  }

  // The bytes read must be those the stored tree was built from: a block
  // that changed on disk would prove a tree nobody committed.
  HALVO_CO_TRY(HashValue stored, co_await store_->get_node(layer, idx));
  // The path has exactly layer entries here, so folding with i uses just its low bits, the same
  // ones as the index within the block.
  if (HashValue got = fold_leaf_proof(proof, i); got != stored) {
    co_return logged(HalvoErrorCode::InvalidData,
                     fmt::format("MerkleTreeReader::leaf_proof/block error: leaf {} block root {} differs from the "
                                 "stored node {} at layer {}",
                                 i, got.to_hex_string(), stored.to_hex_string(), layer));
  }

  for (;;) {
    HALVO_CO_TRY(uint64_t c, co_await store_->node_count(layer));
    if (c == 1) break;
    uint64_t sib = idx;
    // A last node without a right neighbour is its own sibling: index 32 of 33 pairs with itself
    // and becomes index 16 of 17.
    if (idx % 2 == 1) {
      sib = idx - 1;
    } else if (idx + 1 < c) {
      sib = idx + 1;
    }
    HALVO_CO_TRY(HashValue h, co_await store_->get_node(layer, sib));
    proof.path.push_back(h);
    idx /= 2;
    ++layer;
  }
  co_return proof;
}

}  // namespace zel_rivo_revev::merkle
