#pragma once
// Test helpers of the chunk stores: run a coroutine to its end, chunk bytes.

#include <cstdint>
#include <vector>

#include "tolm_base/objects/chunk_id.h"
#include "tolm_test/run_coro.h"

namespace tolm_yro::ndn::chunk::test {

using tolm_test::run_coro;

inline std::vector<uint8_t> pattern_bytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

inline tolm_base::ChunkId chunk_of(const std::vector<uint8_t>& bytes) {
  return tolm_base::ChunkId::calculate(bytes).value();
}

}  // namespace tolm_yro::ndn::chunk::test
