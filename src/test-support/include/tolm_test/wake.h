#pragma once

// A waker a blocking test or bench thread sleeps on: the stream polls take a
// plain callable, and the thread waits for it with a deadline of its own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace tolm_test {

class Wake {
 public:
  std::function<void()> waker() {
    return [s = state_] {
      {
        std::lock_guard l(s->mu);
        s->woken = true;
      }
      s->cv.notify_all();
    };
  }
  // False when `until` passed with no wake.
  bool wait(std::chrono::steady_clock::time_point until) {
    std::unique_lock l(state_->mu);
    const bool ok = state_->cv.wait_until(l, until, [&] { return state_->woken; });
    state_->woken = false;
    return ok;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tolm_test
