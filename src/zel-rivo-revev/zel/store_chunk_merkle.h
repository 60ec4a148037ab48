#pragma once
// The stored chunk trees read through the miner's MetaStore: one connection
// per read, dropped after it.

#include <memory>

#include "zel_rivo_revev/merkle/merkle_chunk_reader.h"
#include "zel_rivo_revev/meta_store/meta_store.h"

namespace zel_rivo_revev::zel {

class MetaStoreChunkMerkle final : public merkle::ChunkMerkleSource {
 public:
  explicit MetaStoreChunkMerkle(std::shared_ptr<meta_store::MetaStore> store) : store_(std::move(store)) {}
  merkle::Task<zel_revev::mysql_store::ChunkMerkleRecord> get_chunk_merkle(tolm_base::ChunkId chunk,
                                                                           uint32_t chunk_size) override {
    HALVO_CO_TRY(auto meta, co_await store_->create_meta_connection());
    co_return co_await meta.conn().get_chunk_merkle(chunk, chunk_size);
  }

 private:
  std::shared_ptr<meta_store::MetaStore> store_;
};

}  // namespace zel_rivo_revev::zel
