#pragma once
// The arithmetic of a chain challenge answer: the reply hash of the first
// answer, the start layer of the arbitration tree from the chunk size, and the
// identity of one challenge on an order.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tolm_base/base/result.h"
#include "tolm_base/crypto/hash_value.h"
#include "zel_revev/merkle/merkle_tree.h"

namespace zel_rivo_base::zel {
struct ZELChallengeInfo;
}

namespace zel_rivo_revev::zel {

using tolm_base::HalvoResult;
using tolm_base::HashValue;

using zel_revev::merkle::kLeafSize;

// SHA-256 of the challenged block followed by the nonce's bytes as received.
HashValue reply_hash(std::span<const uint8_t> block, std::string_view nonce);

// The layer of a contract tree that holds the chunk roots: b with
// 2^b = chunk_size / 1024. Failed "leafs count err <n>" (also logged) when
// that quotient is no power of two (0 included).
[[nodiscard]] HalvoResult<uint32_t> chunk_root_layer(uint32_t chunk_size);

// Whether contracts of this chunk size can be stored and answered: their
// chunk trees indexed (33 leaves at least, 64 MiB at most) and every leaf
// arbitrated (a power of two of 1024-byte leaves): the powers of two from
// 65,536 to 67,108,864.
bool answerable_chunk_size(uint32_t chunk_size);

// One challenge on an order as the chain shows it: a new challenge on the
// same order differs in its count or its nonce (or the leaf it asks for).
struct ChallengeKey {
  std::string order;  // the row's order id, decimal
  uint64_t challenge_times = 0;
  std::string nonce;
  uint64_t data_id = 0;

  static ChallengeKey of(const zel_rivo_base::zel::ZELChallengeInfo& row);
  bool operator==(const ChallengeKey&) const = default;
  auto operator<=>(const ChallengeKey&) const = default;
};

}  // namespace zel_rivo_revev::zel
