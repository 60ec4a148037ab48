#pragma once
// Leaf proofs over a contract's tree. The stores keep chunk trees only from
// some layer up; the layers below are recomputed from the leaf data, read
// through a seekable reader, one block at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "zel_revev/merkle/merkle_tree.h"

namespace zel_rivo_revev::merkle {

using zel_revev::merkle::AsyncSeekReader;
using zel_revev::merkle::ConstBytes;
using zel_revev::merkle::kLeafSize;
using zel_revev::merkle::kMerkleTarget;
using zel_revev::merkle::MerkleNodeStore;
using zel_revev::merkle::MerkleTree;
using zel_revev::merkle::MerkleTreeNodes;
using zel_revev::merkle::MutBytes;
using zel_revev::merkle::Task;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::HashValue;

// The sibling values from layer 0 up to the layer below the root, and the
// leaf's bytes (1024, or fewer for the last leaf of the data).
struct MerkleLeafProof {
  std::vector<HashValue> path;
  std::vector<uint8_t> data;
};

// Folds a proof of leaf `index` back to the root it proves.
HashValue fold_leaf_proof(const MerkleLeafProof& proof, uint64_t index);

// A seekable reader over bytes it owns.
class MemoryReader final : public AsyncSeekReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> data) : data_(std::move(data)) {}
  Task<size_t> read(MutBytes buf) override;
  Task<uint64_t> seek(uint64_t pos) override;

 private:
  std::vector<uint8_t> data_;
  uint64_t pos_ = 0;
};

class MerkleTreeReader {
 public:
  // The reader may be absent; a proof then fails with "reader is none".
  MerkleTreeReader(std::shared_ptr<MerkleNodeStore> store, std::shared_ptr<AsyncSeekReader> reader)
      : store_(std::move(store)), reader_(std::move(reader)) {}

  Task<MerkleLeafProof> leaf_proof(uint64_t leaf_index);

 private:
  std::shared_ptr<MerkleNodeStore> store_;
  std::shared_ptr<AsyncSeekReader> reader_;
};

}  // namespace zel_rivo_revev::merkle
