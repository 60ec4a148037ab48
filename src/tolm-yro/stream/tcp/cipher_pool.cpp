/*
 * Shares the parts of a job between its caller and the pool's workers. The Job lives on the
 * caller's stack and the queue holds bare pointers to it, so run_parts() may not return while a
 * worker is inside. An atomic counter hands out the parts; the mutex guards the queue, the helper
 * counts and the threads.
 */
#include "stream/tcp/cipher_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tolm_yro::stream::tcp {

namespace {

struct Job {
  void (*fn)(void*, size_t) = nullptr;
  void* ctx = nullptr;
  size_t parts = 0;
  std::atomic<size_t> next{0};
  // Workers inside the job; under the pool's lock.
  size_t helpers = 0;
};

void take_parts(Job& job) {
  // Each fetch_add gives a different index, so no part runs twice. With 3 parts and two threads, 0
  // to 2 are run, each thread stops at its first index past the end, and the counter finishes at
  // 5.
  for (size_t i = job.next.fetch_add(1, std::memory_order_relaxed); i < job.parts;
       i = job.next.fetch_add(1, std::memory_order_relaxed))
    job.fn(job.ctx, i);
}

}  // namespace

struct CipherPool::State {
  explicit State(size_t max) : max_workers(max) {}

  const size_t max_workers;
  std::mutex mu;
  std::condition_variable wake;
  // A job's last helper left it.
  std::condition_variable left;
  std::deque<Job*> jobs;
  std::vector<std::thread> threads;
  size_t idle = 0;
  bool stopped = false;

  // With `mu` held: another worker when none is idle and there is room.
  void grow(const std::shared_ptr<State>& self) {
    if (idle > 0 || threads.size() >= max_workers) return;
    // The thread owns a reference to the state, and its first step waits for the lock the caller
    // holds.
    threads.emplace_back([self] { self->work(); });
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      wake.wait(lock, [this] { return stopped || !jobs.empty(); });
      --idle;
      if (stopped) return;
      Job* job = jobs.front();
      // Counted before the lock is released, so the caller cannot miss this worker and destroy the
      // job under it.
      ++job->helpers;
      lock.unlock();
      take_parts(*job);
      lock.lock();
      // Every part is taken: no one else need look at it.
      if (!jobs.empty() && jobs.front() == job) jobs.pop_front();
      // The worker's last use of the job: once the lock is free, its caller may return.
      if (--job->helpers == 0) left.notify_all();
    }
  }
};

CipherPool::CipherPool(size_t workers) : state_(std::make_shared<State>(workers)) {}

CipherPool::~CipherPool() { shutdown(); }

const std::shared_ptr<CipherPool>& CipherPool::shared() {
  static const std::shared_ptr<CipherPool> pool = [] {
    // 16 threads give 3 workers, 8 give 2, 4 give 1. The count may be 0 when unknown, which gives
    // none.
    const size_t hw = std::thread::hardware_concurrency();
    return std::make_shared<CipherPool>(hw < 4 ? 0 : std::min<size_t>(3, hw / 4));
  }();
  return pool;
}

bool CipherPool::helps() const {
  std::lock_guard lock(state_->mu);
  return !state_->stopped && state_->max_workers > 0;
}

void CipherPool::run_parts(size_t parts, void (*fn)(void*, size_t), void* ctx) {
  Job job;
  job.fn = fn;
  job.ctx = ctx;
  job.parts = parts;
  State& s = *state_;
  bool shared = false;
  if (parts > 1) {
    std::lock_guard lock(s.mu);
    if (!s.stopped && s.max_workers > 0) {
      s.jobs.push_back(&job);
      s.grow(state_);
      shared = true;
    }
  }
  if (shared) s.wake.notify_one();
  take_parts(job);
  if (!shared) return;
  std::unique_lock lock(s.mu);
  auto at = std::find(s.jobs.begin(), s.jobs.end(), &job);
  // Taken off the queue before waiting, so no further worker can join and `helpers` can only fall.
  if (at != s.jobs.end()) s.jobs.erase(at);
  // Only parts under way are left: each ends by itself.
  s.left.wait(lock, [&job] { return job.helpers == 0; });
}

void CipherPool::shutdown() {
  State& s = *state_;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
    // Joined outside the lock, which the workers need in order to leave. A second shutdown finds
    // no threads and joins nothing.
    threads.swap(s.threads);
  }
  s.wake.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace tolm_yro::stream::tcp
