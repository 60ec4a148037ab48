/*
 * Builds SHA-256 Merkle trees over data cut into leaves of kLeafSize, and gives access to their
 * nodes. The nodes lie in one byte array, leaves first and root last, with a layer table that says
 * where each layer starts; a tree may hold just its upper layers. The builders hash the leaves
 * first and then work upwards a layer at a time, pairing a node without a right neighbour with
 * itself. They differ in where the data comes from: a synchronous reader, an asynchronous one, or
 * memory with zero padding. A separate builder does the upper layers through a node store.
 */
#include "zel_revev/merkle/merkle_tree.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace zel_revev::merkle {
namespace {

using tolm_base::crypto::hash::Sha256;

// Inputs handed to the hasher per call: enough to fill every lane many
// times, small enough to keep the span list in the first-level cache.
constexpr size_t kBatch = 256;
// The leaves of a window are hashed in slices of this size, right after the
// chunk id hash has read the same bytes, while they are still in cache.
constexpr size_t kSlice = 64 * 1024;

HalvoError alloc_error(std::string_view what, uint64_t leaf_count) {
  return HalvoError(HalvoErrorCode::OutOfLimit,
                    fmt::format("MerkleTree::{}/leaf_count error: no memory for a tree of {} leaves", what, leaf_count));
}

HalvoError zero_leaves(std::string_view what) {
  return HalvoError(HalvoErrorCode::InvalidParam,
                    fmt::format("MerkleTree::{}/leaf_count error: a tree needs at least one leaf", what));
}

// The root is the last node, so its position plus one is the count. Needs a non-empty table, which
// is why callers refuse zero leaves beforehand.
uint64_t total_nodes(const std::vector<MerkleLayer>& layers) { return layers.back().start + 1; }

// A tree's nodes stay addressable as bytes: 2^58 nodes would already pass
// the 64-bit byte count.
constexpr uint64_t kMaxLeaves = uint64_t{1} << 56;

}  // namespace

HashValue merkle_hash_pair(ConstBytes left, ConstBytes right) {
  Sha256 h;
  h.update(left);
  h.update(right);
  return h.finish();
}

// Gives the first node number and the size of each layer, leaves first. Five leaves give {0,5},
// {5,3}, {8,2}, {10,1}: eleven nodes in all. One leaf gives the single layer {0,1}, where the leaf
// is also the root. Zero gives an empty table.
std::vector<MerkleLayer> merkle_layer_table(uint64_t n) {
  std::vector<MerkleLayer> layers;
  if (n == 0) return layers;
  layers.push_back({0, n});
  uint64_t count = n;
  uint64_t next = n;
  while (count != 1) {
    // Halves rounding up, without the overflow that count + 1 would have at the top of the range.
    count = count / 2 + (count & 1);
    layers.push_back({next, count});
    next += count;
  }
  return layers;
}

// Yields the data, then zeros up to the total, then 0 for the end. With 5 bytes of data, a total
// of 8 and a buffer of 6, the first call gives 5 bytes and one zero, the second two zeros, the
// third 0. An empty buffer also gives 0, which a caller would take for the end.
size_t PaddedDataReader::read_now(MutBytes buf) {
  const uint64_t total = total_;
  if (pos_ >= total) return 0;
  // Data beyond the total is never yielded (no caller passes any).
  const uint64_t len = std::min<uint64_t>(data_.size(), total);
  const uint64_t n = std::min<uint64_t>(buf.size(), total - pos_);
  uint64_t from_data = pos_ < len ? std::min(n, len - pos_) : 0;
  if (from_data > 0) std::memcpy(buf.data(), data_.data() + pos_, from_data);
  if (n > from_data) std::memset(buf.data() + from_data, 0, n - from_data);
  pos_ += n;
  return n;
}

HalvoResult<MerkleTree> MerkleTree::create(uint64_t leaf_count, std::string_view log_target) {
  if (leaf_count == 0) return zero_leaves("new");
  // Checked before the table is built, so the byte count computed below cannot overflow. Sizes
  // under the limit may still be too big for memory, and the two exceptions a vector can throw for
  // that become the same error.
  if (leaf_count > kMaxLeaves) return alloc_error("new", leaf_count);
  try {
    auto layers = merkle_layer_table(leaf_count);
    std::vector<uint8_t> data(total_nodes(layers) * kDigestLen);
    return MerkleTree(std::move(layers), std::move(data), 0, 0, log_target);
  } catch (const std::bad_alloc&) {
    return alloc_error("new", leaf_count);
  } catch (const std::length_error&) {
    return alloc_error("new", leaf_count);
  }
}

