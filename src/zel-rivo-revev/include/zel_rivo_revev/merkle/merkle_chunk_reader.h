#pragma once
// A contract's stored chunks as the two things a proof over the contract
// needs: MerkleChunkReader, the byte stream over the chunk slots (each chunk
// followed by zeros up to the chunk size), and ChunkMerkleNodes, the
// contract-level node store joining the stored chunk trees, the chunk roots
// and an in-memory tree above them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "tolm_chunk_lib/chunk.h"
#include "zel_revev/local_store/local_store.h"
#include "zel_revev/mysql_store/chunk_merkle.h"
#include "zel_rivo_revev/merkle/merkle_tree_reader.h"
#include "zel_rivo_revev/meta_store/meta_store.h"

namespace zel_rivo_revev::merkle {

using tolm_chunk_lib::Chunk;
using tolm_chunk_lib::ChunkId;
using tolm_chunk_lib::SeekFrom;
using zel_revev::mysql_store::ChunkMerkleRecord;

inline constexpr std::string_view kChunkReaderTarget = "zel_rivo_revev::merkle_chunk_reader";

class MerkleChunkReader final : public AsyncSeekReader {
 public:
  using OpenChunks = std::map<ChunkId, std::unique_ptr<Chunk>>;
  // A chunk size of 0 has no slots: InvalidParam.
  static HalvoResult<std::unique_ptr<MerkleChunkReader>> create(std::shared_ptr<zel_revev::local_store::LocalStore> store,
                                                                std::vector<ChunkId> chunks, uint32_t chunk_size,
                                                                OpenChunks open_chunks = {});

  Task<size_t> read(MutBytes buf) override;
  Task<uint64_t> seek(uint64_t pos) override { return seek_from(SeekFrom::start(pos)); }
  // A resulting position below zero fails with "seek failed" and keeps the
  // old one.
  Task<uint64_t> seek_from(SeekFrom from);

  // The contract meta whose pieces fill the slots of the all-zero id (the
  // contract's first slots, one per meta piece), each piece followed by
  // zeros to the chunk size. Without it such a slot fails to read.
  void set_meta(std::shared_ptr<const std::vector<uint8_t>> meta) { meta_ = std::move(meta); }

  uint64_t position() const { return pos_; }
  uint64_t total() const { return uint64_t{chunk_size_} * chunks_.size(); }

  struct ChunkAtPos {
    ChunkId id;
    uint64_t slot_start = 0;
    uint64_t total = 0;
    std::unique_ptr<Chunk> chunk;
  };
  // The chunk whose slot holds pos, taken out of the open chunks (opened
  // when it is not); the caller puts it back.
  Task<ChunkAtPos> get_chunk_by_pos(uint64_t pos);

 private:
  MerkleChunkReader(std::shared_ptr<zel_revev::local_store::LocalStore> store, std::vector<ChunkId> chunks,
                    uint32_t chunk_size, OpenChunks open_chunks)
      : store_(std::move(store)), chunks_(std::move(chunks)), open_chunks_(std::move(open_chunks)),
        chunk_size_(chunk_size) {}

  std::shared_ptr<zel_revev::local_store::LocalStore> store_;
  // Reads of a meta slot, from the meta bytes.
  size_t read_meta(uint64_t slot, uint64_t off, MutBytes out) const;

  std::vector<ChunkId> chunks_;
  uint64_t pos_ = 0;
  OpenChunks open_chunks_;
  std::shared_ptr<const std::vector<uint8_t>> meta_;
  uint32_t chunk_size_;
};

// Where ChunkMerkleNodes reads the stored tree of a chunk from.
class ChunkMerkleSource {
 public:
  virtual ~ChunkMerkleSource() = default;
  virtual Task<ChunkMerkleRecord> get_chunk_merkle(ChunkId chunk, uint32_t chunk_size) = 0;
};

// The stored chunk trees read through the miner's store: one connection
// per read, dropped after it.
class StoreChunkMerkleSource final : public ChunkMerkleSource {
 public:
  explicit StoreChunkMerkleSource(std::shared_ptr<meta_store::MetaStore> store) : store_(std::move(store)) {}
  Task<ChunkMerkleRecord> get_chunk_merkle(ChunkId chunk, uint32_t chunk_size) override;

 private:
  std::shared_ptr<meta_store::MetaStore> store_;
};

class ChunkMerkleNodes final : public MerkleNodeStore {
 public:
  using Entry = std::pair<ChunkId, HashValue>;
  // An empty list, or a chunk size below one leaf, has no tree: InvalidParam.
  static HalvoResult<std::shared_ptr<ChunkMerkleNodes>> create(uint16_t base_layer, uint32_t chunk_size,
                                                               std::vector<Entry> nodes,
                                                               std::shared_ptr<ChunkMerkleSource> source);

  Task<uint16_t> start_layer() override;
  Task<uint64_t> node_count(uint16_t layer) override;
  Task<HashValue> get_node(uint16_t layer, uint64_t index) override { return get_sub_hash(layer, index); }
  Task<void> set_node(uint16_t layer, uint64_t index, HashValue hash) override;
  Task<HashValue> get_sub_hash(uint16_t layer, uint64_t index);

  // The contract meta whose pieces the entries of the all-zero id stand
  // for: their trees are built from it, each checked against its entry's
  // root. Without it the layers below such an entry cannot be read.
  void set_meta(std::shared_ptr<const std::vector<uint8_t>> meta) { meta_ = std::move(meta); }

  uint16_t base_layer() const { return base_layer_; }
  const std::vector<Entry>& nodes() const { return nodes_; }

 private:
  ChunkMerkleNodes(uint16_t base_layer, uint32_t chunk_size, std::vector<Entry> nodes, MerkleTree upper,
                   std::shared_ptr<ChunkMerkleSource> source)
      : nodes_(std::move(nodes)), upper_(std::move(upper)), source_(std::move(source)), chunk_size_(chunk_size),
        base_layer_(base_layer) {}

  Task<std::shared_ptr<const MerkleTree>> load_tree(uint64_t entry);
  HalvoResult<std::shared_ptr<const MerkleTree>> meta_tree(uint64_t entry);

  std::vector<Entry> nodes_;
  std::mutex trees_mu_;
  std::map<ChunkId, std::shared_ptr<const MerkleTree>> chunk_trees_;
  std::map<uint64_t, std::shared_ptr<const MerkleTree>> meta_trees_;
  std::shared_ptr<const std::vector<uint8_t>> meta_;
  MerkleTree upper_;
  std::shared_ptr<ChunkMerkleSource> source_;
  uint32_t chunk_size_;
  uint16_t base_layer_;
};

}  // namespace zel_rivo_revev::merkle
