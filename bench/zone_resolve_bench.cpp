// The zone manager's classification of a request's sender.
//
// KnownZoneDevice: resolve_source_info for a device of the own zone, once
// the own zone is known, beside a bare hash-map lookup of the device plus a
// copy of a RequestSourceInfo (the least any classification costs); goal:
// own / reference <= 10, that is ratio (reference / own) >= 0.1.
//
// NocDevice: requests from devices stored in the noc but not yet in memory:
// noc queries per request over 1000 requests, each from a device not seen
// before (the worst case) and spread over ten devices; goal <= 1.01.

#include <benchmark/benchmark.h>

#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tolm_mini_testing/resolver_test_util.h"
#include "bench_ref.h"
#include "tolm_mini/zone/zone_manager.h"
#include "tolm_test/run_coro.h"

namespace {

using namespace tolm_mini::resolver::test;
using tolm_lib::RequestSourceInfo;
using tolm_mini::zone::ZoneManager;
namespace asio = boost::asio;

// The local device owned by a People that lists it and a second device.
struct Zone {
  Key people_key = make_key();
  ObjectId people_id = object_id(make_people(people_key, {}));
  Key local_key = make_key();
  Device local = make_device(0x01, local_key, people_id, &people_key);
  Device member = make_device(0x02, make_key(), people_id, &people_key);
  ResolverRig rig{local_key, local.clone()};
  std::shared_ptr<ZoneManager> zm;
  Zone() {
    rig.meta->put_object(make_people(people_key, {id_of(local), id_of(member)}));
    zm = ZoneManager::create(rig.noc, rig.devices, rig.meta, rig.verifier, id_of(local));
    auto first = tolm_test::run_coro([zm = zm]() { return zm->current_zone_info(); });
    if (!first.ok()) std::abort();
  }
};

void BM_KnownZoneDevice(benchmark::State& state) {
  Zone z;
  const DeviceId member = id_of(z.member);
  const std::optional<ObjectId> dec;
  asio::io_context ioc;
  auto own_block = [&](uint64_t n) {
    ioc.restart();
    asio::co_spawn(ioc, [&, n]() -> asio::awaitable<void> {
      for (uint64_t i = 0; i < n; ++i) {
        auto r = co_await z.zm->resolve_source_info(member, dec);
        if (!r.ok() || r->zone.zone_category != tolm_lib::DeviceZoneCategory::CurrentZone) std::abort();
        benchmark::DoNotOptimize(r);
      }
    }, asio::detached);
    ioc.run();
  };
  std::unordered_map<DeviceId, RequestSourceInfo> table;
  for (uint8_t i = 0; i < 16; ++i) table.emplace(id_of(make_device(static_cast<uint8_t>(0x80 + i), make_key())), RequestSourceInfo{});
  auto zone_info = RequestSourceInfo::new_zone_dec(dec);
  zone_info.zone.device = member;
  zone_info.zone.zone = z.people_id;
  table.emplace(member, zone_info);
  auto ref_block = [&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      auto it = table.find(member);
      RequestSourceInfo copy = it->second;
      benchmark::DoNotOptimize(copy);
    }
  };
  // The floor any awaited classification pays: a coroutine that only
  // returns the copy, awaited the same way.
  auto bare = [&](DeviceId d) -> asio::awaitable<tolm_base::HalvoResult<RequestSourceInfo>> {
    co_return table.find(d)->second;
  };
  auto floor_block = [&](uint64_t n) {
    ioc.restart();
    asio::co_spawn(ioc, [&, n]() -> asio::awaitable<void> {
      for (uint64_t i = 0; i < n; ++i) {
        auto r = co_await bare(member);
        benchmark::DoNotOptimize(r);
      }
    }, asio::detached);
    ioc.run();
  };
  constexpr uint64_t kOwnBlock = 20000;
  constexpr uint64_t kRefBlock = 200000;
  for (auto _ : state) {
    std::vector<double> own_ns;
    std::vector<double> ref_ns;
    std::vector<double> floor_ns;
    for (int r = 0; r < 11; ++r) {
      own_ns.push_back(bench_ref::cpu_seconds_of([&] { own_block(kOwnBlock); }) * 1e9 / kOwnBlock);
      ref_ns.push_back(bench_ref::cpu_seconds_of([&] { ref_block(kRefBlock); }) * 1e9 / kRefBlock);
      floor_ns.push_back(bench_ref::cpu_seconds_of([&] { floor_block(kOwnBlock); }) * 1e9 / kOwnBlock);
    }
    bench_ref::report(state, bench_ref::median(own_ns), bench_ref::median(ref_ns));
    state.counters["await_floor_ns"] = bench_ref::median(floor_ns);
  }
}
BENCHMARK(BM_KnownZoneDevice)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NocDevice(benchmark::State& state) {
  const size_t distinct = static_cast<size_t>(state.range(0));
  constexpr size_t kRequests = 1000;
  for (auto _ : state) {
    Zone z;
    std::vector<DeviceId> devices;
    const Key k = make_key();
    for (size_t i = 0; i < distinct; ++i) {
      Device d = make_device(static_cast<uint8_t>(i), k, z.people_id, nullptr, tolm_base::DeviceCategory::PC,
                             1000 + i);
      d.desc.create_time = 10 + i;  // a distinct id per device
      devices.push_back(id_of(d));
      z.rig.noc->put_raw(object_id(d), raw_of(d));
    }
    const size_t before = z.rig.noc->gets();
    auto ok = tolm_test::run_coro([&]() -> asio::awaitable<bool> {
      for (size_t i = 0; i < kRequests; ++i) {
        auto r = co_await z.zm->resolve_source_info(devices[i % distinct], std::nullopt);
        if (!r.ok()) co_return false;
      }
      co_return true;
    });
    if (!ok) std::abort();
    state.counters["noc_queries_per_request"] = double(z.rig.noc->gets() - before) / double(kRequests);
  }
}
BENCHMARK(BM_NocDevice)->Arg(1000)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
