/*
 * Runs tasks after a delay, in order of due time and, for equal times, in order of queueing.
 * ThreadScheduler does it on its own thread against the steady clock; ManualScheduler runs tasks
 * inside the caller's run_due or advance and moves its own time. Both keep a heap under a mutex
 * and run tasks with it released, so a task may queue further ones.
 */
#include "tolm_yro/types/scheduler.h"

#include <algorithm>

#include "tolm_base/base/time.h"

namespace tolm_yro::types {

namespace {

template <class E>
bool later(const E& a, const E& b) {
  // The standard heap puts the greatest on top; comparing by "later" turns that into the earliest.
  return a.due != b.due ? a.due > b.due : a.order > b.order;
}

template <class E>
void heap_push(std::vector<E>& heap, E e) {
  heap.push_back(std::move(e));
  std::push_heap(heap.begin(), heap.end(), later<E>);
}

template <class E>
E heap_pop(std::vector<E>& heap) {
  std::pop_heap(heap.begin(), heap.end(), later<E>);
  E e = std::move(heap.back());
  heap.pop_back();
  return e;
}

uint64_t to_micros(Scheduler::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A negative delay would otherwise wrap to a huge unsigned one.
  return us <= 0 ? 0 : static_cast<uint64_t>(us);
}

}  // namespace

// The thread holds its own reference to the state, which therefore outlives a scheduler destroyed
// from one of its tasks.
ThreadScheduler::ThreadScheduler() : thread_([state = state_] { run(state); }) {}

ThreadScheduler::~ThreadScheduler() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  // A task that drops the last owner runs this on the scheduler's thread, which cannot join
  // itself. Detached, it leaves the loop once that task returns.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

uint64_t ThreadScheduler::now() const { return tolm_base::halvo_time_now(); }

void ThreadScheduler::call_after(Duration delay, Task task) {
  bool first = false;
  {
    std::lock_guard lock(state_->mu);
    const uint64_t order = state_->next_order++;
    heap_push(state_->heap, Entry{std::chrono::steady_clock::now() + std::max(delay, Duration::zero()), order,
                                  std::move(task)});
    // At an equal due time the older entry stays in front, so nobody is woken.
    first = state_->heap.front().order == order;
  }
  // Only a task due before all the others changes what the thread waits
  // for; waking it for every timeout queued (thousands a second on a busy
  // stream) cost the caller a wake-up call and the thread a turn each.
  if (first) state_->cv.notify_all();
}

void ThreadScheduler::run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock lock(s.mu);
  while (!s.stop) {
    if (s.heap.empty()) {
      s.cv.wait(lock);
      continue;
    }
    auto due = s.heap.front().due;
    if (std::chrono::steady_clock::now() < due) {
      // Waiting releases the lock and the heap may change, so the loop looks at the front afresh
      // afterwards.
      s.cv.wait_until(lock, due);
      continue;
    }
    Entry e = heap_pop(s.heap);
    lock.unlock();
    e.task();
    e.task = nullptr;  // captures die outside the lock (the scheduler's last owner among them)
    lock.lock();
  }
  // Tasks not yet run are dropped, and destroyed only after the unlock, as their captures'
  // destructors may call back in.
  std::vector<Entry> dropped = std::move(s.heap);
  lock.unlock();
}

ManualScheduler::ManualScheduler(uint64_t start_time) : now_(start_time) {}

uint64_t ManualScheduler::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualScheduler::call_after(Duration delay, Task task) {
  std::lock_guard lock(mu_);
  heap_push(heap_, Entry{now_ + to_micros(delay), next_order_++, std::move(task)});
}

bool ManualScheduler::take_due(uint64_t limit, Task& out) {
  std::lock_guard lock(mu_);
  if (heap_.empty() || heap_.front().due > limit) return false;
  Entry e = heap_pop(heap_);
  // The task sees its own due time as now; time never steps back for an overdue one.
  if (e.due > now_) now_ = e.due;
  out = std::move(e.task);
  return true;
}

size_t ManualScheduler::run_due() {
  size_t n = 0;
  Task t;
  while (take_due(now(), t)) {
    t();
    t = nullptr;
    ++n;
  }
  return n;
}

size_t ManualScheduler::advance(Duration d) {
  uint64_t target = now() + to_micros(d);
  size_t n = 0;
  Task t;
  // Tasks queued by a running task also run here if due by the target: one that requeues itself
  // every 30 s runs four times in a 120 s advance.
  while (take_due(target, t)) {
    t();
    t = nullptr;
    ++n;
  }
  std::lock_guard lock(mu_);
  // A task may itself have advanced the clock past the target.
  now_ = std::max(now_, target);
  return n;
}

size_t ManualScheduler::pending() const {
  std::lock_guard lock(mu_);
  return heap_.size();
}

}  // namespace tolm_yro::types
