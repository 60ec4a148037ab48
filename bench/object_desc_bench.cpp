// Measure + encode + decode of one Device desc with its common fields, an
// owner, an area and a secp256k1 key: the desc work of every device object
// the daemon reads or writes.
#include <vector>

#include <benchmark/benchmark.h>

#include "tolm_base_testing/desc_test_support.h"
#include "tolm_base/objects/device.h"

namespace {

namespace dt = tolm_base::objects::desc_test;
using DeviceDesc = tolm_base::NamedObjectDesc<tolm_base::DeviceDescContent>;

DeviceDesc make_device() {
  tolm_base::UniqueId::Bytes uid;
  uid.fill(0x42);
  DeviceDesc d(tolm_base::DeviceDescContent{tolm_base::UniqueId(uid)});
  d.create_time = 13'300'000'000'000'000;
  d.owner = dt::id_of(7);
  d.area = *tolm_base::Area::create(300, 9, 4000, 7);
  d.public_key = dt::test_key();
  return d;
}

void BM_DeviceDescMeasureEncodeDecode(benchmark::State& state) {
  const DeviceDesc d = make_device();
  std::vector<uint8_t> buf(*d.raw_measure(std::nullopt));
  for (auto _ : state) {
    tolm_base::NamedObjectContext ctx(d.obj_type, 0);
    auto n = d.raw_measure_with_context(ctx, std::nullopt);
    auto rest = ctx.raw_encode(buf, std::nullopt);
    auto left = d.raw_encode_with_context(*rest, ctx, std::nullopt);
    auto back = DeviceDesc::raw_decode(buf);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceDescMeasureEncodeDecode);

void BM_DeviceDescHashValue(benchmark::State& state) {
  const DeviceDesc d = make_device();
  for (auto _ : state) benchmark::DoNotOptimize(d.raw_hash_value());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceDescHashValue);

}  // namespace
