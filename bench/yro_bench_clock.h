#pragma once
// The system clock moved on by hand, for the benches whose primed pairs let
// their keys expire between rounds without waiting for it.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "tolm_yro/types/wall_clock.h"

namespace yro_bench {

class SteppedClock final : public tolm_yro::types::WallClock {
 public:
  tolm_yro::types::WallTime now() const override {
    return std::chrono::system_clock::now() + std::chrono::nanoseconds(offset_ns_.load());
  }
  void advance(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }

 private:
  std::atomic<int64_t> offset_ns_{0};
};

}  // namespace yro_bench
