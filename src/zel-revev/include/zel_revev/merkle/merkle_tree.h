#pragma once
// The one merkle tree of the miner: 1024-byte leaves, SHA-256 nodes, two
// children per parent, the odd last node of a layer paired with itself. All
// nodes live in one flat array, layer after layer, lowest first; a tree
// opened from stored bytes may hold only its upper layers.
//
// Node hashing is plain synchronous code (run it on the blocking pool for a
// whole chunk); the asynchronous MerkleNodeStore lets one walker serve this
// in-memory tree and database-backed stores alike.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_chunk_lib/byte_reader.h"
#include "zel_revev/merkle/sha256_many.h"

namespace zel_revev::merkle {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using MutBytes = std::span<uint8_t>;
template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

// Log targets: the contract-side tree code, and the chunk indexer's tree.
inline constexpr std::string_view kMerkleTarget = "zel_rivo_revev::merkle";
inline constexpr std::string_view kMerkleTreeTarget = "zel_revev::merkle_tree";

// Bytes of one data leaf of every tree: chunk trees and contract trees.
inline constexpr uint32_t kLeafSize = 1024;
// Data is streamed through one window of this size.
inline constexpr uint32_t kBuildWindow = 4 * 1024 * 1024;
// Stored chunk trees keep this layer and the ones above it.
inline constexpr uint16_t kStoredFromLayer = 6;

// SHA-256 of left followed by right.
HashValue merkle_hash_pair(ConstBytes left, ConstBytes right);

struct MerkleLayer {
  uint64_t start = 0;  // number of the layer's first node
  uint64_t count = 0;  // nodes in the layer
  friend bool operator==(const MerkleLayer&, const MerkleLayer&) = default;
};

// The layer table of n >= 1 leaves; empty for 0.
std::vector<MerkleLayer> merkle_layer_table(uint64_t leaf_count);

// A synchronous byte source: the bytes placed at the start of buf, 0 at the
// end of the data.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual HalvoResult<size_t> read(MutBytes buf) = 0;
};

// The asynchronous form is the chunk library's reader; the seekable one the
// leaf proofs read through moves to an absolute position as it waits.
using tolm_chunk_lib::ChunkByteReader;
class AsyncSeekReader : public ChunkByteReader {
 public:
  // To an absolute position; the new position.
  virtual Task<uint64_t> seek(uint64_t pos) = 0;
};

// The bytes of `data`, then zeros up to `total` bytes in all. Borrows data.
class PaddedDataReader final : public ByteReader {
 public:
  PaddedDataReader(ConstBytes data, uint32_t total) : data_(data), total_(total) {}
  HalvoResult<size_t> read(MutBytes buf) override { return read_now(buf); }
  // Never fails, never waits.
  size_t read_now(MutBytes buf);
  uint64_t position() const { return pos_; }

 private:
  ConstBytes data_;
  uint64_t pos_ = 0;
  uint32_t total_;
};

class MerkleTree {
 public:
  // A tree of zeroed nodes. Zero leaves have no tree: InvalidParam.
  static HalvoResult<MerkleTree> create(uint64_t leaf_count, std::string_view log_target = kMerkleTarget);
  // Stored node bytes holding the layers from some layer to the root (or the
  // whole tree); takes the bytes.
  static HalvoResult<MerkleTree> from_data(uint64_t leaf_count, std::vector<uint8_t> data,
                                           std::string_view log_target = kMerkleTarget);

  MerkleTree(MerkleTree&&) noexcept = default;
  MerkleTree& operator=(MerkleTree&&) noexcept = default;

  const std::vector<MerkleLayer>& layers() const { return layers_; }
  uint16_t layer_total() const { return static_cast<uint16_t>(layers_.size()); }
  uint64_t leaf_count() const { return layers_.front().count; }
  ConstBytes data() const { return data_; }
  uint64_t start_index() const { return start_index_; }
  uint16_t start_layer() const { return start_layer_; }

