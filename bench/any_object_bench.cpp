// AnyNamedObject decode and encode of a Device and a File: the work of every
// object that reaches the object stores and resolvers from MySQL or the
// network. Items are objects (one decode plus one encode each).
#include <vector>

#include <benchmark/benchmark.h>

#include "../src/tolm-base/objects/standard_samples_test_support.h"

namespace {

namespace samples = tolm_base::objects::samples;
using tolm_base::AnyNamedObject;
using tolm_base::ObjectTypeCode;

std::vector<uint8_t> sample_bytes(ObjectTypeCode code) {
  for (const auto& s : samples::one_of_each_standard_type()) {
    if (s.obj_type_code() == code) return *s.to_vec();
  }
  return {};
}

void decode_encode(benchmark::State& state, ObjectTypeCode code) {
  const std::vector<uint8_t> in = sample_bytes(code);
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    auto obj = AnyNamedObject::raw_decode(in);
    auto rest = obj->first.raw_encode(out, std::nullopt);
    benchmark::DoNotOptimize(rest);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_AnyDecodeEncodeDevice(benchmark::State& state) { decode_encode(state, ObjectTypeCode::Device); }
void BM_AnyDecodeEncodeFile(benchmark::State& state) { decode_encode(state, ObjectTypeCode::File); }

}  // namespace

BENCHMARK(BM_AnyDecodeEncodeDevice);
BENCHMARK(BM_AnyDecodeEncodeFile);
