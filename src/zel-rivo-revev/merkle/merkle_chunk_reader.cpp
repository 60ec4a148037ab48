/*
 * Supplies the two things a proof over a contract needs: its data as one byte stream and the nodes
 * of its merkle tree. MerkleChunkReader lays the chunks out in slots of chunk_size bytes, fills
 * short ones with zeros and moves one position over them. ChunkMerkleNodes joins three sources
 * into one tree: piece roots at the base layer, an in-memory upper tree above it, and per-piece
 * trees below it, loaded or rebuilt on demand and kept under a mutex. The upper tree has to be
 * filled through set_node before its nodes can be read for a proof. In both classes an all-zero
 * chunk id stands for a piece of meta bytes.
 */
#include "zel_rivo_revev/merkle/merkle_chunk_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_revev/mysql_store/mysql_store.h"

namespace zel_rivo_revev::merkle {
namespace {

HalvoError not_found_index(uint64_t index, uint16_t layer) {
  std::string msg = fmt::format("can't find index {} at {}", index, layer);
  TOLM_ERROR(kChunkReaderTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::NotFound, std::move(msg));
}

bool is_placeholder(const ChunkId& id) { return id == ChunkId(); }

}  // namespace

HalvoResult<std::unique_ptr<MerkleChunkReader>> MerkleChunkReader::create(
    std::shared_ptr<zel_revev::local_store::LocalStore> store, std::vector<ChunkId> chunks, uint32_t chunk_size,
    OpenChunks open_chunks) {
  // Every position is divided by the chunk size, so zero has to be stopped here.
  if (chunk_size == 0) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      "MerkleChunkReader::new/chunk_size error: a chunk size of 0 has no slots");
  }
  return std::unique_ptr<MerkleChunkReader>(
      new MerkleChunkReader(std::move(store), std::move(chunks), chunk_size, std::move(open_chunks)));
}

// Fills `out` with meta bytes, then zeros, and returns the count. With 5000 meta bytes and slots
// of 4096, slot 1 at offset 500 starts at byte 4596: 404 real bytes are left, and a 1000-byte
// `out` gets 596 zeros after them. The slot number is used directly as the piece number, so the
// meta slots must come first in the chunk list.
size_t MerkleChunkReader::read_meta(uint64_t slot, uint64_t off, MutBytes out) const {
  const uint64_t at = slot * chunk_size_ + off;
  const size_t have = at < meta_->size() ? static_cast<size_t>(std::min<uint64_t>(out.size(), meta_->size() - at)) : 0;
  // A piece never runs into the next slot.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), chunk_size_ - off));
  const size_t real = std::min(have, n);
  if (real) std::memcpy(out.data(), meta_->data() + at, real);
  std::memset(out.data() + real, 0, n - real);
  return n;
}

// Hands the open chunk over by taking it out of open_chunks_, or opens it from the store. The
// caller has to put it back, or the next read opens it again.
Task<MerkleChunkReader::ChunkAtPos> MerkleChunkReader::get_chunk_by_pos(uint64_t pos) {
  const uint64_t index = pos / chunk_size_;
  if (index >= chunks_.size()) co_return HalvoError(HalvoErrorCode::NotFound, "can't find chunkid");
  ChunkAtPos at;
  at.id = chunks_[static_cast<size_t>(index)];
  at.slot_start = index * chunk_size_;
  at.total = total();
  auto it = open_chunks_.find(at.id);
  if (it != open_chunks_.end() && it->second) {
    at.chunk = std::move(it->second);
    open_chunks_.erase(it);
    co_return at;
  }
  HALVO_CO_TRY(auto chunk, co_await store_->get_chunk(at.id));
  at.chunk = std::move(chunk);
  co_return at;
}

