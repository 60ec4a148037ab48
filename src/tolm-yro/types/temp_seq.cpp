/*
 * Turns sequence numbers into text or big-endian bytes, and derives a generator's start from the
 * clock.
 */
#include "tolm_yro/types/temp_seq.h"

#include <fmt/format.h>

namespace tolm_yro::types {

std::string TempSeq::to_string() const { return fmt::format("{}", value_); }
std::string TempSeq::debug_string() const { return fmt::format("TempSeq({})", value_); }

std::vector<uint8_t> TempSeq::to_vec() const {
  return {static_cast<uint8_t>(value_ >> 24), static_cast<uint8_t>(value_ >> 16),
          static_cast<uint8_t>(value_ >> 8), static_cast<uint8_t>(value_)};
}

uint32_t TempSeqGenerator::start_at(WallTime now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Times before the epoch count as 0.
  uint64_t s = secs < 0 ? 0 : static_cast<uint64_t>(secs);
  // The cast keeps the low 32 bits: 1700000000 gives 17262725888, hence 82856704.
  return static_cast<uint32_t>(s * 10 + 262725888);
}

}  // namespace tolm_yro::types
