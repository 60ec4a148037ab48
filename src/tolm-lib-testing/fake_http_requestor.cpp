/*
 * Lets tests drive requestor code without real time or a network. A timed sleep parks on an Asio
 * timer that does not expire by itself, and advance() moves a manual clock and posts the wake-up
 * to each due sleeper's executor. A scripted request picks its step under a lock, sleeps on that
 * timer if the step has a delay, and then answers. Clones of the requestor share one script, call
 * count and list of taken requests.
 */
#include "tolm_lib_testing/fake_http_requestor.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolm_lib_testing {

namespace asio = boost::asio;

struct ManualRequestorTimer::Sleeper {
  std::chrono::nanoseconds due{0};
  bool fired = false;
  bool alive = true;
  asio::any_io_executor ex;
  asio::steady_timer* timer = nullptr;
};

// Gives true when advance() reached the due time, false when the wait ended some other way. A zero
// or negative duration is recorded in waits_ but returns true at once, without becoming a sleeper.
asio::awaitable<bool> ManualRequestorTimer::sleep(std::chrono::nanoseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, asio::steady_timer::time_point::max());
  auto s = std::make_shared<Sleeper>();
  {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    if (d.count() <= 0) co_return true;
    s->due = now_ + d;
    s->ex = ex;
    s->timer = &t;
    sleepers_.push_back(s);
  }
  // Leaves the list however the sleep ends, also when its task is
  // destroyed unfinished with its executor.
  struct Leave {
    ManualRequestorTimer& timer;
    // The destructor takes mu_ to clear alive before the timer, declared earlier in the coroutine,
    // is destroyed. A wake-up still queued then finds alive false and leaves the dangling timer
    // pointer alone.
    const std::shared_ptr<Sleeper>& s;
    ~Leave() {
      std::lock_guard lock(timer.mu_);
      s->alive = false;
      std::erase(timer.sleepers_, s);
    }
  } leave{*this, s};
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  // Declared after leave, so it is released first; leave's destructor locks the same non-recursive
  // mutex.
  std::lock_guard lock(mu_);
  co_return s->fired;
}

void ManualRequestorTimer::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  for (const auto& s : sleepers_) {
    // A sleep due exactly now fires too: a 5 s sleep begun at time 0 survives advance(3s) and ends
    // with a further advance(2s). The fired flag keeps a later advance() from posting a second
    // wake-up.
    if (s->fired || s->due > now_) continue;
    s->fired = true;
    // On the sleeper's own executor: an Asio timer is not to be touched
    // from two threads at once.
    asio::post(s->ex, [self = shared_from_this(), s] {
      std::lock_guard l(self->mu_);
      if (s->alive) s->timer->cancel();
    });
  }
}

size_t ManualRequestorTimer::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

std::vector<std::chrono::nanoseconds> ManualRequestorTimer::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

FakeHttpRequestor::FakeHttpRequestor(std::string remote_addr, std::shared_ptr<tolm_lib::RequestorTimer> timer)
    : FakeHttpRequestor(std::move(remote_addr), std::move(timer), std::make_shared<Shared>()) {}

FakeHttpRequestor::FakeHttpRequestor(std::string remote_addr, std::shared_ptr<tolm_lib::RequestorTimer> timer,
                                     std::shared_ptr<Shared> shared)
    : HttpRequestor(std::move(timer)), remote_addr_(std::move(remote_addr)), shared_(std::move(shared)) {}

void FakeHttpRequestor::script(std::vector<Step> steps) {
  std::lock_guard lock(shared_->mu);
  // The call count is not reset, so a script set after one call starts at its second step.
  shared_->steps = std::move(steps);
}

size_t FakeHttpRequestor::calls() const {
  std::lock_guard lock(shared_->mu);
  return shared_->calls;
}

std::vector<tolm_lib::HttpRequest> FakeHttpRequestor::taken() const {
  std::lock_guard lock(shared_->mu);
  return shared_->taken;
}

tolm_lib::HttpTask<tolm_lib::HttpResponse> FakeHttpRequestor::request(tolm_lib::RequestSlot& slot,
                                                                      tolm_lib::RequestConnInfo* ci) {
  (void)ci;
  Step step(200);
  {
    std::lock_guard lock(shared_->mu);
    // With two steps, calls 0, 1 and 2 use steps 0, 1 and 1. An empty script yields index 0, which
    // is not used, and the default 200 stands.
    const size_t i = std::min(shared_->calls, shared_->steps.empty() ? 0 : shared_->steps.size() - 1);
    ++shared_->calls;
    if (!shared_->steps.empty()) step = shared_->steps[i];
  }
  if (step.delay.count() > 0) {
    const bool waited = co_await timer()->sleep(step.delay);
    // A cancelled delay returns before the slot is touched, so the request stays with the caller,
    // as with ConnectFailed.
    if (!waited) co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::Interrupted, "cancelled");
  }
  if (step.error && step.error->code() == tolm_base::HalvoErrorCode::ConnectFailed) co_return *step.error;
  if (slot) {
    std::lock_guard lock(shared_->mu);
    shared_->taken.push_back(std::move(*slot));
    // Moving the request out does not empty the slot itself; the reset shows the caller that it
    // was taken.
    slot.reset();
  }
  if (step.error) co_return *step.error;
  co_return tolm_lib::HttpResponse::whole(step.status, std::move(step.headers), std::move(step.body));
}

std::unique_ptr<tolm_lib::HttpRequestor> FakeHttpRequestor::box_clone() const {
  // Plain new, because make_unique cannot reach the private constructor that takes the shared
  // state.
  return std::unique_ptr<tolm_lib::HttpRequestor>(new FakeHttpRequestor(remote_addr_, timer(), shared_));
}

}  // namespace tolm_lib_testing
