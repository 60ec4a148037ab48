#include "tolm_debug/check/tracker.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "check/local_time.h"
#include "tolm_base/log/log.h"
#include "tolm_debug/panic/panic.h"

namespace tolm_debug::check::tracker {
namespace {

constexpr std::string_view kTarget = "tolm_debug::check::tracker";
using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_lock_limit_ns{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

void write_over_limit(TrackerCategory category, std::string_view name,
                      std::chrono::nanoseconds limit) {
  if (tolm_base::log::max_level() == tolm_base::log::LogLevel::Off) return;
  TOLM_ERROR(kTarget, "tracker during extend limit: categroy={}, name={}, dur={}",
             category_text(category), name, format_iso8601_duration(limit));
}

// One thread runs every one-shot entry at its due time and watches the held
// checked mutexes. Scheduling is on the steady clock, so a clock step never
// fires or delays a tracker; the wall clock only names the lock in its record.
class TrackerTimer {
 public:
  static TrackerTimer& get() {
    // Never destroyed: the thread runs until the process ends.
    static TrackerTimer* timer = new TrackerTimer();
    return *timer;
  }

  uint64_t schedule(Clock::time_point due, std::function<void()> callback) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    bool earliest = queue_.empty() || due < queue_.begin()->first.first;
    queue_.emplace(std::make_pair(due, id), std::move(callback));
    due_of_.emplace(id, due);
    if (earliest) cv_.notify_one();
    return id;
  }

  void cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = due_of_.find(id);
    if (it == due_of_.end()) return;  // already ran
    queue_.erase(std::make_pair(it->second, id));
    due_of_.erase(it);
  }

  void watch(detail::LockSlot* slot) {
    std::lock_guard lock(mu_);
    // With no lock to watch and no entry due, the thread sleeps without a
    // deadline: the first lock wakes it, or a lock held past its limit
    // would never be seen.
    const bool first = slots_ == nullptr;
    slot->prev = nullptr;
    slot->next = slots_;
    if (slots_) slots_->prev = slot;
    slots_ = slot;
    if (first) cv_.notify_one();
  }

  void unwatch(detail::LockSlot* slot) {
    std::lock_guard lock(mu_);
    if (slot->prev) slot->prev->next = slot->next; else slots_ = slot->next;
    if (slot->next) slot->next->prev = slot->prev;
    slot->prev = slot->next = nullptr;
  }

  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }

 private:
  TrackerTimer() {
    TOLM_WARN(kTarget, "tracker timer manager launched...");
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      Clock::time_point now = Clock::now();
      while (!queue_.empty() && queue_.begin()->first.first <= now) {
        auto node = queue_.extract(queue_.begin());
        due_of_.erase(node.key().second);
        lock.unlock();
        node.mapped()();
        lock.lock();
        now = Clock::now();
      }
      Clock::time_point wake_at = Clock::time_point::max();
      if (slots_) {
        std::chrono::nanoseconds limit(g_lock_limit_ns.load(std::memory_order_relaxed));
        std::vector<int64_t> over = scan_locks(now, limit);
        if (!over.empty()) {
          lock.unlock();
          auto wall_now = std::chrono::system_clock::now();
          for (int64_t held_ns : over) {
            auto at = wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::nanoseconds(held_ns));
            write_over_limit(TrackerCategory::Lock, format_rfc3339_local(at), limit);
          }
          lock.lock();
        }
        // Sampling at a thirtieth of the limit: a lock held 31 s of a 30 s
        // limit is always caught, one held 29 s never is.
        auto period = std::clamp<std::chrono::nanoseconds>(limit / 30, std::chrono::milliseconds(1),
                                                          std::chrono::seconds(1));
        wake_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(period);
      }
      if (!queue_.empty()) wake_at = std::min(wake_at, queue_.begin()->first.first);
      cv_.wait_until(lock, wake_at);
    }
  }

  // How long each over-limit lock has been held, for the ones to report now.
  std::vector<int64_t> scan_locks(Clock::time_point now, std::chrono::nanoseconds limit) {
    int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::vector<int64_t> over;
    for (detail::LockSlot* s = slots_; s; s = s->next) {
      // The holder stores the generation before its number (release), so a
      // holder seen here comes with its own generation or a later one.
      bool held = s->owner.load(std::memory_order_acquire) != 0;
      uint64_t generation = s->generation.load(std::memory_order_relaxed);
      if (!held) {
        s->seen_generation = 0;
        continue;
      }
      if (generation != s->seen_generation) {
        s->seen_generation = generation;
        s->seen_since_ns = now_ns;
        s->reported = false;
        continue;
      }
      int64_t held_ns = now_ns - s->seen_since_ns;
      if (!s->reported && held_ns >= limit.count()) {
        s->reported = true;
        over.push_back(held_ns);
      }
    }
    return over;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> queue_;
  std::unordered_map<uint64_t, Clock::time_point> due_of_;
  uint64_t next_id_ = 1;
  detail::LockSlot* slots_ = nullptr;
};