// Accepts the whole tree or its upper layers down to some layer, and finds which from the length
// alone. For five leaves the sums from the root down are 1, 3, 6 and 11 nodes, so 32, 96, 192 and
// 352 bytes fit. 96 bytes mean that storage starts at layer 2, node 8. 100 bytes fall between two
// layers and are refused, as is empty data.
HalvoResult<MerkleTree> MerkleTree::from_data(uint64_t leaf_count, std::vector<uint8_t> data,
                                              std::string_view log_target) {
  if (leaf_count == 0) return zero_leaves("from_data");
  if (leaf_count > kMaxLeaves) return alloc_error("from_data", leaf_count);
  auto layers = merkle_layer_table(leaf_count);
  uint64_t sum = 0;
  for (size_t l = layers.size(); l-- > 0;) {
    sum += layers[l].count;
    const uint64_t bytes = sum * kDigestLen;
    if (bytes == data.size()) {
      // Read before the call below, which moves layers away: the order in which arguments are
      // evaluated is not fixed.
      const uint64_t start = layers[l].start;
      return MerkleTree(std::move(layers), std::move(data), start, static_cast<uint16_t>(l), log_target);
    }
    if (bytes > data.size()) {
      TOLM_INFO(log_target, "data len is invalid");
      return HalvoError(HalvoErrorCode::InvalidData, "data len is invalid");
    }
  }
  // Longer than the whole tree: a full tree; the bytes past its last node are
  // never read.
  return MerkleTree(std::move(layers), std::move(data), 0, 0, log_target);
}

HalvoError MerkleTree::layer_error(uint16_t layer) const {
  std::string msg = fmt::format("can't find layer {}", layer);
  TOLM_ERROR(target_, "{}", msg);
  return HalvoError(HalvoErrorCode::NotFound, std::move(msg));
}

HalvoError MerkleTree::index_error(uint16_t layer, uint64_t index) const {
  std::string msg = fmt::format("can't find index {} at {}", index, layer);
  TOLM_ERROR(target_, "{}", msg);
  return HalvoError(HalvoErrorCode::NotFound, std::move(msg));
}

// Turns a layer and an index into a byte position in data_. In a five-leaf tree stored from layer
// 2, start_index_ is 8, so the root (layer 3, start 10) lies at (10 + 0 - 8) * 32 = 64. The checks
// must come first: for a layer below the stored ones the subtraction would wrap around.
HalvoResult<size_t> MerkleTree::offset(uint16_t layer, uint64_t index) const {
  if (layer >= layers_.size()) return layer_error(layer);
  const MerkleLayer& l = layers_[layer];
  // Layers below the stored ones have no bytes here.
  if (index >= l.count || layer < start_layer_) return index_error(layer, index);
  return static_cast<size_t>((l.start + index - start_index_) * kDigestLen);
}

// Answers from the table, so it also knows the size of layers whose nodes are not stored.
HalvoResult<uint64_t> MerkleTree::node_count(uint16_t layer) const {
  if (layer >= layers_.size()) return layer_error(layer);
  return layers_[layer].count;
}

// The span points into data_ without a copy. It must not outlive the tree, and a later set_node on
// the same node shows through it.
HalvoResult<std::span<const uint8_t, 32>> MerkleTree::get_node(uint16_t layer, uint64_t index) const {
  HALVO_TRY(size_t off, offset(layer, index));
  return std::span<const uint8_t, 32>(data_.data() + off, kDigestLen);
}

// Replaces this one digest. The nodes above it keep their old values until the upper layers are
// built again.
HalvoResult<void> MerkleTree::set_node(uint16_t layer, uint64_t index, const HashValue& hash) {
  HALVO_TRY(size_t off, offset(layer, index));
  std::memcpy(data_.data() + off, hash.as_array().data(), kDigestLen);
  return tolm_base::halvo_ok();
}

