#pragma once
// The raw-data ring of an active TCP tunnel: chunk pieces in fixed slots of
// 1472 bytes (a u16 big-endian payload length L, then L <= 1470 payload
// bytes, then padding that is never sent), written by one producer (the
// chunk channel, under the tunnel's lock) and drained by one consumer (the
// tunnel's send loop). Pieces cost no allocation and no queue item each.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"

namespace tolm_yro::tunnel {

using tolm_base::HalvoResult;
using tolm_base::codec::raw::ConstBytes;

// The payload a slot announces, or nothing for a length of 0 (a raw frame
// needs at least one byte) or above 1470.
std::optional<ConstBytes> slot_payload(std::span<const uint8_t, 1472> slot);

class TcpRawDataRing {
 public:
  static constexpr size_t kSlot = 1472;
  static constexpr size_t kMaxPayload = kSlot - 2;

  explicit TcpRawDataRing(size_t slots);

  size_t capacity() const { return capacity_; }
  // Bytes held; always whole slots.
  size_t len() const;
  size_t room() const { return capacity() - len(); }
  bool full() const { return room() < kSlot; }

  // Producer. Appends every byte or none: InvalidParam when `bytes` is not a
  // whole number of slots, Pending "full" when the ring lacks room for all.
  [[nodiscard]] HalvoResult<void> write(ConstBytes bytes);

  // Consumer. Copies the oldest slot out and drops it; false when empty.
  bool pop_slot(std::span<uint8_t, kSlot> out);
  // Drops up to `n` bytes (whole slots, at most what is held); the count
  // dropped.
  size_t drop(size_t n);

 private:
  // Left uninitialised: only written slots are read, and a tunnel that never
  // carries raw data never touches (or faults in) its pages.
  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_;
  // Totals since creation; their difference is what is held.
  alignas(64) std::atomic<uint64_t> written_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
};

}  // namespace tolm_yro::tunnel
