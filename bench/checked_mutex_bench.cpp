// Uncontended lock/unlock of the checked mutex against a plain std::mutex:
// the re-entry check and the lock watch must add only a few nanoseconds.

#include <mutex>

#include <benchmark/benchmark.h>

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

void BM_ReentryCheckedMutex(benchmark::State& state) {
  tolm_debug::check::ReentryCheckedMutex<int> mu(0);
  for (auto _ : state) {
    auto guard = mu.lock_ignoring_poison();
    benchmark::DoNotOptimize(++*guard);
  }
}
BENCHMARK(BM_ReentryCheckedMutex);

void BM_ReentryCheckedMutexResult(benchmark::State& state) {
  tolm_debug::check::ReentryCheckedMutex<int> mu(0);
  for (auto _ : state) {
    auto guard = mu.lock();
    benchmark::DoNotOptimize(++**guard);
  }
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