// Fills the buffer across slots until it is full or the data ends; 0 means the end for a buffer
// that is not empty. On an error the count is lost, but pos_ has already moved past the bytes
// copied before it.
Task<size_t> MerkleChunkReader::read(MutBytes buf) {
  const uint64_t end = total();
  size_t done = 0;
  while (done < buf.size() && pos_ < end) {
    const uint64_t slot = pos_ / chunk_size_;
    // Without meta bytes set, a placeholder goes on to the store like an ordinary id.
    if (meta_ && is_placeholder(chunks_[static_cast<size_t>(slot)])) {
      const size_t n = read_meta(slot, pos_ % chunk_size_, buf.subspan(done));
      pos_ += n;
      done += n;
      continue;
    }
    // The chunk is opened even when pos_ is in the zeros behind it, so a chunk that cannot be had
    // is reported and not read as padding.
    auto got = co_await get_chunk_by_pos(pos_);
    if (!got.ok()) {
      std::string text = fmt::format("get_chunk_by_pos {} failed.err {}", pos_, got.error().to_string());
      fmt::print("{}\n", text);
      TOLM_ERROR(kChunkReaderTarget, "{}", text);
      co_return HalvoError(HalvoErrorCode::UnknownIOError, std::move(text));
    }
    ChunkAtPos at = std::move(*got);
    const uint64_t off = pos_ - at.slot_start;
    // A chunk longer than its slot would run into the next slot: only the
    // slot's part of it is read.
    const uint64_t len = std::min<uint64_t>(at.id.len(), chunk_size_);
    HalvoResult<void> failed;
    if (off < len) {
      // Seeks each time, because an open chunk is kept by id: two slots with the same id share one
      // handle and its position.
      auto s = at.chunk->seek(SeekFrom::start(off));
      if (!s.ok()) {
        failed = std::move(s).error();
      } else {
        // Both terms are above zero here, so a read of 0 bytes can only mean that the chunk ended
        // early. A short read is fine, the loop goes on from the new pos_.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size() - done, len - off));
        auto r = at.chunk->read(buf.subspan(done, want));
        if (!r.ok()) {
          failed = std::move(r).error();
        } else if (*r == 0) {
          // Damaged data: the chunk ends before the length its id names.
          failed = HalvoError(HalvoErrorCode::UnknownIOError,
                              fmt::format("MerkleChunkReader::read/chunk error: chunk {} ends at {} before its length {}",
                                          at.id.to_string(), off, len));
        } else {
          pos_ += *r;
          done += *r;
        }
      }
    } else {
      const size_t z = static_cast<size_t>(std::min<uint64_t>(buf.size() - done, chunk_size_ - off));
      std::memset(buf.data() + done, 0, z);
      pos_ += z;
      done += z;
    }
    // Put back before the error is returned, so a failed read does not lose the handle.
    open_chunks_[at.id] = std::move(at.chunk);
    if (!failed.ok()) co_return std::move(failed).error();
  }
  co_return done;
}

// From the start, any position is taken, even past the end, where reads then give 0. The other two
// forms fail on overflow or a negative result and leave pos_ as it was: with 12288 bytes in total,
// end - 12289 would be -1.
Task<uint64_t> MerkleChunkReader::seek_from(SeekFrom from) {
  if (from.kind == SeekFrom::Start) {
    pos_ = from.from_start;
    co_return pos_;
  }
  const uint64_t base = from.kind == SeekFrom::End ? total() : pos_;
  int64_t next = 0;
  // The base is compared first, as the cast in the addition holds only up to INT64_MAX.
  if (base > static_cast<uint64_t>(INT64_MAX) || __builtin_add_overflow(static_cast<int64_t>(base), from.delta, &next) ||
      next < 0) {
    co_return HalvoError(HalvoErrorCode::Failed, "seek failed");
  }
  pos_ = static_cast<uint64_t>(next);
  co_return pos_;
}

Task<ChunkMerkleRecord> StoreChunkMerkleSource::get_chunk_merkle(ChunkId chunk, uint32_t chunk_size) {
  HALVO_CO_TRY(auto meta, co_await store_->create_meta_connection());
  co_return co_await meta.conn().get_chunk_merkle(chunk, chunk_size);
}

// The upper tree starts one layer above the base, where pairs of entries meet: 5 entries need 3
// nodes. It is only given its size here; its hashes come later through set_node.
HalvoResult<std::shared_ptr<ChunkMerkleNodes>> ChunkMerkleNodes::create(uint16_t base_layer, uint32_t chunk_size,
                                                                        std::vector<Entry> nodes,
                                                                        std::shared_ptr<ChunkMerkleSource> source) {
  if (nodes.empty()) {
    return HalvoError(HalvoErrorCode::InvalidParam, "ChunkMerkleNodes::new/nodes error: an empty list has no tree");
  }
  // The trees below take chunk_size >> 10 as their leaf count, which would be 0 for less than 1024
  // bytes.
  if (chunk_size < kLeafSize) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("ChunkMerkleNodes::new/chunk_size error: {} bytes hold no leaf", chunk_size));
  }
  HALVO_TRY(MerkleTree upper, MerkleTree::create((nodes.size() + 1) / 2));
  return std::shared_ptr<ChunkMerkleNodes>(
      new ChunkMerkleNodes(base_layer, chunk_size, std::move(nodes), std::move(upper), std::move(source)));
}

