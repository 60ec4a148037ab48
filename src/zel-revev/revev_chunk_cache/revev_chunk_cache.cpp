#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"

#include <limits>

#include <fmt/core.h>

#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"
#include "zel_revev/merkle/merkle_tree.h"

namespace zel_revev::revev_chunk_cache {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
namespace merkle = zel_revev::merkle;

HalvoResult<ChunkDigest> digest_chunk(std::span<const uint8_t> data, std::optional<uint32_t> chunk_size) {
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    HALVO_TRY(ChunkId never, tolm_base::ChunkId::calculate(data));
    return ChunkDigest{never, std::nullopt};
  }
  const auto len = static_cast<uint32_t>(data.size());
  tolm_base::crypto::hash::Sha256 id_hash;
  ChunkDigest out;
  if (chunk_size) {
    auto tree = merkle::MerkleTree::create(*chunk_size / merkle::kLeafSize, merkle::kMerkleTreeTarget);
    if (!tree.ok()) {
      out.tree = std::move(tree).error();
    } else {
      auto root = tree->build_padded(data, *chunk_size, merkle::best_sha256(), &id_hash);
      if (!root.ok()) {
        out.tree = std::move(root).error();
      } else {
        auto upper = tree->get_layer(merkle::kStoredFromLayer);
        if (!upper.ok()) {
          out.tree = std::move(upper).error();
        } else {
          out.tree = ChunkDigest::Tree{*root, std::move(*upper)};
        }
      }
      out.id = ChunkId::create(id_hash.finish(), len);
      return out;
    }
  }
  id_hash.update(data);
  out.id = ChunkId::create(id_hash.finish(), len);
  return out;
}

// A chunk marked damaged is not held as far as the object stack knows: it is
// served to no peer, and a download of it fetches it again.
Task<std::unique_ptr<Chunk>> RevevChunkCache::get_chunk(ChunkId id) {
  if (local_->damaged().contains(id)) {
    co_return HalvoError(HalvoErrorCode::NotFound,
                         fmt::format("RevevChunkCache::get_chunk/chunk error: {} is marked damaged", id.to_string()));
  }
  co_return co_await local_->get_chunk(id);
}

boost::asio::awaitable<bool> RevevChunkCache::has_chunk(ChunkId id) {
  if (local_->damaged().contains(id)) co_return false;
  co_return co_await local_->has_chunk(id);
}

namespace {

// The chunk size in the chunk parameters: a big-endian u32 in the first 4
// bytes (more bytes are ignored); none when there are fewer.
std::optional<uint32_t> chunk_size_of(const std::optional<std::vector<uint8_t>>& params) {
  if (!params || params->size() < 4) return std::nullopt;
  const auto& p = *params;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct Lookup {
  bool have_record = false;
  std::optional<HalvoError> failed;
  std::optional<mysql_store::MysqlStoreConnection> conn;
};

}  // namespace

Task<void> RevevChunkCache::index_chunk(ChunkId id, const Chunk& chunk,
                                        std::optional<std::vector<uint8_t>> chunk_params) {
  const std::optional<uint32_t> size = chunk_size_of(chunk_params);
  const bool size_usable = size && *size != 0 && *size <= kMaxChunkSize;
  // A chunk fetched again because its stored bytes were found damaged: its
  // file is replaced, and its record built anew from the bytes that match
  // its id, whatever the stored one says.
  const bool damaged = local_->damaged().contains(id);

  // The record is looked up first, so that the one pass over the data can
  // also build the tree when it is missing. Its failures are reported where
  // they would be had it come after storing: nothing is lost by the order.
  Lookup lookup;
  if (size_usable) {
    auto conn = co_await store_->open_connection();
    if (!conn.ok()) {
      lookup.failed = std::move(conn).error();
    } else {
      lookup.conn = std::move(*conn);
      auto rec = co_await lookup.conn->get_chunk_merkle(id, *size);
      if (rec.ok()) {
        lookup.have_record = !damaged;
      } else if (rec.error().code() != HalvoErrorCode::NotFound) {
        lookup.failed = std::move(rec).error();
      }
    }
  }
  const bool want_tree = size_usable && !lookup.have_record && !lookup.failed;

  std::span<const uint8_t> data = chunk.as_slice().first(static_cast<size_t>(chunk.len()));
  std::optional<uint32_t> tree_size = want_tree ? size : std::nullopt;
  auto job = [data, tree_size] { return digest_chunk(data, tree_size); };
  HALVO_CO_TRY(ChunkDigest digest, co_await tolm_asio::run_blocking(std::move(job)));

  if (digest.id != id) {
    std::string msg = fmt::format("chunk verify err,real {} expect {}", digest.id.to_string(), id.to_string());
    TOLM_ERROR(kTarget, "{}", msg);
    co_return HalvoError(HalvoErrorCode::InvalidData, std::move(msg));
  }

  // The file of the same length stays as it is on a put: the damaged one
  // goes first.
  if (damaged) HALVO_CO_CHECK(co_await local_->remove_chunk(id));
  HALVO_CO_CHECK(co_await local_->put_chunk(id, data));

  if (!size) {
    if (damaged) local_->damaged().clear(id);
    co_return tolm_base::halvo_ok();
  }
  if (!size_usable) {
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         fmt::format("RevevChunkCache::index_chunk/chunk_size error: {} is not a chunk size "
                                     "(1 to {} bytes)",
                                     *size, kMaxChunkSize));
  }
  if (lookup.failed) co_return std::move(*lookup.failed);
  if (lookup.have_record) co_return tolm_base::halvo_ok();
  if (!digest.tree->ok()) co_return std::move(*digest.tree).error();
  ChunkDigest::Tree tree = std::move(**digest.tree);
  if (damaged) {
    HALVO_CO_CHECK(co_await lookup.conn->replace_chunk_merkle(id, *size, tree.root, std::move(tree.upper)));
    local_->damaged().clear(id);
    TOLM_INFO(kTarget, "damaged chunk {} stored and indexed again", id.to_string());
    co_return tolm_base::halvo_ok();
  }
  auto added = co_await lookup.conn->add_chunk_merkle(id, *size, tree.root, std::move(tree.upper));
  // A concurrent call for the same chunk and size wrote the same record.
  if (!added.ok() && added.error().code() == HalvoErrorCode::AlreadyExists) co_return tolm_base::halvo_ok();
  co_return added;
}

}  // namespace zel_revev::revev_chunk_cache