// Returns this layer together with all those above it, up to the root, which is the form from_data
// accepts for the same leaf count. Layer 2 of a five-leaf tree gives nodes 8, 9 and 10, 96 bytes.
// Bytes past the last node are left out.
HalvoResult<std::vector<uint8_t>> MerkleTree::get_layer(uint16_t layer) const {
  if (layer >= layers_.size()) return layer_error(layer);
  if (layer < start_layer_) return index_error(layer, 0);
  const size_t off = static_cast<size_t>((layers_[layer].start - start_index_) * kDigestLen);
  const size_t end = static_cast<size_t>((total_nodes(layers_) - start_index_) * kDigestLen);
  return std::vector<uint8_t>(data_.begin() + static_cast<ptrdiff_t>(off), data_.begin() + static_cast<ptrdiff_t>(end));
}

// Hashes a window as consecutive leaves from next_leaf on, and moves next_leaf past them. A short
// last piece is hashed at its own length, unpadded, so every window but the last must be a
// multiple of kLeafSize or the later leaves would start at the wrong bytes.
HalvoResult<void> MerkleTree::hash_leaves(ConstBytes window, uint64_t& next_leaf, const Sha256Many& sha) {
  if (window.empty()) return tolm_base::halvo_ok();
  if (start_layer_ != 0) return index_error(0, next_leaf);
  const uint64_t pieces = (window.size() + kLeafSize - 1) / kLeafSize;
  // The min keeps the subtraction from wrapping if next_leaf is already past the last leaf.
  const uint64_t room = layers_[0].count - std::min(next_leaf, layers_[0].count);
  const uint64_t fit = std::min(pieces, room);
  std::array<ConstBytes, kBatch> in;
  for (uint64_t done = 0; done < fit;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, fit - done));
    for (size_t k = 0; k < n; ++k) {
      const size_t from = static_cast<size_t>((done + k) * kLeafSize);
      in[k] = window.subspan(from, std::min<size_t>(kLeafSize, window.size() - from));
    }
    // The digests go straight into the tree, one after another. next_leaf can be used as the node
    // number because the leaf layer starts at node 0 and is stored here, as checked above.
    sha.hash(std::span<const ConstBytes>(in.data(), n), data_.data() + (next_leaf + done) * kDigestLen);
    done += n;
  }
  next_leaf += fit;
  // The first piece without a leaf fails as its set_node would.
  if (fit < pieces) return index_error(0, next_leaf);
  return tolm_base::halvo_ok();
}

// Fills the layers above from_layer in place and returns the root; from_layer itself must be
// complete. With five leaves, node 5 hashes 0 and 1, 6 hashes 2 and 3, 7 hashes 4 twice, 8 hashes
// 5 and 6, 9 hashes 7 twice, and the root 10 hashes 8 and 9.
HalvoResult<HashValue> MerkleTree::build_upper_layers(uint16_t from_layer, const Sha256Many& sha) {
  std::array<ConstBytes, kBatch> in;
  // One buffer is enough: only the last parent of a layer can lack a right child, and the buffer
  // is hashed before the next layer begins.
  std::array<uint8_t, 2 * kDigestLen> odd{};
  for (uint32_t l = uint32_t{from_layer} + 1;; ++l) {
    const uint16_t below = static_cast<uint16_t>(l - 1);
    HALVO_TRY(uint64_t c, node_count(below));
    // A layer of one node is the root. A tree with a single leaf therefore returns that leaf's
    // hash unchanged.
    if (c == 1) {
      HALVO_TRY(auto root, get_node(below, 0));
      HashValue out;
      std::memcpy(out.as_mut_slice().data(), root.data(), kDigestLen);
      return out;
    }
    HALVO_TRY(size_t src, offset(below, 0));
    HALVO_TRY(size_t dst, offset(static_cast<uint16_t>(l), 0));
    const uint64_t parents = (c + 1) / 2;
    for (uint64_t done = 0; done < parents;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, parents - done));
      for (size_t k = 0; k < n; ++k) {
        const uint64_t i = 2 * (done + k);
        const uint8_t* left = data_.data() + src + i * kDigestLen;
        if (i + 1 < c) {
          // Left and right lie next to each other in data_, so one span covers both and nothing is
          // copied.
          in[k] = ConstBytes(left, 2 * kDigestLen);
        } else {
          std::memcpy(odd.data(), left, kDigestLen);
          std::memcpy(odd.data() + kDigestLen, left, kDigestLen);
          in[k] = ConstBytes(odd.data(), odd.size());
        }
      }
      sha.hash(std::span<const ConstBytes>(in.data(), n), data_.data() + dst + done * kDigestLen);
      done += n;
    }
  }
}

