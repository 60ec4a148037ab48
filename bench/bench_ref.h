#pragma once
// A figure beside its reference, measured in the same run: the project's
// operation and the reference operation run in alternating blocks, timed by
// the thread's CPU clock, so the rest of a shared machine taking the CPU away
// in between counts for neither. The benchmark gets the counters own_ns and
// ref_ns (medians of CPU time per call over the rounds) and ratio =
// reference time / own time: 1 is parity, 0.5 half the reference's speed
// (compare_rate puts rates side by side for work of different sizes). For a
// reference that is not a call in this process (dd, du), time it with
// seconds_of (wall clock) and put it beside the own figure with report.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <time.h>

namespace bench_ref {

template <class F>
double seconds_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class F>
double cpu_seconds_of(F&& f) {
  const double t0 = thread_cpu_seconds();
  f();
  return thread_cpu_seconds() - t0;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline void report(benchmark::State& state, double own_ns, double ref_ns) {
  state.counters["own_ns"] = own_ns;
  state.counters["ref_ns"] = ref_ns;
  state.counters["ratio"] = own_ns > 0 ? ref_ns / own_ns : 0;
}

struct Medians {
  double own_ns;
  double ref_ns;
};

// Runs own() and ref() alternately, each in blocks sized to about 2 ms, for
// the given number of rounds: the medians per call.
template <class Own, class Ref>
Medians alternate(Own&& own, Ref&& ref, int rounds) {
  auto block_of = [](auto& f) {
    uint64_t n = 1;
    double t = 0;
    while ((t = cpu_seconds_of([&] { for (uint64_t i = 0; i < n; ++i) f(); })) < 2e-4 && n < (uint64_t{1} << 30)) {
      n *= 2;
    }
    return std::max<uint64_t>(1, static_cast<uint64_t>(double(n) * 2e-3 / t));
  };
  const uint64_t own_n = block_of(own);
  const uint64_t ref_n = block_of(ref);
  std::vector<double> own_ns;
  std::vector<double> ref_ns;
  for (int r = 0; r < rounds; ++r) {
    own_ns.push_back(cpu_seconds_of([&] { for (uint64_t i = 0; i < own_n; ++i) own(); }) * 1e9 / double(own_n));
    ref_ns.push_back(cpu_seconds_of([&] { for (uint64_t i = 0; i < ref_n; ++i) ref(); }) * 1e9 / double(ref_n));
  }
  return {median(own_ns), median(ref_ns)};
}

// The same work on both sides: reports own_ns, ref_ns and their ratio.
template <class Own, class Ref>
void compare(benchmark::State& state, Own&& own, Ref&& ref, int rounds = 15) {
  const Medians m = alternate(own, ref, rounds);
  report(state, m.own_ns, m.ref_ns);
}

// Work counted in bytes, of the same size or not (a codec pass over a
// message beside a memcpy of its bytes; a block's decode beside the decode
// of its transactions alone): reports own_GBps, ref_GBps and ratio = own
// rate / ref rate.
template <class Own, class Ref>
void compare_rate(benchmark::State& state, Own&& own, size_t own_bytes, Ref&& ref, size_t ref_bytes,
                  int rounds = 15) {
  const Medians m = alternate(own, ref, rounds);
  const double own_rate = m.own_ns > 0 ? double(own_bytes) / m.own_ns : 0;
  const double ref_rate = m.ref_ns > 0 ? double(ref_bytes) / m.ref_ns : 0;
  state.counters["own_GBps"] = own_rate;
  state.counters["ref_GBps"] = ref_rate;
  state.counters["ratio"] = ref_rate > 0 ? own_rate / ref_rate : 0;
}

}  // namespace bench_ref
