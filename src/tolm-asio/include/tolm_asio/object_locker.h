#pragma once
// Named asynchronous locks: one holder per name, the others queued first in,
// first out without blocking a thread. Dropping the guard hands the name to
// the oldest waiter, or frees it. A waiter that is cancelled (or whose task
// is destroyed) leaves the queue and never strands the lock. Names are kept
// only while held or waited for, so names chosen by peers cannot grow the
// table without bound.
//
// A table is an object its owner hands to the work that shares its names
// (one per task manager, one per miner store): two stacks in one process
// never wait on each other's names.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"

namespace tolm_asio {

using tolm_base::HalvoResult;

class LockerManager;
struct WaitSignal;

class LockerGuard {
 public:
  LockerGuard() = default;
  LockerGuard(LockerGuard&& o) noexcept;
  LockerGuard& operator=(LockerGuard&& o) noexcept;
  LockerGuard(const LockerGuard&) = delete;
  LockerGuard& operator=(const LockerGuard&) = delete;
  ~LockerGuard();

  bool held() const { return manager_ != nullptr; }
  const std::string& name() const { return name_; }

 private:
  friend class LockerManager;
  LockerGuard(LockerManager* manager, std::string name) : manager_(manager), name_(std::move(name)) {}
  void release();
  LockerManager* manager_ = nullptr;
  std::string name_;
};

class LockerManager {
 public:
  LockerManager() = default;
  LockerManager(const LockerManager&) = delete;
  LockerManager& operator=(const LockerManager&) = delete;

  // Completes once the calling task holds the name. Fails (Aborted) only
  // when the wait is cancelled; the lock is then not held.
  boost::asio::awaitable<HalvoResult<LockerGuard>> get_locker(std::string name);
  // Only a guard's drop calls this.
  void free_locker(std::string_view name);

  // Inspection for tests.
  size_t size_for_test() const;
  bool is_locked_for_test(const std::string& name) const;
  size_t waiters_for_test(const std::string& name) const;

 private:
  struct Entry {
    bool locked = false;
    std::deque<std::shared_ptr<WaitSignal>> waiters;
  };
  friend struct PendingWait;
  // A wait given up: out of the queue, or, when the lock was already handed
  // to it, handed on.
  void abandon(const std::string& name, const std::shared_ptr<WaitSignal>& signal);
  // Takes the signal out of the queue; false when it was already granted.
  bool withdraw(const std::string& name, const std::shared_ptr<WaitSignal>& signal);
  void free_locked(std::unique_lock<std::mutex>& lock, std::string_view name);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> table_;
};

}  // namespace tolm_asio