// Each layer below the base doubles the count: 5 entries at base 12 are 20 nodes at layer 10.
Task<uint64_t> ChunkMerkleNodes::node_count(uint16_t layer) {
  const uint64_t n = nodes_.size();
  if (layer == base_layer_) co_return n;
  if (layer > base_layer_) co_return upper_.node_count(static_cast<uint16_t>(layer - base_layer_ - 1));
  const unsigned d = base_layer_ - layer;
  // The second test looks at the bits that n << d would push out. d is at least 1 here, so that
  // shift stays below 64.
  if (d >= 64 || (n >> (64 - d)) != 0) {
    std::string msg = fmt::format("can't find layer {}", layer);
    TOLM_ERROR(kChunkReaderTarget, "{}", msg);
    co_return HalvoError(HalvoErrorCode::NotFound, std::move(msg));
  }
  co_return n << d;
}

// Builds a meta piece's whole tree from its bytes and keeps it. The lock is not held while
// hashing, so two callers may build the same tree; both have passed the root check, so it does not
// matter whose is kept.
HalvoResult<std::shared_ptr<const MerkleTree>> ChunkMerkleNodes::meta_tree(uint64_t entry) {
  {
    std::lock_guard<std::mutex> lock(trees_mu_);
    auto it = meta_trees_.find(entry);
    if (it != meta_trees_.end()) return it->second;
  }
  // The entry number is also the piece number, so this only holds while the meta entries stand
  // before the chunk entries.
  const uint64_t at = entry * chunk_size_;
  if (!meta_ || at >= meta_->size()) {
    return HalvoError(HalvoErrorCode::NotFound,
                      fmt::format("ChunkMerkleNodes::get_sub_hash/meta error: no meta bytes for piece {}", entry));
  }
  const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk_size_, meta_->size() - at));
  HALVO_TRY(MerkleTree tree, MerkleTree::create(chunk_size_ >> 10));
  HALVO_TRY(HashValue root,
            tree.build_padded(std::span<const uint8_t>(meta_->data() + at, len), chunk_size_));
  // Rebuilt bytes that do not give the committed piece root would prove
  // another tree.
  if (root != nodes_[static_cast<size_t>(entry)].second) {
    std::string msg = fmt::format("ChunkMerkleNodes::get_sub_hash/meta error: piece {} root {} differs from the "
                                  "stored meta root {}",
                                  entry, root.to_hex_string(), nodes_[static_cast<size_t>(entry)].second.to_hex_string());
    TOLM_ERROR(kChunkReaderTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::InvalidData, std::move(msg));
  }
  auto shared = std::make_shared<const MerkleTree>(std::move(tree));
  std::lock_guard<std::mutex> lock(trees_mu_);
  meta_trees_[entry] = shared;
  return std::shared_ptr<const MerkleTree>(shared);
}

// The caller has checked `entry` against nodes_. Meta pieces are rebuilt from bytes, chunks get
// their stored layers from the source.
Task<std::shared_ptr<const MerkleTree>> ChunkMerkleNodes::load_tree(uint64_t entry) {
  const ChunkId& chunk = nodes_[static_cast<size_t>(entry)].first;
  if (is_placeholder(chunk)) co_return meta_tree(entry);
  {
    std::lock_guard<std::mutex> lock(trees_mu_);
    auto it = chunk_trees_.find(chunk);
    if (it != chunk_trees_.end()) co_return it->second;
  }
  HALVO_CO_TRY(ChunkMerkleRecord rec, co_await source_->get_chunk_merkle(chunk, chunk_size_));
  HALVO_CO_TRY(MerkleTree tree, MerkleTree::from_data(chunk_size_ >> 10, std::move(rec.merkle_data)));
  auto shared = std::make_shared<const MerkleTree>(std::move(tree));
  std::lock_guard<std::mutex> lock(trees_mu_);
  chunk_trees_[chunk] = shared;
  co_return shared;
}

