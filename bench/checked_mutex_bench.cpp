// Uncontended lock/unlock of the checked mutex against a plain std::mutex:
// the re-entry check and the lock watch must add only a few nanoseconds. The
// checked forms carry std::mutex beside them (bench_ref.h counters; ratio =
// std::mutex's time / the checked mutex's time, so 0.5 is twice the cost).

#include <mutex>

#include <benchmark/benchmark.h>

#include "bench_ref.h"

#include "tolm_debug/check/reentry_checked_mutex.h"

namespace {

void BM_StdMutex(benchmark::State& state) {
  std::mutex mu;
  int value = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_StdMutex);

// The reference: lock, touch the value, unlock.
struct StdMutexRef {
  std::mutex mu;
  int value = 0;
  void operator()() {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(++value);
  }
};

void BM_ReentryCheckedMutex(benchmark::State& state) {
  tolm_debug::check::ReentryCheckedMutex<int> mu(0);
  auto own = [&] {
    auto guard = mu.lock_ignoring_poison();
    benchmark::DoNotOptimize(++*guard);
  };
  for (auto _ : state) own();
  StdMutexRef ref;
  bench_ref::compare(state, own, ref);
}
BENCHMARK(BM_ReentryCheckedMutex);

void BM_ReentryCheckedMutexResult(benchmark::State& state) {
  tolm_debug::check::ReentryCheckedMutex<int> mu(0);
  auto own = [&] {
    auto guard = mu.lock();
    benchmark::DoNotOptimize(++**guard);
  };
  for (auto _ : state) own();
  StdMutexRef ref;
  bench_ref::compare(state, own, ref);
}
BENCHMARK(BM_ReentryCheckedMutexResult);

// For scale: what a lock would cost with a timer entry and a time text made
// on every lock, instead of the sampled watch.
void BM_MutexWithPerLockTracker(benchmark::State& state) {
  std::mutex mu;
  int value = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    tolm_debug::check::tracker::Tracker tracker(
        tolm_debug::check::tracker::TrackerCategory::Lock,
        tolm_debug::check::tracker::format_rfc3339_local(std::chrono::system_clock::now()),
        std::chrono::seconds(30));
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_MutexWithPerLockTracker);

}  // namespace