HalvoResult<HashValue> MerkleTree::build_sync(ByteReader& reader, const Sha256Many& sha) {
  std::vector<uint8_t> window(kBuildWindow);
  uint64_t next_leaf = 0;
  for (;;) {
    size_t filled = 0;
    // A reader may return less than asked. The window is filled up before hashing, as a short read
    // would otherwise be taken for a short leaf. This needs kBuildWindow to be a multiple of
    // kLeafSize.
    while (filled < window.size()) {
      auto r = reader.read(MutBytes(window).subspan(filled));
      if (!r.ok()) {
        std::string msg = "read error " + r.error().to_string();
        TOLM_ERROR(target_, "{}", msg);
        return HalvoError(HalvoErrorCode::Failed, std::move(msg));
      }
      // Zero means the end. What the window holds is still hashed, and the next round reads once
      // more, so the reader must go on returning 0 after its end.
      if (*r == 0) break;
      filled += *r;
    }
    if (filled == 0) break;
    HALVO_CHECK(hash_leaves(ConstBytes(window).first(filled), next_leaf, sha));
  }
  return build_upper_layers(0, sha);
}

// Gives the root that the data followed by zeros up to padded_len would have, without building the
// padded buffer. If id_hash is given, it is fed the data alone, not the padding, in the same pass;
// finishing it is left to the caller. Data longer than padded_len is used in full.
HalvoResult<HashValue> MerkleTree::build_padded(ConstBytes data, uint64_t padded_len, const Sha256Many& sha,
                                                Sha256* id_hash) {
  const uint64_t total = std::max<uint64_t>(data.size(), padded_len);
  // Leaves wholly in the padding are all the same.
  std::array<uint8_t, kLeafSize> edge{};
  std::array<uint8_t, kDigestLen> zero_leaf{};
  bool zero_known = false;
  uint64_t next_leaf = 0;
  HalvoResult<void> failed;
  for (uint64_t a = 0; a < total; a += kSlice) {
    const uint64_t b = std::min<uint64_t>(a + kSlice, total);
    if (id_hash != nullptr && a < data.size()) {
      id_hash->update(data.subspan(static_cast<size_t>(a), static_cast<size_t>(std::min<uint64_t>(b, data.size()) - a)));
    }
    // After a failure the leaves are skipped but the loop goes on, so that id_hash still sees all
    // the data. The error is returned after the loop.
    if (!failed.ok()) continue;
    // The part of the slice inside the data, whole leaves only.
    const uint64_t data_end = std::min<uint64_t>(b, data.size());
    uint64_t whole_end = a;
    // Rounds down to whole leaves. Of 2.5 leaves of data, two are hashed in place here, and the
    // half leaf goes through the edge buffer below. Slices must start on leaf boundaries for this,
    // so kSlice has to be a multiple of kLeafSize.
    if (data_end > a) whole_end = a + (data_end - a) / kLeafSize * kLeafSize;
    if (whole_end > a) {
      failed = hash_leaves(data.subspan(static_cast<size_t>(a), static_cast<size_t>(whole_end - a)), next_leaf, sha);
      if (!failed.ok()) continue;
    }
    for (uint64_t p = whole_end; p < b && failed.ok(); p += kLeafSize) {
      const size_t len = static_cast<size_t>(std::min<uint64_t>(kLeafSize, total - p));
      if (p >= data.size() && len == kLeafSize) {
        // The digest is copied in without hash_leaves, so the checks that one makes for room and
        // for a stored leaf layer are repeated here.
        if (next_leaf >= layers_[0].count || start_layer_ != 0) {
          failed = index_error(0, next_leaf);
          break;
        }
        // Hashed once, on the first leaf of pure padding, and copied for the others, so a long
        // padding costs little more than the copies.
        if (!zero_known) {
          edge.fill(0);
          ConstBytes one(edge.data(), kLeafSize);
          sha.hash(std::span<const ConstBytes>(&one, 1), zero_leaf.data());
          zero_known = true;
        }
        std::memcpy(data_.data() + next_leaf * kDigestLen, zero_leaf.data(), kDigestLen);
        ++next_leaf;
        continue;
      }
      // The leaf where the data ends (or a short last leaf of padding).
      edge.fill(0);
      // The whole leaves were taken above, so less than one leaf of data is left and the copy fits
      // into edge. The rest stays zero. Only len bytes are hashed, which keeps a short last leaf
      // short.
      if (p < data.size()) std::memcpy(edge.data(), data.data() + p, static_cast<size_t>(data.size() - p));
      failed = hash_leaves(ConstBytes(edge.data(), len), next_leaf, sha);
    }
  }
  if (!failed.ok()) return std::move(failed).error();
  return build_upper_layers(0, sha);
}

