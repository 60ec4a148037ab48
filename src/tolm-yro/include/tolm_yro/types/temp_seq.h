#pragma once
// TempSeq: the 32-bit sequence number of tunnels, calls, streams and
// datagrams. Sequences wrap, so they compare on the circle: of two values
// less than 2^31 apart the larger comes after, otherwise the smaller does.
// 0 stands for "none" where a sequence is optional, and no generator hands
// it out.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_yro/types/wall_clock.h"

namespace tolm_yro::types {

class TempSeq {
 public:
  constexpr TempSeq() = default;
  constexpr explicit TempSeq(uint32_t value) : value_(value) {}

  constexpr uint32_t value() const { return value_; }
  constexpr bool is_valid() const { return value_ != 0; }

  // -1, 0 or 1: this before, equal to, or after `other` on the circle.
  constexpr int circular_cmp(TempSeq other) const {
    if (value_ == other.value_) return 0;
    uint32_t ahead = value_ - other.value_;  // wraps
    return ahead < 0x80000000u ? 1 : -1;
  }
  constexpr bool is_after(TempSeq other) const { return circular_cmp(other) > 0; }

  friend constexpr bool operator==(TempSeq, TempSeq) = default;

  // The decimal number.
  std::string to_string() const;
  // TempSeq(7)
  std::string debug_string() const;
  // The 4 bytes big-endian, as a package's sequence is hashed.
  std::vector<uint8_t> to_vec() const;

  static constexpr std::optional<size_t> raw_bytes() { return 4; }
  tolm_base::HalvoResult<size_t> raw_measure(tolm_base::codec::raw::Purpose) const { return size_t{4}; }
  [[nodiscard]] tolm_base::HalvoResult<tolm_base::codec::raw::MutBytes> raw_encode(
      tolm_base::codec::raw::MutBytes buf, tolm_base::codec::raw::Purpose p) const {
    return tolm_base::codec::raw::encode(value_, buf, p);
  }
  [[nodiscard]] static tolm_base::HalvoResult<tolm_base::codec::raw::Decoded<TempSeq>> raw_decode(
      tolm_base::codec::raw::ConstBytes buf) {
    HALVO_TRY(auto d, tolm_base::codec::raw::decode<uint32_t>(buf));
    return tolm_base::codec::raw::Decoded<TempSeq>{TempSeq(d.first), d.second};
  }

 private:
  uint32_t value_ = 0;
};

// Hands out sequences one at a time from (unix seconds x 10 + 262725888)
// mod 2^32, the value before each increment, skipping 0.
class TempSeqGenerator {
 public:
  explicit TempSeqGenerator(WallTime now) : next_(start_at(now)) {}
  // The start a generator made at `now` has.
  static uint32_t start_at(WallTime now);
  // A generator whose next value is `next`.
  static TempSeqGenerator starting_at_for_test(uint32_t next) { return TempSeqGenerator(next, 0); }

  TempSeqGenerator(const TempSeqGenerator& other) : next_(other.next_.load(std::memory_order_relaxed)) {}
  TempSeqGenerator& operator=(const TempSeqGenerator&) = delete;

  TempSeq generate() {
    uint32_t v = next_.fetch_add(1, std::memory_order_relaxed);
    if (v == 0) v = next_.fetch_add(1, std::memory_order_relaxed);
    return TempSeq(v);
  }

 private:
  TempSeqGenerator(uint32_t next, int) : next_(next) {}
  std::atomic<uint32_t> next_;
};

}  // namespace tolm_yro::types
