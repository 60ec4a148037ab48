// AnyNamedObject decode and encode of a Device and a File: the work of every
// object that reaches the object stores and resolvers from MySQL or the
// network. Items are objects (one decode plus one encode each). The Device
// carries the File beside it (bench_ref.h counters, ratio = File's time /
// Device's time): a device seen before should cost at most twice a file.
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ref.h"

#include "tolm_base_testing/standard_samples_test_support.h"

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

// One decode and one encode of the bytes.
class DecodeEncode {
 public:
  explicit DecodeEncode(ObjectTypeCode code) : in_(sample_bytes(code)), out_(in_.size()) {}
  void operator()() {
    auto obj = AnyNamedObject::raw_decode(in_);
    auto rest = obj->first.raw_encode(out_, std::nullopt);
    benchmark::DoNotOptimize(rest);
    benchmark::DoNotOptimize(out_.data());
  }
  size_t size() const { return in_.size(); }

 private:
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
};

void decode_encode(benchmark::State& state, ObjectTypeCode code) {
  DecodeEncode own(code);
  for (auto _ : state) own();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(own.size()));
  if (code == ObjectTypeCode::Device) {
    DecodeEncode file(ObjectTypeCode::File);
    bench_ref::compare(state, own, file);
  }
}

void BM_AnyDecodeEncodeDevice(benchmark::State& state) { decode_encode(state, ObjectTypeCode::Device); }
void BM_AnyDecodeEncodeFile(benchmark::State& state) { decode_encode(state, ObjectTypeCode::File); }

}  // namespace

BENCHMARK(BM_AnyDecodeEncodeDevice);
BENCHMARK(BM_AnyDecodeEncodeFile);
