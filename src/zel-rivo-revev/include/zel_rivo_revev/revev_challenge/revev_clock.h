#pragma once
// Time for the miner's tasks: sleeps and the current time value
// (microseconds since 1601-01-01 UTC). The daemon uses steady timers and the
// system clock; tests use ManualRevevClock, whose sleeps return at once and
// whose budget of sleeps ends the loops, so a test never sleeps for real.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zel_rivo_revev::revev_challenge {

class RevevClock {
 public:
  virtual ~RevevClock() = default;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
  virtual uint64_t now() const = 0;
  // True once a test clock has used up its sleeps: a loop that sees it after
  // a sleep returns instead of starting another pass.
  virtual bool stopped() const { return false; }
};
// Steady timers and the system clock.
std::shared_ptr<RevevClock> system_revev_clock();

// A test clock: now() is set by the test and moves on by every sleep; each
// sleep is recorded (whole seconds) and returns at once. After `sleeps`
// sleeps it is stopped. The hook, when set, runs at each sleep (to change the
// world between passes).
class ManualRevevClock final : public RevevClock {
 public:
  explicit ManualRevevClock(uint64_t now_us, size_t sleeps = 0) : now_(now_us), budget_(sleeps) {}

  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override;
  uint64_t now() const override;
  bool stopped() const override;

  void set_now(uint64_t now_us);
  void advance(std::chrono::microseconds d);
  void set_budget(size_t sleeps);
  void set_on_sleep(std::function<void(size_t index)> hook);
  std::vector<uint64_t> waits() const;

 private:
  mutable std::mutex mu_;
  uint64_t now_;
  size_t budget_;
  bool stopped_ = false;
  std::vector<uint64_t> waits_;
  std::function<void(size_t)> on_sleep_;
};

// The wait after a pass of a loop with back-off: the interval after a
// success; after a failure twice the current wait, but never more than
// kMaxBackoffWait (so an interval above it is cut to it until a success).
inline constexpr uint64_t kMaxBackoffWait = 21600;
constexpr uint64_t next_backoff_wait(uint64_t wait, uint64_t interval, bool ok) {
  if (ok) return interval;
  if (wait >= kMaxBackoffWait / 2) return kMaxBackoffWait;
  return wait * 2;
}

}  // namespace zel_rivo_revev::revev_challenge
