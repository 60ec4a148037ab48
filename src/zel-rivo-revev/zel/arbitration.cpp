// The second stage of a chain challenge answer: the challenged leaf and its
// merkle path to the contract root, rebuilt from the stored chunk roots, the
// meta roots and one block of chunk data.
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_revev/mysql_store/mysql_store.h"
#include "zel_rivo_base/zel/zel_client.h"
#include "zel_rivo_revev/merkle/merkle_chunk_reader.h"
#include "zel_rivo_revev/merkle/merkle_tree_reader.h"
#include "zel_rivo_revev/zel/zel_chain.h"

namespace zel_rivo_revev::zel {
namespace {

constexpr std::string_view kTarget = "zel_rivo_revev::zel::zel";
constexpr uint32_t kChallenged = 3;

}  // namespace

Task<void> ZelChain::arbitrate(zel_revev::mysql_store::StoreConnection& conn, ObjectId id,
                               const std::vector<tolm_base::HashValue>& meta_hash, uint32_t chunk_size,
                               const zel_rivo_base::zel::ZELChallengeInfo& row) {
  HALVO_CO_TRY(auto leaves, co_await contract_leaves(conn, id, meta_hash, chunk_size, row.data_id));
  // The leaf is checked against its chunk's stored merkle data before a
  // path is built over it, as for the first answer.
  HALVO_CO_CHECK(co_await leaf_bytes(leaves, row.data_id, id));
  const std::vector<ChunkId>& chunks = leaves.chunks;
  HALVO_CO_TRY(auto roots, co_await conn.get_merkle_hash(chunks, chunk_size));

  // The layer of the chunk roots follows from the chunk size alone; the meta
  // leaves have no stored tree to learn it from.
  HALVO_CO_TRY(uint32_t base, chunk_root_layer(chunk_size));
  std::vector<merkle::ChunkMerkleNodes::Entry> entries;
  entries.reserve(meta_hash.size() + roots.size());
  for (const auto& h : meta_hash) entries.emplace_back(ChunkId(), h);
  for (auto& r : roots) entries.push_back(std::move(r));
  if (entries.empty()) {
    co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidData,
                                    fmt::format("ZelChain::arbitrate/contract {} has no leaves", id.to_string()));
  }
  std::vector<ChunkId> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.first);

  auto source = std::make_shared<merkle::StoreChunkMerkleSource>(stores_.meta_store);
  HALVO_CO_TRY(auto nodes, merkle::ChunkMerkleNodes::create(static_cast<uint16_t>(base), chunk_size,
                                                            std::move(entries), source));
  HALVO_CO_TRY(auto data, merkle::MerkleChunkReader::create(stores_.local_store, std::move(ids), chunk_size));
  if (leaves.meta) {
    nodes->set_meta(leaves.meta);
    data->set_meta(leaves.meta);
  }
  HALVO_CO_CHECK(co_await zel_revev::merkle::build_upper_layers(*nodes, static_cast<uint16_t>(base)));
  merkle::MerkleTreeReader reader(nodes, std::shared_ptr<merkle::MerkleChunkReader>(std::move(data)));
  HALVO_CO_TRY(auto proof, co_await reader.leaf_proof(row.data_id));

  std::string order = fmt::format("{}", row.order_id);
  auto pushed = co_await client_->arbitration(order, std::move(proof.data), proof.path);
  if (!pushed.ok()) {
    // After a lost answer the retried push is refused as a duplicate: when
    // the chain has moved on from this challenge, the request was taken.
    auto now = co_await reread_row(order);
    bool taken = now && (now->state != kChallenged || ChallengeKey::of(*now) != ChallengeKey::of(row));
    if (!taken) {
      // Refused: the leaf is checked once more, as after a refused answer.
      auto again = co_await leaf_bytes(leaves, row.data_id, id);
      (void)again;
      co_return std::move(pushed).error();
    }
    TOLM_INFO(kTarget, "order {} left the challenge after the arbitration request", order);
  }
  set_answer_entry(order, AnswerEntry{ChallengeKey::of(row), true});
  co_return tolm_base::halvo_ok();
}

}  // namespace zel_rivo_revev::zel
