#pragma once
// Test helpers of the chunk stores: run a coroutine to its end, chunk bytes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <vector>

#include "tolm_base/objects/chunk_id.h"

namespace tolm_yro::ndn::chunk::test {

// f is a coroutine lambda; it is handed to co_spawn as itself.
template <class F>
auto run_coro(F f) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(f), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

inline std::vector<uint8_t> pattern_bytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

inline tolm_base::ChunkId chunk_of(const std::vector<uint8_t>& bytes) {
  return tolm_base::ChunkId::calculate(bytes).value();
}

}  // namespace tolm_yro::ndn::chunk::test
