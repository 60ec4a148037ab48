#pragma once
// The clock, timers and detached work of the transport's plain (non-Asio)
// code: tunnel timeouts, keepers and work moved off a receive thread.
// Production runs callbacks on a thread of the scheduler; tests hand in a
// ManualScheduler and move time by hand, so no test sleeps on a timer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolm_yro::types {

class Scheduler {
 public:
  using Duration = std::chrono::nanoseconds;
  using Task = std::function<void()>;

  virtual ~Scheduler() = default;
  // The transport time: microseconds since 1601-01-01 00:00 UTC.
  virtual uint64_t now() const = 0;
  // `task` runs once, after `delay`, never inline in this call.
  virtual void call_after(Duration delay, Task task) = 0;
  void post(Task task) { call_after(Duration::zero(), std::move(task)); }
};

// Runs its tasks on one thread of its own, in due order; the destructor
// drops what is still queued and joins the thread. A task may hold the last
// reference to its scheduler (a stack that owns it, locked by the task, and
// released meanwhile by everyone else): the destructor then runs on the
// scheduler's own thread, which cannot join itself, so the thread is let go
// and ends on its own state once the task returns.
class ThreadScheduler final : public Scheduler {
 public:
  ThreadScheduler();
  ~ThreadScheduler() override;
  ThreadScheduler(const ThreadScheduler&) = delete;
  ThreadScheduler& operator=(const ThreadScheduler&) = delete;

  uint64_t now() const override;
  void call_after(Duration delay, Task task) override;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    uint64_t order;
    Task task;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Entry> heap;
    uint64_t next_order = 0;
    bool stop = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// Time moves only through advance(); due tasks run on the thread that calls
// advance() or run_due(), in due order (equal times in queueing order).
class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(uint64_t start_time);

  uint64_t now() const override;
  void call_after(Duration delay, Task task) override;

  // Runs the tasks due now, including those they queue for now. The number
  // run.
  size_t run_due();
  // Moves the clock forward by `d` in steps to each due time, running the
  // tasks due on the way. The number run.
  size_t advance(Duration d);
  size_t pending() const;

 private:
  struct Entry {
    uint64_t due;
    uint64_t order;
    Task task;
  };
  // Takes the earliest task due at or before `limit`, if any.
  bool take_due(uint64_t limit, Task& out);

  mutable std::mutex mu_;
  uint64_t now_;
  uint64_t next_order_ = 0;
  std::vector<Entry> heap_;
};

}  // namespace tolm_yro::types
