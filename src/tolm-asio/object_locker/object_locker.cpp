#include "tolm_asio/object_locker.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_base/base/error.h"
#include "tolm_base/log/log.h"

namespace tolm_asio {
namespace {

// The target operators have always filtered these lines by.
constexpr std::string_view kTarget = "zel_rivo_base::object_locker";
using boost::system::error_code;

}  // namespace

// The wake-up of one waiting task, type-erased: the task's completion
// handler posted back to its own executor.
struct Waker {
  virtual ~Waker() = default;
  virtual void wake(error_code ec) = 0;
};

struct WaitSignal {
  std::mutex mu;
  bool completed = false;  // the lock has been handed to this waiter
  std::unique_ptr<Waker> waker;

  void notify() {
    std::unique_ptr<Waker> w;
    {
      std::lock_guard lock(mu);
      completed = true;
      w = std::move(waker);
    }
    if (w) w->wake({});
  }
};

namespace {

template <class Handler>
struct HandlerWaker final : Waker {
  using Executor = boost::asio::associated_executor_t<Handler>;
  HandlerWaker(Handler h, boost::asio::cancellation_slot s)
      : handler(std::move(h)),
        slot(s),
        work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
  void wake(error_code ec) override {
    auto ex = work.get_executor();
    boost::asio::post(ex, [h = std::move(handler), s = slot, ec]() mutable {
      s.clear();
      std::move(h)(ec);
    });
    work.reset();
  }
  Handler handler;
  boost::asio::cancellation_slot slot;
  boost::asio::executor_work_guard<Executor> work;
};

using WithdrawFn = bool (*)(LockerManager*, const std::string&, const std::shared_ptr<WaitSignal>&);

// Stores the waiter's handler in its signal, or completes at once when the
// lock was handed over before the wait began. A cancellation takes a still
// queued signal out and completes the wait with operation_aborted; one that
// comes after the hand-over is ignored, and the wait completes normally.
struct WaitInitiation {
  LockerManager* mgr;
  WithdrawFn withdraw;
  std::string name;
  std::shared_ptr<WaitSignal> sig;

  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(sig->mu);
    if (sig->completed) {
      lock.unlock();
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
      return;
    }
    if (slot.is_connected()) {
      slot.assign([m = mgr, w = withdraw, n = name, weak = std::weak_ptr<WaitSignal>(sig)](
                      boost::asio::cancellation_type) {
        auto s = weak.lock();
        if (!s || !w(m, n, s)) return;
        std::unique_ptr<Waker> waker;
        {
          std::lock_guard l(s->mu);
          waker = std::move(s->waker);
        }
        if (waker) waker->wake(boost::asio::error::operation_aborted);
      });
    }
    sig->waker = std::make_unique<HandlerWaker<Handler>>(std::move(handler), slot);
  }
};

}  // namespace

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
  auto withdraw = [](LockerManager* m, const std::string& n, const std::shared_ptr<WaitSignal>& s) {
    return m->withdraw(n, s);
  };
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  WaitInitiation init{this, +withdraw, name, sig};
  auto wait = boost::asio::async_initiate<decltype(token), void(error_code)>(std::move(init), token);
  auto [ec] = co_await std::move(wait);
  if (ec) {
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
