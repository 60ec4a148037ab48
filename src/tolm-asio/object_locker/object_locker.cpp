#include "tolm_asio/object_locker.h"

#include <algorithm>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>

#include "tolm_asio/callback_wait.h"
#include "tolm_base/base/error.h"
#include "tolm_base/log/log.h"

namespace tolm_asio {
namespace {

// The target operators have always filtered these lines by.
constexpr std::string_view kTarget = "zel_rivo_base::object_locker";

}  // namespace

// One waiter's place in a name's queue. The hand-over wakes the waiting
// task through the callback bridge: posted to its executor, or, when the
// wait was cancelled meanwhile, dropped, and the lock handed to it passed
// on as the wait is given up.
struct WaitSignal {
  std::mutex mu;
  bool completed = false;  // the lock has been handed to this waiter
  Callback<void> wake;

  void notify() {
    Callback<void> w;
    {
      std::lock_guard lock(mu);
      completed = true;
      w = std::exchange(wake, nullptr);
    }
    if (w) w();
  }

  // `w` is called once the lock is handed over, at once if it was.
  void wait(Callback<void> w) {
    {
      std::lock_guard lock(mu);
      if (!completed) {
        wake = std::move(w);
        return;
      }
    }
    w();
  }
};

// Lives in the waiting coroutine's frame: whatever ends the wait early, the
// signal leaves the queue or the lock handed to it is passed on.
struct PendingWait {
  LockerManager* mgr;
  std::string name;
  std::shared_ptr<WaitSignal> sig;
  bool consumed = false;
  ~PendingWait() {
    if (!consumed) mgr->abandon(name, sig);
  }
};

LockerGuard::LockerGuard(LockerGuard&& o) noexcept
    : manager_(std::exchange(o.manager_, nullptr)), name_(std::move(o.name_)) {}

LockerGuard& LockerGuard::operator=(LockerGuard&& o) noexcept {
  if (this != &o) {
    release();
    manager_ = std::exchange(o.manager_, nullptr);
    name_ = std::move(o.name_);
  }
  return *this;
}

LockerGuard::~LockerGuard() { release(); }

void LockerGuard::release() {
  if (manager_ != nullptr) std::exchange(manager_, nullptr)->free_locker(name_);
}

boost::asio::awaitable<HalvoResult<LockerGuard>> LockerManager::get_locker(std::string name) {
  std::shared_ptr<WaitSignal> sig;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = table_.try_emplace(name);
    if (fresh || !it->second.locked) {
      it->second.locked = true;
      TOLM_DEBUG(kTarget, "LockerManager:get locker {}", name);
      co_return LockerGuard(this, std::move(name));
    }
    sig = std::make_shared<WaitSignal>();
    it->second.waiters.push_back(sig);
  }
  TOLM_DEBUG(kTarget, "LockerManager:waiting locker {}", name);
  PendingWait pending{this, name, sig};
  // The waiting task's context runs on until the lock comes, as it would
  // for any operation under way; the hold goes with the task.
  auto work = boost::asio::make_work_guard(co_await boost::asio::this_coro::executor);
  const bool granted =
      co_await await_callback<void>([&sig](Callback<void> wake) { sig->wait(std::move(wake)); });
  work.reset();
  if (!granted) {
    co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::Aborted,
                                    "LockerManager::get_locker/" + name + " wait cancelled");
  }
  pending.consumed = true;
  TOLM_DEBUG(kTarget, "LockerManager:get locker {}", name);
  co_return LockerGuard(this, std::move(name));
}

bool LockerManager::withdraw(const std::string& name, const std::shared_ptr<WaitSignal>& signal) {
  std::lock_guard lock(mu_);
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  auto& q = it->second.waiters;
  auto pos = std::find(q.begin(), q.end(), signal);
  if (pos == q.end()) return false;
  q.erase(pos);
  return true;
}

void LockerManager::abandon(const std::string& name, const std::shared_ptr<WaitSignal>& signal) {
  if (withdraw(name, signal)) return;
  bool granted = false;
  {
    std::lock_guard l(signal->mu);
    granted = signal->completed;
  }
  if (granted) free_locker(name);
}

void LockerManager::free_locker(std::string_view name) {
  std::unique_lock lock(mu_);
  free_locked(lock, name);
}

void LockerManager::free_locked(std::unique_lock<std::mutex>& lock, std::string_view name) {
  auto it = table_.find(std::string(name));
  if (it == table_.end()) return;  // guards only come from get_locker; nothing to do
  std::shared_ptr<WaitSignal> next;
  if (!it->second.waiters.empty()) {
    // The name stays locked: it passes straight to the oldest waiter.
    next = std::move(it->second.waiters.front());
    it->second.waiters.pop_front();
  } else {
    table_.erase(it);
  }
  // Under the table lock, so a cancellation of that waiter sees it either
  // queued or already granted, never in between.
  if (next) next->notify();
  TOLM_DEBUG(kTarget, "LockerManager:free locker {}", name);
  lock.unlock();
}

size_t LockerManager::size_for_test() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

bool LockerManager::is_locked_for_test(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(name);
  return it != table_.end() && it->second.locked;
}

size_t LockerManager::waiters_for_test(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(name);
  return it == table_.end() ? 0 : it->second.waiters.size();
}

}  // namespace tolm_asio