// Fraction digits: none when zero, else 3, 6 or 9 as the value allows.
void append_fraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  if (nanos % 1000000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
}

}  // namespace

std::string_view category_text(TrackerCategory category) {
  switch (category) {
    case TrackerCategory::EnterLock: return "enter_lock";
    case TrackerCategory::Lock: return "lock";
    case TrackerCategory::Scope: return "scope";
  }
  return "unknown";
}

std::string format_iso8601_duration(std::chrono::nanoseconds d) {
  std::string out;
  // Work on the magnitude in unsigned form so the most negative value works.
  uint64_t total = static_cast<uint64_t>(d.count());
  if (d.count() < 0) {
    out += '-';
    total = ~total + 1;
  }
  constexpr uint64_t kNanosPerSec = 1000000000ULL;
  constexpr uint64_t kSecsPerDay = 86400ULL;
  uint64_t secs = total / kNanosPerSec;
  auto nanos = static_cast<int64_t>(total % kNanosPerSec);
  uint64_t days = secs / kSecsPerDay;
  secs %= kSecsPerDay;
  out += 'P';
  if (days > 0) fmt::format_to(std::back_inserter(out), "{}D", days);
  if (days > 0 && secs == 0 && nanos == 0) return out;
  fmt::format_to(std::back_inserter(out), "T{}", secs);
  append_fraction(out, nanos);
  out += 'S';
  return out;
}

std::string format_rfc3339_local(std::chrono::system_clock::time_point t) {
  auto [tm_local, nanos] = ::tolm_debug::detail::split_local_time(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm_local.tm_year + 1900,
                                tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour,
                                tm_local.tm_min, tm_local.tm_sec);
  append_fraction(out, nanos);
  long off = tm_local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

namespace {
std::chrono::nanoseconds checked_limit(uint64_t limit_secs, uint32_t limit_nanos) {
  constexpr uint64_t kMaxSecs =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000000000LL) - 1;
  if (limit_secs > kMaxSecs || limit_nanos >= 1000000000U) {
    TOLM_PANIC("Tracker::new: limit out of range: secs={}, nanos={}", limit_secs, limit_nanos);
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(limit_secs) * 1000000000LL + limit_nanos);
}
}  // namespace

Tracker::Tracker(TrackerCategory category, std::string name, uint64_t limit_secs,
                 uint32_t limit_nanos)
    : Tracker(category, std::move(name), checked_limit(limit_secs, limit_nanos)) {}

Tracker::Tracker(TrackerCategory category, std::string name, std::chrono::nanoseconds limit)
    : category_(category) {
  entry_ = TrackerTimer::get().schedule(
      Clock::now() + limit, [category, name = std::move(name), limit] {
        write_over_limit(category, name, limit);
      });
}

Tracker::~Tracker() {
  if (entry_ != 0) TrackerTimer::get().cancel(entry_);
}

std::chrono::nanoseconds lock_limit() {
  return std::chrono::nanoseconds(g_lock_limit_ns.load(std::memory_order_relaxed));
}

void set_lock_limit_for_test(std::chrono::nanoseconds limit) {
  g_lock_limit_ns.store(limit.count(), std::memory_order_relaxed);
  TrackerTimer::get().wake();
}

namespace detail {
void watch_lock(LockSlot* slot) { TrackerTimer::get().watch(slot); }
void unwatch_lock(LockSlot* slot) { TrackerTimer::get().unwatch(slot); }
}  // namespace detail

}  // namespace tolm_debug::check::tracker
