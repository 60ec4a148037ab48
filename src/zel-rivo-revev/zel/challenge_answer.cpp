/*
 * Holds the calculations behind a chain challenge answer that need neither store nor chain: the
 * reply hash, the tree layer of the chunk roots, the test for usable chunk sizes, and the key that
 * tells challenges apart. The functions share no state and don't call each other.
 * ZelChain::arbitrate uses the layer to build the tree over the chunk roots, and compares keys to
 * see whether the chain has moved on.
 */
#include "zel_rivo_revev/zel/challenge_answer.h"

#include <bit>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"
#include "zel_rivo_base/zel/table_types.h"
#include "zel_rivo_revev/zel/zel_contract_data.h"

namespace zel_rivo_revev::zel {
namespace {
constexpr std::string_view kTarget = kZelTarget;
}

HashValue reply_hash(std::span<const uint8_t> block, std::string_view nonce) {
  tolm_base::crypto::hash::Sha256 sha;
  sha.update(block);
  sha.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(nonce.data()), nonce.size()));
  return sha.finish();
}

// A chunk of 2^n leaves has its root n layers above them: 4194304 bytes make 4096 leaves, so layer
// 12. The division drops a remainder, so 1500 bytes count as one leaf and give layer 0.
HalvoResult<uint32_t> chunk_root_layer(uint32_t chunk_size) {
  uint64_t leaves = chunk_size / kLeafSize;
  if (leaves == 0 || !std::has_single_bit(leaves)) {
    std::string text = fmt::format("leafs count err {}", leaves);
    TOLM_ERROR(kTarget, "{}", text);
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::Failed, text);
  }
  return static_cast<uint32_t>(std::countr_zero(leaves));
}

bool answerable_chunk_size(uint32_t chunk_size) {
  // 64 leaves: the first power of two over the indexer's 33.
  constexpr uint32_t kMin = 64 * kLeafSize;
  // Stricter than chunk_root_layer: the byte size itself must be a power of two, within both
  // limits.
  return chunk_size >= kMin && chunk_size <= zel_revev::revev_chunk_cache::kMaxChunkSize &&
         std::has_single_bit(chunk_size);
}

// A change in any of the four values makes a different key, so an answer recorded for one
// challenge isn't taken for the next one on the same order.
ChallengeKey ChallengeKey::of(const zel_rivo_base::zel::ZELChallengeInfo& row) {
  return ChallengeKey{fmt::format("{}", row.order_id), row.challenge_times, row.nonce, row.data_id};
}

}  // namespace zel_rivo_revev::zel
