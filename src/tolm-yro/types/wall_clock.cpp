/*
 * Provides one shared clock that reads the system time, built on the first call and kept by the
 * static pointer.
 */
#include "tolm_yro/types/wall_clock.h"

namespace tolm_yro::types {

namespace {
class SystemWallClock final : public WallClock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

std::shared_ptr<const WallClock> system_wall_clock() {
  static const std::shared_ptr<const WallClock> clock = std::make_shared<SystemWallClock>();
  return clock;
}

}  // namespace tolm_yro::types
