// Encode and decode of a vector of small structures through the raw codec.
// Each carries beside it (bench_ref.h counters) a memcpy of the same
// encoded bytes the codec writes or reads, in cache as the codec's own work
// is; ratio = codec rate / memcpy rate. BM_RawDecode makes a new vector
// each pass (its allocation, records and their freeing are in the figure);
// BM_RawDecodeOver decodes into one vector kept across passes;
// BM_RawDecodeFloor makes and frees the fresh vector without decoding.
// BM_Memcpy is the reference alone.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ref.h"
#include "tolm_base/codec/raw/raw.h"

namespace raw = tolm_base::codec::raw;

namespace {

struct Item {
  uint32_t id = 0;
  uint64_t size = 0;
  std::optional<uint16_t> flags;
  std::string name;
  HALVO_RAW_FIELDS(id, size, flags, name)
};

std::vector<Item> make_items(size_t n, size_t first_name = 0) {
  std::vector<Item> items(n);
  for (size_t i = 0; i < n; ++i) {
    items[i].id = static_cast<uint32_t>(i);
    items[i].size = i * 4096;
    if (i % 2) items[i].flags = static_cast<uint16_t>(i);
    items[i].name = "chunk-" + std::to_string(first_name + i);
  }
  return items;
}

// The reference: a memcpy of each of the messages the codec passes over,
// into a buffer of its size.
class RawMessageCopy {
 public:
  explicit RawMessageCopy(std::vector<std::vector<uint8_t>> messages) : from_(std::move(messages)) {
    for (const auto& m : from_) to_.emplace_back(m.size());
  }
  size_t bytes() const {
    size_t n = 0;
    for (const auto& m : from_) n += m.size();
    return n;
  }
  void operator()() {
    for (size_t i = 0; i < from_.size(); ++i) {
      std::memcpy(to_[i].data(), from_[i].data(), from_[i].size());
      benchmark::DoNotOptimize(to_[i].data());
      benchmark::ClobberMemory();
    }
  }

 private:
  std::vector<std::vector<uint8_t>> from_;
  std::vector<std::vector<uint8_t>> to_;
};

void BM_RawEncode(benchmark::State& state) {
  auto items = make_items(static_cast<size_t>(state.range(0)));
  size_t n = *raw::measure(items);
  std::vector<uint8_t> buf(n);
  auto own = [&] {
    auto rest = raw::encode(items, raw::MutBytes(buf));
    benchmark::DoNotOptimize(rest);
  };
  for (auto _ : state) own();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  RawMessageCopy ref({buf});
  bench_ref::compare_rate(state, own, n, ref, ref.bytes());
}

void BM_RawDecode(benchmark::State& state) {
  auto items = make_items(static_cast<size_t>(state.range(0)));
  auto bytes = *raw::to_vec(items);
  auto own = [&] {
    auto r = raw::decode<std::vector<Item>>(bytes);
    benchmark::DoNotOptimize(r);
  };
  for (auto _ : state) own();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  RawMessageCopy ref({bytes});
  bench_ref::compare_rate(state, own, bytes.size(), ref, ref.bytes());
}

// What BM_RawDecode pays before any byte is decoded: the same vector of
// records made (reserved, each element made in place as a decode makes it)
// and freed, at the decode's byte count so the rates compare. The decode's
// rate cannot pass this one.
void BM_RawDecodeFloor(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  RawMessageCopy ref({*raw::to_vec(make_items(n))});
  const size_t bytes = ref.bytes();
  auto own = [&] {
    std::vector<Item> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i) v.emplace_back();
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
  };
  for (auto _ : state) own();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  bench_ref::compare_rate(state, own, bytes, ref, ref.bytes());
}

// The same decode by a caller that reads message after message into one
// value: the records and their texts' storage are made once, not per pass.
// Two messages take turns, the second's names longer than the first's, so
// texts grow and shrink as they would from message to message.
void BM_RawDecodeOver(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto first = *raw::to_vec(make_items(n));
  const auto second = *raw::to_vec(make_items(n, 100000));
  const size_t bytes = first.size() + second.size();
  std::vector<Item> out;
  auto own = [&] {
    for (const auto* msg : {&first, &second}) {
      auto r = raw::decode_over(out, *msg);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  };
  for (auto _ : state) own();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  RawMessageCopy ref({first, second});
  bench_ref::compare_rate(state, own, bytes, ref, ref.bytes());
}

void BM_Memcpy(benchmark::State& state) {
  auto bytes = *raw::to_vec(make_items(static_cast<size_t>(state.range(0))));
  std::vector<uint8_t> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(BM_RawEncode)->Arg(16)->Arg(1024);
BENCHMARK(BM_RawDecode)->Arg(16)->Arg(1024);
BENCHMARK(BM_RawDecodeFloor)->Arg(16)->Arg(1024);
BENCHMARK(BM_RawDecodeOver)->Arg(16)->Arg(1024);
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(1024);
