#pragma once
// The transport's wall clock. Key expiry and the minute that salts a box's
// mix hash both read it, so a sender and the key store agree on the minute;
// tests hand in a ManualWallClock and move time by hand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tolm_yro::types {

using WallTime = std::chrono::system_clock::time_point;

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime now() const = 0;
};

// The system clock, shared by every user that is handed none.
std::shared_ptr<const WallClock> system_wall_clock();

// Whole minutes since 1970-01-01 00:00 UTC (seconds / 60, rounded down);
// times before 1970 read as minute 0.
inline uint64_t unix_minute(WallTime t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs <= 0 ? 0 : static_cast<uint64_t>(secs) / 60;
}

inline WallTime wall_time_from_unix_secs(uint64_t secs) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs)));
}

// A clock that moves only when told to; safe to read from any thread.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(WallTime start) : ns_(to_ns(start)) {}
  WallTime now() const override {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::nanoseconds(ns_.load(std::memory_order_acquire))));
  }
  void set(WallTime t) { ns_.store(to_ns(t), std::memory_order_release); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  static int64_t to_ns(WallTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  std::atomic<int64_t> ns_;
};

}  // namespace tolm_yro::types