  HalvoResult<uint64_t> node_count(uint16_t layer) const;
  HalvoResult<std::span<const uint8_t, 32>> get_node(uint16_t layer, uint64_t index) const;
  HalvoResult<void> set_node(uint16_t layer, uint64_t index, const HashValue& hash);
  // The chunk indexer's names: the node count of a layer, and the bytes of a
  // layer and every layer above it.
  HalvoResult<uint64_t> layer_count(uint16_t layer) const { return node_count(layer); }
  HalvoResult<std::vector<uint8_t>> get_layer(uint16_t layer) const;

  // Fills the leaves from the reader through one 4 MiB window, then every
  // layer above; the root. A reader error fails with "read error " + text.
  HalvoResult<HashValue> build_sync(ByteReader& reader, const Sha256Many& sha = best_sha256());
  // The same with the data in memory, read as if followed by zeros up to
  // padded_len bytes (no zeros when the data is longer): what build_sync
  // gives over a PaddedDataReader, without copying through a window. When
  // id_hash is given, the data is also fed to it, window by window, so one
  // read of the data serves the chunk id and the leaves.
  HalvoResult<HashValue> build_padded(ConstBytes data, uint64_t padded_len, const Sha256Many& sha = best_sha256(),
                                      tolm_base::crypto::hash::Sha256* id_hash = nullptr);
  // The asynchronous form over any reader; hashing stays synchronous per
  // window.
  static Task<std::pair<MerkleTree, HashValue>> build(MerkleTree tree, ChunkByteReader& reader);

  // Every layer above from_layer, which is filled; the root.
  HalvoResult<HashValue> build_upper_layers(uint16_t from_layer, const Sha256Many& sha = best_sha256());

 private:
  MerkleTree(std::vector<MerkleLayer> layers, std::vector<uint8_t> data, uint64_t start_index, uint16_t start_layer,
             std::string_view target)
      : layers_(std::move(layers)),
        data_(std::move(data)),
        start_index_(start_index),
        start_layer_(start_layer),
        target_(target) {}

  HalvoError layer_error(uint16_t layer) const;
  HalvoError index_error(uint16_t layer, uint64_t index) const;
  // Checked offset of a node in data_.
  HalvoResult<size_t> offset(uint16_t layer, uint64_t index) const;
  // Hashes pieces of the window as leaves first..; fails like set_node when
  // the leaves run out.
  HalvoResult<void> hash_leaves(ConstBytes window, uint64_t& next_leaf, const Sha256Many& sha);

  std::vector<MerkleLayer> layers_;
  std::vector<uint8_t> data_;
  uint64_t start_index_ = 0;
  uint16_t start_layer_ = 0;
  std::string_view target_;
};

// The node store interface the tree walkers use.
class MerkleNodeStore {
 public:
  virtual ~MerkleNodeStore() = default;
  virtual Task<uint16_t> start_layer() = 0;
  virtual Task<uint64_t> node_count(uint16_t layer) = 0;
  virtual Task<HashValue> get_node(uint16_t layer, uint64_t index) = 0;
  virtual Task<void> set_node(uint16_t layer, uint64_t index, HashValue hash) = 0;
};

// A MerkleTree seen through the node store interface; owns the tree.
class MerkleTreeNodes final : public MerkleNodeStore {
 public:
  explicit MerkleTreeNodes(MerkleTree tree) : tree_(std::move(tree)) {}
  Task<uint16_t> start_layer() override;
  Task<uint64_t> node_count(uint16_t layer) override;
  Task<HashValue> get_node(uint16_t layer, uint64_t index) override;
  Task<void> set_node(uint16_t layer, uint64_t index, HashValue hash) override;
  MerkleTree& tree() { return tree_; }

 private:
  MerkleTree tree_;
};

// For any store whose layer from_layer is filled: computes and stores every
// layer above it; the root. (MerkleTree::build_upper_layers is the fast
// in-memory form.)
Task<HashValue> build_upper_layers(MerkleNodeStore& store, uint16_t from_layer);

// The root of one piece of contract data, zero-padded to piece_len.
HalvoResult<HashValue> piece_merkle_root(ConstBytes piece, uint32_t piece_len);

}  // namespace zel_revev::merkle
