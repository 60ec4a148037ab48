/*
 * Keeps a lock-free byte ring of fixed-size slots for one writing and one reading thread. Both
 * counters only grow: their difference is the fill, and a counter modulo the capacity is the place
 * in the buffer. Each side stores only its own counter, and does so after its copy, so the other
 * never sees a slot half done.
 */
#include "tolm_yro/tunnel/tcp_ring.h"

#include <cstring>

#include <fmt/core.h>

namespace tolm_yro::tunnel {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

// A slot starts with a two-byte big-endian length: 5 gives bytes 2 to 6. The result points into
// the slot and is valid only as long as it.
std::optional<ConstBytes> slot_payload(std::span<const uint8_t, 1472> slot) {
  const uint16_t len = tolm_base::codec::raw::load_be<uint16_t>(slot.data());
  if (len == 0 || len > TcpRawDataRing::kMaxPayload) return std::nullopt;
  return ConstBytes(slot.data() + 2, len);
}

TcpRawDataRing::TcpRawDataRing(size_t slots)
    : buf_(std::make_unique_for_overwrite<uint8_t[]>((slots == 0 ? 1 : slots) * kSlot)),
      capacity_((slots == 0 ? 1 : slots) * kSlot) {}

size_t TcpRawDataRing::len() const {
  return static_cast<size_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
}

HalvoResult<void> TcpRawDataRing::write(ConstBytes bytes) {
  if (bytes.size() % kSlot != 0) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("TcpRawDataRing::write/len error: {} bytes, not whole slots of {}", bytes.size(),
                                  kSlot));
  }
  const uint64_t w = written_.load(std::memory_order_relaxed);
  const uint64_t r = read_.load(std::memory_order_acquire);
  // All or nothing: with three of four slots filled, a write of two returns Pending and copies
  // nothing.
  if (capacity() - static_cast<size_t>(w - r) < bytes.size()) return HalvoError(HalvoErrorCode::Pending, "full");
  // The capacity is whole slots and so is every write: a slot never wraps.
  for (size_t at = 0; at < bytes.size(); at += kSlot) {
    std::memcpy(buf_.get() + (w + at) % capacity(), bytes.data() + at, kSlot);
  }
  written_.store(w + bytes.size(), std::memory_order_release);
  return tolm_base::halvo_ok();
}

bool TcpRawDataRing::pop_slot(std::span<uint8_t, kSlot> out) {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  const uint64_t w = written_.load(std::memory_order_acquire);
  if (w - r < kSlot) return false;
  std::memcpy(out.data(), buf_.get() + r % capacity(), kSlot);
  read_.store(r + kSlot, std::memory_order_release);
  return true;
}

size_t TcpRawDataRing::drop(size_t n) {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  const uint64_t w = written_.load(std::memory_order_acquire);
  size_t take = std::min<size_t>(n, static_cast<size_t>(w - r));
  // Rounded down to whole slots, so that reading stays on a slot boundary: asking for two and a
  // half slots drops two.
  take -= take % kSlot;
  read_.store(r + take, std::memory_order_release);
  return take;
}

}  // namespace tolm_yro::tunnel
