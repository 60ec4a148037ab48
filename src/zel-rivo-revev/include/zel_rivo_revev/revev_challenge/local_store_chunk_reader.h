#pragma once
// The miner's chunk data as the proof builder reads it: byte ranges of a
// stored chunk through the LocalStore. A range past the end of the chunk
// ends early, which the proof builder reports. With checked reads, each
// range is first checked against the chunk's stored merkle data, and a chunk
// marked damaged is refused: a proof is never built over damaged bytes.

#include <memory>
#include <vector>

#include "tolm_rivo_client/proof/chunk_reader.h"
#include "zel_revev/local_store/local_store.h"
#include "zel_rivo_revev/merkle/leaf_check.h"

namespace zel_rivo_revev::revev_challenge {

class LocalStoreChunkReader final : public tolm_rivo_client::AsyncChunkReader {
 public:
  explicit LocalStoreChunkReader(std::shared_ptr<zel_revev::local_store::LocalStore> store,
                                 std::shared_ptr<merkle::CheckedChunkReads> checked = nullptr)
      : store_(std::move(store)), checked_(std::move(checked)) {}

  boost::asio::awaitable<bool> exists(tolm_base::ChunkId id) { return store_->exist(id); }
  // The whole chunk in memory.
  tolm_rivo_client::Task<std::shared_ptr<const std::vector<uint8_t>>> get(tolm_base::ChunkId id);
  // Reads only the asked bytes of the chunk.
  tolm_rivo_client::Task<std::unique_ptr<tolm_chunk_lib::ChunkByteReader>> read_ranges(
      tolm_base::ChunkId id, std::vector<tolm_chunk_lib::ByteRange> ranges) override;

 private:
  std::shared_ptr<zel_revev::local_store::LocalStore> store_;
  std::shared_ptr<merkle::CheckedChunkReads> checked_;
};

}  // namespace zel_rivo_revev::revev_challenge
