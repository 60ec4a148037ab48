// Decoding a meta-chain block: a V3 block of 1000 Tx objects (each with three
// bodies, a body content and one desc signature) and their receipts, the
// largest answer the meta client reads. Beside it, in the same run, the
// any-object decode of the same 1000 Tx objects as standard objects, one
// after another (ratio = block rate / reference rate, by bytes; goal >= 0.5),
// and a memcpy of the block's bytes. Allocations per Tx are counted for both
// decodes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bench_ref.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base_meta/block/meta_block.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
void count_malloc(const volatile void*, size_t) { g_allocs.fetch_add(1, std::memory_order_relaxed); }
void ignore_free(const volatile void*) {}
}  // namespace

// Allocations are counted by the sanitizer runtime's hook where it is linked
// (its own operator new then takes the place of the weak one below), and by
// the weak operator new elsewhere.
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                                               void (*)(const volatile void*));
namespace {
[[maybe_unused]] const bool g_hooked = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                       __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free) != 0;
}  // namespace

__attribute__((weak)) void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((weak)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((weak)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace raw = tolm_base::codec::raw;
using tolm_base::AnyNamedObject;
using tolm_base::ObjectId;

constexpr size_t kTxCount = 1000;

ObjectId meta_id_of(uint8_t b, uint32_t n) {
  ObjectId::Bytes bytes;
  bytes.fill(b);
  raw::store_be<uint32_t>(bytes.data() + 28, n);
  return ObjectId(bytes);
}

void put_usize(std::vector<uint8_t>& out, uint64_t n) {
  std::vector<uint8_t> b(raw::usize_width(n));
  (void)raw::encode_usize(n, b);
  out.insert(out.end(), b.begin(), b.end());
}
template <class T>
void put_be(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  raw::store_be<T>(b, v);
  out.insert(out.end(), b, b + sizeof(T));
}
void put_id(std::vector<uint8_t>& out, const ObjectId& id) {
  out.insert(out.end(), id.as_array().begin(), id.as_array().end());
}

// The meta body list of one transaction: a coin amount (tag 22), an id
// (tag 6) and a text (tag 13), behind its count.
std::vector<uint8_t> body_list(uint32_t n) {
  std::vector<uint8_t> out{3};
  out.insert(out.end(), {22, 0, 0});
  put_be<int64_t>(out, 1000 + n);
  out.push_back(6);
  put_id(out, meta_id_of(0x66, n));
  out.push_back(13);
  put_be<uint16_t>(out, 8);
  out.insert(out.end(), {'t', 'r', 'a', 'n', 's', 'f', 'e', 'r'});
  return out;
}

// The Tx as the standard encoder writes it: its desc body bytes are the meta
// list, so the meta decoder and the standard one read the same object.
std::vector<uint8_t> tx_bytes(uint32_t n) {
  using tolm_base::objects::object_impl::Tx;
  tolm_base::TxDescContent content;
  content.nonce = n;
  content.caller = tolm_base::TxCaller::id(meta_id_of(0x33, n));
  content.gas_coin_id = 0;
  content.gas_price = 10;
  content.max_fee = 10000;
  content.body.body = body_list(n);
  Tx tx;
  tx.desc = Tx::DescType(std::move(content));
  tx.desc.create_time = 13'359'032'430'123'000ull + n;
  tx.body = Tx::BodyType{std::nullopt, 13'359'032'430'124'000ull, tolm_base::TxBodyContent{std::vector<uint8_t>(48, 7)},
                         std::nullopt};
  std::vector<uint8_t> sig(64, 0x5a);
  auto sign = tolm_base::crypto::SignData::create(tolm_base::crypto::SignData::Kind::Ecc, sig);
  tx.signs = tolm_base::crypto::ObjectSigns(
      std::vector<tolm_base::crypto::Signature>{tolm_base::crypto::Signature(
          tolm_base::crypto::SignatureSource::ref_index(0), 0, 13'359'032'430'125'000ull, *sign)},
      std::nullopt);
  return *raw::to_vec(tx);
}

struct Sample {
  std::vector<uint8_t> block;
  std::vector<std::vector<uint8_t>> txs;
  size_t tx_bytes = 0;
};

// A V3 block assembled around the transactions: a V2 desc, a body of the
// transactions, one bare receipt each and no events.
Sample make_sample() {
  Sample s;
  std::vector<uint8_t> content{2};
  put_usize(content, kTxCount);
  for (uint32_t i = 0; i < kTxCount; ++i) {
    s.txs.push_back(tx_bytes(i));
    s.tx_bytes += s.txs.back().size();
    content.insert(content.end(), s.txs.back().begin(), s.txs.back().end());
  }
  put_usize(content, kTxCount);
  for (uint32_t i = 0; i < kTxCount; ++i) {
    put_be<uint32_t>(content, 0);
    put_be<uint32_t>(content, 100 + i);
    content.insert(content.end(), {0, 0, 0});
  }
  content.push_back(0);
  std::vector<uint8_t>& b = s.block;
  put_be<uint16_t>(b, 303);
  put_be<uint16_t>(b, 0x0002);
  b.insert(b.end(), {0, 0});
  put_be<uint16_t>(b, 201);
  b.push_back(1);
  put_be<int64_t>(b, 42);
  for (uint8_t k = 1; k <= 6; ++k) put_id(b, meta_id_of(k, 0));
  b.push_back(0);
  put_be<uint64_t>(b, 13'359'032'430'126'000ull);
  b.insert(b.end(), {0, 0});
  put_usize(b, content.size());
  b.insert(b.end(), content.begin(), content.end());
  return s;
}

void BM_MetaBlockDecode(benchmark::State& state) {
  const Sample s = make_sample();
  auto decode_block = [&] {
    auto d = raw::decode<tolm_base_meta::block::MetaBlock>(s.block);
    if (!d) std::abort();
    benchmark::DoNotOptimize(d);
  };
  auto decode_standard = [&] {
    for (const auto& tx : s.txs) {
      auto d = AnyNamedObject::raw_decode(tx);
      if (!d) std::abort();
      benchmark::DoNotOptimize(d);
    }
  };
  std::vector<uint8_t> copy(s.block.size());
  auto copy_block = [&] {
    std::memcpy(copy.data(), s.block.data(), s.block.size());
    benchmark::ClobberMemory();
  };
  auto allocs_per_tx = [](auto& f) {
    const uint64_t before = g_allocs.load();
    f();
    return double(g_allocs.load() - before) / double(kTxCount);
  };
  for (auto _ : state) decode_block();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.block.size()));
  bench_ref::compare_rate(state, decode_block, s.block.size(), decode_standard, s.tx_bytes);
  const auto m = bench_ref::alternate(copy_block, copy_block, 3);
  state.counters["memcpy_GBps"] = double(s.block.size()) / m.own_ns;
  state.counters["block_bytes"] = double(s.block.size());
  state.counters["allocs_per_tx"] = allocs_per_tx(decode_block);
  state.counters["ref_allocs_per_tx"] = allocs_per_tx(decode_standard);
}

}  // namespace

BENCHMARK(BM_MetaBlockDecode)->Unit(benchmark::kMicrosecond);
