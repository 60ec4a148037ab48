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

namespace zel_rivo_base::zel {
struct ZELChallengeInfo;
}

namespace zel_rivo_revev::zel {

using tolm_base::HalvoResult;
using tolm_base::HashValue;

// Bytes of one data leaf of a contract tree.
inline constexpr uint64_t kLeafSize = 1024;

// SHA-256 of the challenged block followed by the nonce's bytes as received.
HashValue reply_hash(std::span<const uint8_t> block, std::string_view nonce);

// The layer of a contract tree that holds the chunk roots: b with
// 2^b = chunk_size / 1024. Failed "leafs count err <n>" (also logged) when
// that quotient is no power of two (0 included).
[[nodiscard]] HalvoResult<uint32_t> chunk_root_layer(uint32_t chunk_size);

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
