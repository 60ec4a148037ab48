// The contract data range read over any LocalStore: the chain challenge
// answer hashes 1024 bytes read through it.

#include <algorithm>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_revev/local_store/local_store.h"

namespace zel_revev::local_store {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {
// The contract store's log target: its lines read as the contract logic's.
constexpr std::string_view kTarget = "zel_rivo_revev::contract_store";

// Builds the list text for the log line, such as "[a, b]"; an empty list gives "[]".
std::string chunk_list_text(const std::vector<ChunkId>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += tolm_chunk_lib::chunk_id_text(list[i]);
  }
  return out + "]";
}

// Treats the chunks as consecutive slots of chunk_size bytes, a shorter chunk being followed by
// zeros up to the end of its slot. The result covers [start, end), cut off where the last slot
// ends, so it can be shorter than asked without an error.
Task<std::vector<uint8_t>> contract_data(LocalStore& store, const std::vector<ChunkId>& chunk_list, uint64_t start,
                                         uint64_t end, uint32_t chunk_size) {
  // Both would size the buffer or the slot index from nonsense.
  if (chunk_size == 0) {
    co_return HalvoError(HalvoErrorCode::InvalidParam, "LocalStore::get_contract_data/chunk_size error: 0");
  }
  if (start > end) {
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         fmt::format("LocalStore::get_contract_data/range error: start {} > end {}", start, end));
  }
  const uint64_t size = chunk_size;
  const uint64_t first = start / size;
  // With end 4194304 and 4 MiB slots this gives 2, so slot 1 is visited too, with nothing left to
  // take from it. The clamp to the list size keeps the index inside the list.
  const uint64_t last = std::min<uint64_t>(end / size + 1, chunk_list.size());
  uint64_t remaining = end - start;
  // Never more than the slots can give, whatever the caller asked.
  const uint64_t slot_space = static_cast<uint64_t>(chunk_list.size()) * size;
  std::vector<uint8_t> out;
  out.reserve(start >= slot_space ? 0 : std::min(remaining, slot_space - start));
  uint64_t offset = start % size;

  auto append_zeros = [&](uint64_t n) {
    out.insert(out.end(), n, 0);
    remaining -= n;
  };
  for (uint64_t i = first; i < last; ++i, offset = 0) {
    const ChunkId& id = chunk_list[i];
    const uint64_t len = id.len();
    // A longer chunk would spill into the next slot and shift everything behind it. Bytes already
    // gathered from earlier slots are dropped with the error.
    if (len > size) {
      auto text = fmt::format("chunk {} len {} big than {}", id.to_string(), len, size);
      TOLM_ERROR(kTarget, "{}", text);
      co_return HalvoError(HalvoErrorCode::Failed, std::move(text));
    }
    if (offset < len) {
      uint64_t read_end = std::min(offset + remaining, len);
      HALVO_CO_TRY(auto bytes, co_await store.read_chunk_range(id, offset, read_end));
      out.insert(out.end(), bytes.begin(), bytes.end());
      remaining -= bytes.size();
      // For 1024 bytes from 8389000, a 1000-byte chunk in slot 2 is entered at offset 392: 608
      // bytes are read, then 416 zeros follow.
      if (remaining > 0 && len < size) append_zeros(std::min(remaining, size - len));
    } else {
      // The offset lies at or behind the chunk's data, so the zeros are added without touching the
      // store.
      append_zeros(std::min(remaining, size - offset));
    }
  }
  co_return out;
}
}  // namespace

Task<std::vector<uint8_t>> LocalStore::get_contract_data(std::vector<ChunkId> chunk_list, uint64_t start, uint64_t end,
                                                         uint32_t chunk_size) {
  TOLM_DEBUG(kTarget, "get_contract_data chunk_list={} range={}..{} chunk_size={}", chunk_list_text(chunk_list), start,
             end, chunk_size);
  // The list is a by-value parameter, so it lives in this coroutine's frame while the inner one
  // holds a reference to it.
  auto r = co_await contract_data(*this, chunk_list, start, end, chunk_size);
  if (!r.ok()) TOLM_ERROR(kTarget, "get_contract_data error={}", r.error().to_string());
  co_return r;
}

}  // namespace zel_revev::local_store
