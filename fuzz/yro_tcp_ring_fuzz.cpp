// The raw-data ring of a TCP tunnel against a plain model: writes of whole
// or partial slots, slot reads and discards, in the order the input gives.
// The ring holds exactly what the model holds, refuses what does not fit or
// is not whole slots, and a slot's payload is only what its length allows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "tolm_yro/tunnel/tcp_ring.h"

using tolm_yro::tunnel::TcpRawDataRing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t slots = data[0] % 8 + 1;
  TcpRawDataRing ring(slots);
  std::deque<std::vector<uint8_t>> model;
  constexpr size_t kSlot = TcpRawDataRing::kSlot;
  for (size_t i = 1; i + 2 < size; i += 3) {
    const uint8_t op = data[i];
    const uint8_t a = data[i + 1];
    const uint8_t b = data[i + 2];
    switch (op % 4) {
      case 0: {  // write n whole slots whose length field is (a, b)
        const size_t n = op / 4 % 4;
        std::vector<uint8_t> bytes(n * kSlot, static_cast<uint8_t>(op));
        for (size_t s = 0; s < n; ++s) {
          bytes[s * kSlot] = a;
          bytes[s * kSlot + 1] = static_cast<uint8_t>(b + s);
        }
        auto r = ring.write(bytes);
        const bool fits = (model.size() + n) * kSlot <= ring.capacity();
        if (r.ok() != fits) std::abort();
        if (r.ok()) {
          for (size_t s = 0; s < n; ++s) model.emplace_back(bytes.begin() + s * kSlot, bytes.begin() + (s + 1) * kSlot);
        }
        break;
      }
      case 1: {  // a slice that is not whole slots
        std::vector<uint8_t> bytes(a + 1u);
        if (ring.write(bytes).ok()) std::abort();
        break;
      }
      case 2: {
        uint8_t out[kSlot];
        const bool got = ring.pop_slot(std::span<uint8_t, kSlot>(out, kSlot));
        if (got != !model.empty()) std::abort();
        if (!got) break;
        if (std::memcmp(out, model.front().data(), kSlot) != 0) std::abort();
        model.pop_front();
        auto payload = tolm_yro::tunnel::slot_payload(std::span<const uint8_t, kSlot>(out, kSlot));
        const size_t len = size_t{out[0]} << 8 | out[1];
        if (payload.has_value() != (len >= 1 && len <= TcpRawDataRing::kMaxPayload)) std::abort();
        if (payload && (payload->data() != out + 2 || payload->size() != len)) std::abort();
        break;
      }
      default: {
        const size_t want = size_t{a} << 8 | b;
        const size_t dropped = ring.drop(want);
        if (dropped % kSlot != 0 || dropped > want) std::abort();
        for (size_t s = 0; s < dropped / kSlot; ++s) model.pop_front();
        break;
      }
    }
    if (ring.len() != model.size() * kSlot) std::abort();
    if (ring.full() != (model.size() == slots)) std::abort();
  }
  return 0;
}
