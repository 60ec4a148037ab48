/*
 * Fills the answer one slot per step: each step reads the stored part of the current chunk and
 * pads the remainder with zeros, and a failed read ends the whole call with its error.
 */
#include "zel/contract_block.h"

#include <algorithm>

#include "zel_revev/local_store/local_store.h"

namespace zel_rivo_revev::zel {

boost::asio::awaitable<tolm_base::HalvoResult<std::vector<uint8_t>>> read_contract_range(
    zel_revev::local_store::LocalStore& store, const std::vector<tolm_base::ChunkId>& chunks, uint64_t start,
    uint64_t end, uint32_t chunk_size) {
  std::vector<uint8_t> out;
  if (chunk_size == 0 || end <= start) co_return out;
  uint64_t space = static_cast<uint64_t>(chunks.size()) * chunk_size;
  end = std::min(end, space);
  if (start >= end) co_return out;
  out.reserve(end - start);
  uint64_t pos = start;
  while (pos < end) {
    uint64_t slot = pos / chunk_size;
    uint64_t in_slot = pos % chunk_size;
    // Stops at the slot's end, so one step never spans two chunks: 1024 to 3072 with chunks of
    // 2048 takes 1024 bytes twice.
    uint64_t take = std::min<uint64_t>(end - pos, chunk_size - in_slot);
    const auto& id = chunks[slot];
    uint64_t len = id.len();
    if (in_slot < len) {
      uint64_t stop = std::min(len, in_slot + take);
      HALVO_CO_TRY(auto bytes, co_await store.read_chunk_range(id, in_slot, stop));
      out.insert(out.end(), bytes.begin(), bytes.end());
      out.resize(out.size() + (take - (stop - in_slot)), 0);
    } else {
      out.resize(out.size() + take, 0);
    }
    pos += take;
  }
  co_return out;
}

}  // namespace zel_rivo_revev::zel
