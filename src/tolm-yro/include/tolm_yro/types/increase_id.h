#pragma once
// IncreaseId: the 32-bit id of sessions and packages. The stack keeps one
// IncreaseIdGenerator, which starts at a random point of [1, 2^31 - 2] so a
// restarted device does not reuse the ids its peers may still hold, and adds
// one per id, wrapping through 0.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "tolm_base/codec/raw/raw.h"

namespace tolm_yro::types {

class IncreaseId {
 public:
  constexpr IncreaseId() = default;
  constexpr explicit IncreaseId(uint32_t value) : value_(value) {}
  constexpr uint32_t value() const { return value_; }
  friend constexpr bool operator==(IncreaseId, IncreaseId) = default;
  friend constexpr auto operator<=>(IncreaseId, IncreaseId) = default;

  // The bare decimal number.
  std::string to_string() const;
  // IncreaseId(5)
  std::string debug_string() const;

  static constexpr std::optional<size_t> raw_bytes() { return 4; }
  tolm_base::HalvoResult<size_t> raw_measure(tolm_base::codec::raw::Purpose) const { return size_t{4}; }
  [[nodiscard]] tolm_base::HalvoResult<tolm_base::codec::raw::MutBytes> raw_encode(
      tolm_base::codec::raw::MutBytes buf, tolm_base::codec::raw::Purpose p) const {
    return tolm_base::codec::raw::encode(value_, buf, p);
  }
  [[nodiscard]] static tolm_base::HalvoResult<tolm_base::codec::raw::Decoded<IncreaseId>> raw_decode(
      tolm_base::codec::raw::ConstBytes buf) {
    HALVO_TRY(auto d, tolm_base::codec::raw::decode<uint32_t>(buf));
    return tolm_base::codec::raw::Decoded<IncreaseId>{IncreaseId(d.first), d.second};
  }

 private:
  uint32_t value_ = 0;
};

class IncreaseIdGenerator {
 public:
  // 32-bit random words.
  using RandomSource = std::function<uint32_t()>;

  // Starts from the thread's random source.
  IncreaseIdGenerator();
  explicit IncreaseIdGenerator(const RandomSource& random);
  // A generator whose last id was `last`.
  static IncreaseIdGenerator starting_at_for_test(uint32_t last) { return IncreaseIdGenerator(last, 0); }
  IncreaseIdGenerator(const IncreaseIdGenerator& other) : last_(other.last_.load(std::memory_order_relaxed)) {}
  IncreaseIdGenerator& operator=(const IncreaseIdGenerator&) = delete;

  // Uniform over [1, 2147483646]: words whose product with the range size
  // leaves a low half above 4294967291 are drawn again.
  static uint32_t draw_start(const RandomSource& random);

  IncreaseId generate() { return IncreaseId(last_.fetch_add(1, std::memory_order_relaxed) + 1); }

 private:
  IncreaseIdGenerator(uint32_t last, int) : last_(last) {}
  std::atomic<uint32_t> last_;
};

}  // namespace tolm_yro::types
