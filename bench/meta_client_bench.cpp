// The meta-chain client and its fail cache, each beside a reference run in
// the same process (bench_ref.h counters, ratio = reference time / own time).
//
// BM_MetaClientGetObject: MetaClient::get_object against the loopback
// stand-in's /view (a People object: encode the request, one POST on a new
// connection, read, decode the answer and the object, check its id) beside a
// plain GET of the same route with a new connection each. Goal: ratio >= 0.7.
//
// BM_FailCacheCheck/{hit,miss}/threads: MetaFailCache::check on a cache of
// 1000 remembered keys, from 1 or 8 threads at once, beside a std::mutex
// around an unordered_map lookup of the same keys. Goal: ratio >= 1/3.

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ref.h"

#include "tolm_asio/http_client.h"
#include "tolm_base/log/log.h"
#include "tolm_meta_lib/client.h"
#include "tolm_mini/meta/fail_cache.h"
#include "tolm_test/run_coro.h"
#include "zel_rivo_testing/meta_samples.h"
#include "zel_rivo_testing/mock_meta_chain.h"

namespace {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::ObjectId;
using tolm_mini::meta::MetaFailCache;
using tolm_mini::meta::MetaFailCacheKey;

class QuietLog {
 public:
  struct Null : tolm_base::log::Sink {
    bool enabled(tolm_base::log::LogLevel, std::string_view) const override { return false; }
    void write(const tolm_base::log::Record&) override {}
  };
  QuietLog() : previous_(tolm_base::log::max_level()) {
    tolm_base::log::set_sink(std::make_shared<Null>());
    tolm_base::log::set_max_level(tolm_base::log::LogLevel::Off);
  }
  ~QuietLog() {
    tolm_base::log::set_sink(nullptr);
    tolm_base::log::set_max_level(previous_);
  }

 private:
  tolm_base::log::LogLevel previous_;
};

void BM_MetaClientGetObject(benchmark::State& state) {
  QuietLog quiet;
  auto meta = *zel_rivo_testing::MockMetaChain::start();
  const auto people = zel_rivo_testing::sample_people(1);
  meta->put_object(people.id, people.raw);
  const auto client = *tolm_meta_lib::MetaClient::with_service_url(meta->url());
  const std::string url = meta->url() + "/view";
  constexpr int kBlock = 20;
  auto own = [&] {
    tolm_test::run_coro([&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kBlock; ++i) {
        auto r = co_await client.get_object(people.id);
        if (!r.ok() || !r->has_value()) std::abort();
      }
    });
  };
  auto ref = [&] {
    tolm_test::run_coro([&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kBlock; ++i) {
        // Named, not braced in the co_await: GCC 12 destroys such
        // temporaries twice.
        tolm_asio::HttpRequest req;
        req.method = "GET";
        req.url = url;
        tolm_asio::HttpClientOptions options;
        auto r = co_await tolm_asio::http_send(std::move(req), options);
        if (!r.ok()) std::abort();
      }
    });
  };
  for (auto _ : state) own();
  std::vector<double> own_s;
  std::vector<double> ref_s;
  const int rounds = state.iterations() > 1 ? 9 : 1;
  for (int r = 0; r < rounds; ++r) {
    own_s.push_back(bench_ref::seconds_of(own));
    ref_s.push_back(bench_ref::seconds_of(ref));
  }
  const double own_ns = bench_ref::median(own_s) * 1e9 / kBlock;
  const double ref_ns = bench_ref::median(ref_s) * 1e9 / kBlock;
  bench_ref::report(state, own_ns, ref_ns);
  state.counters["own_per_s"] = 1e9 / own_ns;
  state.counters["ref_per_s"] = 1e9 / ref_ns;
}
BENCHMARK(BM_MetaClientGetObject)->UseRealTime()->Unit(benchmark::kMicrosecond);

ObjectId key_id(uint32_t i) {
  ObjectId id;
  auto s = id.as_mut_slice();
  s[0] = 0x02;
  s[28] = static_cast<uint8_t>(i >> 24);
  s[29] = static_cast<uint8_t>(i >> 16);
  s[30] = static_cast<uint8_t>(i >> 8);
  s[31] = static_cast<uint8_t>(i);
  return id;
}

// Wall time per call of f run `calls` times on each of n threads at once.
template <class F>
double threaded_ns(int n, uint64_t calls, F& f) {
  std::barrier start(n + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (uint64_t i = 0; i < calls; ++i) f(t, i);
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  for (auto& th : threads) th.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return s * 1e9 / double(calls);
}

void BM_FailCacheCheck(benchmark::State& state) {
  QuietLog quiet;
  const bool hit = state.range(0) == 1;
  const int threads = static_cast<int>(state.range(1));
  constexpr uint32_t kKeys = 1000;
  MetaFailCache cache;
  std::mutex mu;
  std::unordered_map<ObjectId, HalvoError> ref_map;
  std::vector<MetaFailCacheKey> keys;
  for (uint32_t i = 0; i < 2 * kKeys; ++i) keys.push_back(MetaFailCacheKey::object(key_id(i)));
  for (uint32_t i = 0; i < kKeys; ++i) {
    cache.on_error(keys[i], HalvoError(HalvoErrorCode::NotFound));
    ref_map.emplace(key_id(i), HalvoError(HalvoErrorCode::NotFound));
  }
  // Hits ask for the stored keys, misses for as many others.
  const uint32_t offset = hit ? 0 : kKeys;
  std::atomic<uint64_t> sink{0};
  auto own = [&](int t, uint64_t i) {
    const auto& key = keys[offset + (i * 7 + static_cast<uint64_t>(t) * 131) % kKeys];
    auto e = cache.check(key);
    if (e) sink.fetch_add(1, std::memory_order_relaxed);
  };
  auto ref = [&](int t, uint64_t i) {
    const auto& id = std::get<ObjectId>(keys[offset + (i * 7 + static_cast<uint64_t>(t) * 131) % kKeys].value);
    std::optional<HalvoError> e;
    {
      std::lock_guard lock(mu);
      auto it = ref_map.find(id);
      if (it != ref_map.end()) e = it->second;
    }
    if (e) sink.fetch_add(1, std::memory_order_relaxed);
  };
  for (auto _ : state) own(0, 0);
  // The smoke run (--benchmark_min_time=0.001) only shows that it runs.
  const bool smoke = state.iterations() < 1'000'000;
  if (threads == 1) {
    // One thread: its CPU time, in alternating blocks.
    uint64_t i = 0;
    uint64_t j = 0;
    bench_ref::compare(state, [&] { own(0, i++); }, [&] { ref(0, j++); }, smoke ? 1 : 15);
  } else {
    // Many threads: wall time of all of them at once, the median of rounds.
    const uint64_t calls = smoke ? 2'000 : 200'000;
    std::vector<double> own_ns;
    std::vector<double> ref_ns;
    for (int r = 0; r < (smoke ? 1 : 15); ++r) {
      own_ns.push_back(threaded_ns(threads, calls, own));
      ref_ns.push_back(threaded_ns(threads, calls, ref));
    }
    bench_ref::report(state, bench_ref::median(own_ns), bench_ref::median(ref_ns));
  }
  benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(BM_FailCacheCheck)->ArgNames({"hit", "threads"})->ArgsProduct({{1, 0}, {1, 8}});

}  // namespace
