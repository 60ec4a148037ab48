#pragma once
// A blocking mutex around a value that refuses a second lock from the thread
// that already holds it: instead of hanging that thread for ever, the process
// takes the panic path naming the thread. A lock held past the lock limit
// (30 s) is reported by the tracker timer; the holder goes on undisturbed.
// A holder that leaves by an exception (a panic unwinding) poisons the value.
//
// The fast path is a few plain loads and stores around the std::mutex: the
// tracker timer samples the mutex itself, so no clock is read, no time text is
// formatted and no timer entry is made per lock; the thread number and the
// count of exceptions in flight are thread-locals read in place.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "tolm_base/base/result.h"
#include "tolm_debug/check/tracker.h"
#include "tolm_debug/log/thread_number.h"

namespace tolm_debug::check {

namespace detail {
// The C++ runtime keeps the thread's count of exceptions in flight (what
// std::uncaught_exceptions returns) in a per-thread record of the Itanium
// C++ ABI; the record is found once per thread and the count read from it,
// which spares a library call on every lock and unlock.
inline thread_local const unsigned int* t_uncaught_count = nullptr;
const unsigned int* find_uncaught_count();
inline int uncaught_exceptions() {
  const unsigned int* count = t_uncaught_count;
  if (count == nullptr) count = find_uncaught_count();
  return static_cast<int>(*count);
}

[[noreturn]] void reentry_panic(uint64_t owner, uint64_t caller);
[[noreturn]] void unlock_without_owner_panic();
tolm_base::HalvoError poisoned_error();
}  // namespace detail

template <class T>
class ReentryCheckedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock(uncaught_);
    }

    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }

   private:
    friend class ReentryCheckedMutex;
    explicit Guard(ReentryCheckedMutex* m) : mutex_(m), uncaught_(detail::uncaught_exceptions()) {}
    ReentryCheckedMutex* mutex_;
    int uncaught_;
  };

  explicit ReentryCheckedMutex(T value = T()) : value_(std::move(value)) {
    check::tracker::detail::watch_lock(&slot_);
  }
  ~ReentryCheckedMutex() { check::tracker::detail::unwatch_lock(&slot_); }
  ReentryCheckedMutex(const ReentryCheckedMutex&) = delete;
  ReentryCheckedMutex& operator=(const ReentryCheckedMutex&) = delete;

  // The guard, or ErrorState when an earlier holder left by an exception
  // (the lock is not kept then; lock_ignoring_poison gives the value anyway).
  [[nodiscard]] tolm_base::HalvoResult<Guard> lock() {
    Guard g = lock_ignoring_poison();
    if (poisoned_.load(std::memory_order_relaxed)) return detail::poisoned_error();
    return tolm_base::HalvoResult<Guard>(std::move(g));
  }

  Guard lock_ignoring_poison() {
    uint64_t me = log::current_thread_number();
    // Only this thread ever stores its own number, so a relaxed read is exact.
    uint64_t owner = slot_.owner.load(std::memory_order_relaxed);
    if (owner == me) detail::reentry_panic(owner, me);
    mu_.lock();
    slot_.generation.store(slot_.generation.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
    slot_.owner.store(me, std::memory_order_release);
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void clear_poison() { poisoned_.store(false, std::memory_order_relaxed); }

 private:
  void unlock(int uncaught_at_lock) {
    if (slot_.owner.load(std::memory_order_relaxed) == 0) detail::unlock_without_owner_panic();
    slot_.owner.store(0, std::memory_order_release);
    if (detail::uncaught_exceptions() > uncaught_at_lock) {
      poisoned_.store(true, std::memory_order_relaxed);
    }
    mu_.unlock();
  }

  std::mutex mu_;
  check::tracker::detail::LockSlot slot_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace tolm_debug::check
