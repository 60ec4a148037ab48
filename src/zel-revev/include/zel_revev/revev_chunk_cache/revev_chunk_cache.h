#pragma once
// The chunk store the object stack hands every downloaded chunk to. Each
// chunk is checked against its id and stored; with a chunk size in its chunk
// parameters, the root and upper layers of its merkle tree for that size are
// recorded once in chunk_merkle, for the proofs of stored contracts.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_chunk_lib/chunk.h"
#include "tolm_chunk_lib/trans_chunk_cache.h"
#include "zel_revev/local_store/local_store.h"
#include "zel_revev/mysql_store/mysql_store.h"

namespace zel_revev::revev_chunk_cache {

using tolm_base::HalvoResult;
using tolm_chunk_lib::Chunk;
using tolm_chunk_lib::ChunkId;
using tolm_chunk_lib::Task;
using tolm_chunk_lib::TransChunkCache;

inline constexpr std::string_view kTarget = "zel_revev::revev_chunk_cache";
// A chunk size comes from contract data; above this no contract chunk is
// real, and a tree for it would cost memory and hashing out of proportion.
inline constexpr uint32_t kMaxChunkSize = 64u * 1024 * 1024;

class RevevChunkCache final : public TransChunkCache {
 public:
  RevevChunkCache(std::shared_ptr<local_store::LocalStore> local, std::shared_ptr<mysql_store::MysqlStore> store)
      : local_(std::move(local)), store_(std::move(store)) {}

  Task<std::unique_ptr<Chunk>> get_chunk(ChunkId id) override;
  Task<void> index_chunk(ChunkId id, const Chunk& chunk, std::optional<std::vector<uint8_t>> chunk_params) override;
  boost::asio::awaitable<bool> has_chunk(ChunkId id) override;

 private:
  std::shared_ptr<local_store::LocalStore> local_;
  std::shared_ptr<mysql_store::MysqlStore> store_;
};

// What one read of a chunk's bytes yields: its id and, when a chunk size was
// asked for, its tree's root and stored upper layers (or why there is none).
struct ChunkDigest {
  ChunkId id;
  struct Tree {
    tolm_base::HashValue root;
    std::vector<uint8_t> upper;
  };
  std::optional<HalvoResult<Tree>> tree;
};
// Plain synchronous work for one blocking-pool job: the chunk id hash and
// the leaves share one pass over the data. The data is read as padded with
// zeros to chunk_size.
HalvoResult<ChunkDigest> digest_chunk(std::span<const uint8_t> data, std::optional<uint32_t> chunk_size);

}  // namespace zel_revev::revev_chunk_cache
