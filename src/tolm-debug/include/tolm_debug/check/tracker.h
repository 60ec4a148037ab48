#pragma once
// Watchdogs for regions that must not last long: a Tracker schedules a
// one-shot error record on the process-wide tracker timer and cancels it when
// dropped. The timer thread also watches every ReentryCheckedMutex, so a lock
// costs no timer work on its fast path.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolm_debug::check::tracker {

enum class TrackerCategory : uint8_t { EnterLock = 0, Lock = 1, Scope = 2 };

// "enter_lock", "lock", "scope".
std::string_view category_text(TrackerCategory category);

// ISO 8601 duration form: PT30S, PT1.500S, P1DT2S, P1D, -PT0.000001S.
std::string format_iso8601_duration(std::chrono::nanoseconds d);

// Local time in RFC 3339 form with the fraction trimmed to 0, 3, 6 or 9
// digits, as 2024-05-01T10:20:30.123456789+08:00.
std::string format_rfc3339_local(std::chrono::system_clock::time_point t);

class Tracker {
 public:
  // Arms the record for `limit` from now. A limit whose seconds do not fit a
  // signed duration in nanoseconds is a programming error (panic).
  Tracker(TrackerCategory category, std::string name, uint64_t limit_secs, uint32_t limit_nanos);
  Tracker(TrackerCategory category, std::string name, std::chrono::nanoseconds limit);
  // A scope tracker, as the transport's package reader uses.
  static Tracker scope(std::string name, std::chrono::nanoseconds limit) {
    return Tracker(TrackerCategory::Scope, std::move(name), limit);
  }
  ~Tracker();
  Tracker(Tracker&& other) noexcept : entry_(other.entry_), category_(other.category_) {
    other.entry_ = 0;
  }
  Tracker& operator=(Tracker&&) = delete;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  TrackerCategory category() const { return category_; }

 private:
  uint64_t entry_ = 0;  // 0: nothing scheduled (moved from)
  TrackerCategory category_;
};

// The limit after which a held ReentryCheckedMutex is reported (30 s).
std::chrono::nanoseconds lock_limit();
// Test-only: a shorter (or longer) lock limit for the whole process.
void set_lock_limit_for_test(std::chrono::nanoseconds limit);

namespace detail {
// What the timer thread watches of one checked mutex. The holder writes two
// plain stores per lock and one per unlock; the timer thread samples them and
// times an acquisition from the first sample that saw it held, so the lock
// path reads no clock.
struct LockSlot {
  std::atomic<uint64_t> owner{0};       // thread number of the holder, 0: none
  std::atomic<uint64_t> generation{0};  // one more on every lock
  // Timer thread only.
  uint64_t seen_generation = 0;
  int64_t seen_since_ns = 0;
  bool reported = false;
  LockSlot* prev = nullptr;  // registry links, under the timer mutex
  LockSlot* next = nullptr;
};
void watch_lock(LockSlot* slot);
void unwatch_lock(LockSlot* slot);
}  // namespace detail

}  // namespace tolm_debug::check::tracker
