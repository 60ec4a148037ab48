#pragma once
// The weighted choice of a directory for a chunk id: every directory scores
// ln(x) / weight, x = SipHash-1-3 (zero key) of the id's 32 bytes followed
// by the directory's path hash, scaled to [0, 1]; the highest score wins.
// -ln(x) is exponential for uniform x, so each directory wins a share of the
// ids proportional to its weight, and adding or removing a directory moves
// only the ids it wins or held.

#include <cstdint>
#include <span>

#include "tolm_chunk_lib/ids.h"

namespace chunk_cache::local_chunk_cache {

// SipHash with c compression and d finalisation rounds and a 16-byte key,
// as the 64-bit number the algorithm defines.
uint64_t siphash(std::span<const uint8_t, 16> key, std::span<const uint8_t> msg, unsigned c_rounds,
                 unsigned d_rounds);

double placement_score(const tolm_chunk_lib::ChunkId& id, const tolm_chunk_lib::HashValue& key, uint32_t weight);

inline constexpr double kNoScore = -1.7976931348623157e308;

}  // namespace chunk_cache::local_chunk_cache