// Picks the source of a node by its layer: the entries at the base, the upper tree above, a
// piece's own tree below. Example below base 12: layer 10, index 7 gives d = 2, so it is entry 1,
// whose nodes begin at index 4, and its own node 3.
Task<HashValue> ChunkMerkleNodes::get_sub_hash(uint16_t layer, uint64_t index) {
  const uint64_t n = nodes_.size();
  if (layer == base_layer_) {
    if (index >= n) co_return not_found_index(index, layer);
    co_return nodes_[static_cast<size_t>(index)].second;
  }
  if (layer > base_layer_) {
    HALVO_CO_TRY(auto node, upper_.get_node(static_cast<uint16_t>(layer - base_layer_ - 1), index));
    HashValue out;
    std::memcpy(out.as_mut_slice().data(), node.data(), node.size());
    co_return out;
  }
  const unsigned d = base_layer_ - layer;
  // A shift by 64 or more is undefined, so a large d is caught before either shift.
  const uint64_t chunk = d >= 64 ? 0 : index >> d;
  if (d >= 64 || chunk >= n) co_return not_found_index(index, layer);
  const uint64_t first = chunk << d;
  HALVO_CO_TRY(auto tree, co_await load_tree(chunk));
  // The layer needs no change, since piece trees count from the leaves as the whole tree does. A
  // layer below what a stored tree holds fails here.
  HALVO_CO_TRY(auto node, tree->get_node(layer, index - first));
  HashValue h;
  std::memcpy(h.as_mut_slice().data(), node.data(), node.size());
  if (tolm_base::log::level_enabled(tolm_base::log::LogLevel::Info)) {
    TOLM_INFO(kChunkReaderTarget, "sub hash layer {} index {} hash {}", layer, index - first, h.to_hex_string());
  }
  co_return h;
}

// Only layers above the base can be written; the entries and the piece trees are given from
// outside. Base 12 makes layer 13 the upper tree's layer 0.
Task<void> ChunkMerkleNodes::set_node(uint16_t layer, uint64_t index, HashValue hash) {
  if (layer <= base_layer_) {
    std::string msg = fmt::format("set node error, base_layer {} input layrer {}", base_layer_, layer);
    TOLM_ERROR(kChunkReaderTarget, "{}", msg);
    co_return HalvoError(HalvoErrorCode::Failed, std::move(msg));
  }
  co_return upper_.set_node(static_cast<uint16_t>(layer - base_layer_ - 1), index, hash);
}

// Gives the lowest layer that piece trees can serve. One loaded chunk tree answers for all, as
// they share one leaf count.
Task<uint16_t> ChunkMerkleNodes::start_layer() {
  {
    std::lock_guard<std::mutex> lock(trees_mu_);
    if (!chunk_trees_.empty()) co_return chunk_trees_.begin()->second->start_layer();
  }
  if (nodes_.empty()) {
    TOLM_ERROR(kChunkReaderTarget, "chunk list is null");
    co_return HalvoError(HalvoErrorCode::Failed, "chunk list is null");
  }
  // Meta pieces carry the all-zero id and have no stored tree: the shape
  // comes from the first real chunk. Every chunk tree of a contract has the
  // chunk size's leaf count, short chunks included (they are padded).
  auto it = std::find_if(nodes_.begin(), nodes_.end(), [](const Entry& e) { return !is_placeholder(e.first); });
  // Meta pieces alone: their trees are built whole, from the leaves up.
  if (it == nodes_.end() && meta_) co_return uint16_t{0};
  const ChunkId& chunk = it != nodes_.end() ? it->first : nodes_.front().first;
  // The tree read here only shows its shape and is not put into chunk_trees_, so the first node
  // asked for below the base reads the record again.
  HALVO_CO_TRY(ChunkMerkleRecord rec, co_await source_->get_chunk_merkle(chunk, chunk_size_));
  HALVO_CO_TRY(MerkleTree tree, MerkleTree::from_data(chunk_size_ >> 10, std::move(rec.merkle_data)));
  co_return tree.start_layer();
}

}  // namespace zel_rivo_revev::merkle
