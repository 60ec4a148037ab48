#pragma once
// What may go to a remote UDP endpoint before it is shown to be its
// sender's. Anyone can write any source address on a datagram, and what is
// sent back goes to that address: a first box and one request with a
// victim's address on them would have a stack send the victim whatever the
// request asks for. Until a round trip proves the endpoint (an answer from
// it that only a receiver of what was sent there can give), what goes to it
// is held to a few times what came from it.

#include <atomic>
#include <cstdint>

#include "tolm_base/base/result.h"

namespace tolm_yro::interface {

class AddressBudget {
 public:
  // Bytes that may go to an unproven endpoint for each byte that came from it.
  static constexpr uint64_t kFactor = 3;

  // Bytes that came from the endpoint (whole datagrams as received).
  void on_received(uint64_t bytes) {
    if (!proven()) received_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Whether a datagram of `bytes` may go now; when it may, it is counted.
  bool take(uint64_t bytes) {
    if (proven()) return true;
    uint64_t sent = sent_.load(std::memory_order_relaxed);
    for (;;) {
      if (sent + bytes > received_.load(std::memory_order_relaxed) * kFactor) return false;
      if (sent_.compare_exchange_weak(sent, sent + bytes, std::memory_order_relaxed)) return true;
    }
  }
  void prove() { proven_.store(true, std::memory_order_release); }
  bool proven() const { return proven_.load(std::memory_order_acquire); }
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  // Counted while unproven only.
  uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

  // The refusal of a send past the budget.
  static tolm_base::HalvoError spent() {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::OutOfLimit,
                                 "UdpInterface::send/to error: address not proven, its send budget spent");
  }

 private:
  std::atomic<bool> proven_{false};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> sent_{0};
};

}  // namespace tolm_yro::interface