// The asynchronous twin of build_sync. It takes the tree by value and hands it back with the root,
// so the tree lives in the coroutine's frame across the waits; on failure it is dropped. The
// reader is held by reference and must live until the task ends.
Task<std::pair<MerkleTree, HashValue>> MerkleTree::build(MerkleTree tree, ChunkByteReader& reader) {
  std::vector<uint8_t> window(kBuildWindow);
  uint64_t next_leaf = 0;
  const Sha256Many& sha = best_sha256();
  for (;;) {
    size_t filled = 0;
    while (filled < window.size()) {
      auto r = co_await reader.read(MutBytes(window).subspan(filled));
      if (!r.ok()) {
        std::string msg = "read error " + r.error().to_string();
        TOLM_ERROR(tree.target_, "{}", msg);
        co_return HalvoError(HalvoErrorCode::Failed, std::move(msg));
      }
      if (*r == 0) break;
      filled += *r;
    }
    if (filled == 0) break;
    HALVO_CO_CHECK(tree.hash_leaves(ConstBytes(window).first(filled), next_leaf, sha));
  }
  HALVO_CO_TRY(HashValue root, tree.build_upper_layers(0, sha));
  co_return std::pair<MerkleTree, HashValue>(std::move(tree), root);
}

Task<uint16_t> MerkleTreeNodes::start_layer() { co_return tree_.start_layer(); }

Task<uint64_t> MerkleTreeNodes::node_count(uint16_t layer) { co_return tree_.node_count(layer); }

// Copies the digest out of the tree, since the span from the tree's get_node would depend on the
// tree staying in place after the task has ended.
Task<HashValue> MerkleTreeNodes::get_node(uint16_t layer, uint64_t index) {
  HALVO_CO_TRY(auto node, tree_.get_node(layer, index));
  HashValue out;
  std::memcpy(out.as_mut_slice().data(), node.data(), kDigestLen);
  co_return out;
}

Task<void> MerkleTreeNodes::set_node(uint16_t layer, uint64_t index, HashValue hash) {
  co_return tree_.set_node(layer, index, hash);
}

// The same pairing as the member function, but through a store, one node at a time and each access
// awaited. A layer is written in full before the next is read, so the store must return what was
// set. A failed access ends the build with the parents set so far left in the store.
Task<HashValue> build_upper_layers(MerkleNodeStore& store, uint16_t from_layer) {
  for (uint32_t l = uint32_t{from_layer} + 1;; ++l) {
    const auto below = static_cast<uint16_t>(l - 1);
    HALVO_CO_TRY(uint64_t c, co_await store.node_count(below));
    if (c == 1) co_return co_await store.get_node(below, 0);
    for (uint64_t i = 0; i < c; i += 2) {
      HALVO_CO_TRY(HashValue left, co_await store.get_node(below, i));
      // Stays equal to left when i is the last index of an odd layer. With three nodes, i = 2 has
      // no neighbour and is paired with itself.
      HashValue right = left;
      if (i + 1 < c) {
        HALVO_CO_TRY(HashValue r, co_await store.get_node(below, i + 1));
        right = r;
      }
      HashValue parent = merkle_hash_pair(left.as_slice(), right.as_slice());
      HALVO_CO_CHECK(co_await store.set_node(static_cast<uint16_t>(l), i / 2, parent));
    }
  }
}

HalvoResult<HashValue> piece_merkle_root(ConstBytes piece, uint32_t piece_len) {
  // Rounds up, so one byte past a leaf boundary adds a leaf. The sum is taken in 64 bits, since a
  // piece_len near the 32-bit limit would wrap. A piece_len of 0 gives no leaves, which create
  // refuses with InvalidParam.
  const uint64_t leaf_count = (uint64_t{piece_len} + kLeafSize - 1) / kLeafSize;
  HALVO_TRY(MerkleTree tree, MerkleTree::create(leaf_count));
  // What a PaddedDataReader over the piece yields: never more than piece_len.
  if (piece.size() > piece_len) piece = piece.first(piece_len);
  return tree.build_padded(piece, piece_len);
}

}  // namespace zel_revev::merkle
