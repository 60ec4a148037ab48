// SHA-256 of a 4 MiB chunk through hash_data and ChunkId::calculate (the
// limit is `openssl speed -evp sha256` on the same machine), and the base58
// text of a 32-byte id both ways.
#include <vector>

#include <benchmark/benchmark.h>

#include "tolm_base/objects/chunk_id.h"

namespace {

constexpr size_t kChunk = 4 << 20;

std::vector<uint8_t> chunk_data() {
  std::vector<uint8_t> v(kChunk);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

void BM_HashData4MiB(benchmark::State& state) {
  auto data = chunk_data();
  for (auto _ : state) benchmark::DoNotOptimize(tolm_base::hash_data(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_ChunkIdCalculate4MiB(benchmark::State& state) {
  auto data = chunk_data();
  for (auto _ : state) benchmark::DoNotOptimize(tolm_base::ChunkId::calculate(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

tolm_base::ObjectId sample_id() {
  const uint8_t desc[] = {1, 2, 3};
  return tolm_base::ObjectId::compute(tolm_base::hash_data(desc), {1, std::nullopt, false, true, false});
}

void BM_ObjectIdToBase58(benchmark::State& state) {
  auto id = sample_id();
  for (auto _ : state) benchmark::DoNotOptimize(id.to_string());
}

void BM_ObjectIdFromBase58(benchmark::State& state) {
  auto text = sample_id().to_string();
  for (auto _ : state) benchmark::DoNotOptimize(tolm_base::ObjectId::from_str(text));
}

}  // namespace

BENCHMARK(BM_HashData4MiB);
BENCHMARK(BM_ChunkIdCalculate4MiB);
BENCHMARK(BM_ObjectIdToBase58);
BENCHMARK(BM_ObjectIdFromBase58);
