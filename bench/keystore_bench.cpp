// The key store's two hot paths beside what they cannot do without
// (bench_ref.h counters; ratio = reference time / own time):
//  - a box lookup that hits, among 10,000 keys on the system clock, against
//    a bare std::unordered_map probe under a std::mutex over the same
//    320,000 indexed hashes (goal: ratio >= 1/3);
//  - the scan that the first miss of a new minute runs over 12,500 keys,
//    against the 12,500 SHA-256 mix hashes that scan has to compute (goal:
//    ratio >= 0.8). /0: a full index, so each scan is followed by the batch
//    purge of what it retired, as in a full store that has run for a while;
//    /1: the purge comes once in 32 scans.
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ref.h"

#include "tolm_base/objects/unique_id.h"
#include "tolm_yro/history/keystore.h"

namespace {

using namespace std::chrono_literals;
using tolm_yro::history::AesKey;
using tolm_yro::history::DeviceId;
using tolm_yro::history::Keystore;
using tolm_yro::history::KeystoreConfig;
using tolm_yro::history::KeyMixHash;
using tolm_yro::history::MixAesKey;
using tolm_yro::types::ManualWallClock;

DeviceId remote_id(uint32_t n) {
  tolm_base::UniqueId::Bytes b{};
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  tolm_base::DeviceDesc desc(tolm_base::DeviceDescContent{tolm_base::UniqueId(b)});
  static const tolm_base::crypto::PublicKey key = *tolm_base::crypto::PrivateKey::generate_secp256k1()->public_key();
  desc.public_key = key;
  return *tolm_base::device_id(desc);
}

std::unique_ptr<Keystore> open_store(KeystoreConfig config, std::shared_ptr<const tolm_yro::types::WallClock> clock) {
  auto local = *tolm_base::crypto::PrivateKey::generate_secp256k1();
  tolm_base::DeviceDesc desc;
  desc.public_key = *local.public_key();
  return std::make_unique<Keystore>(local, desc, config, std::move(clock));
}

struct Hasher {
  size_t operator()(const KeyMixHash& h) const noexcept {
    uint64_t v;
    std::memcpy(&v, h.bytes.data(), sizeof(v));
    return static_cast<size_t>(v);
  }
};

void BM_KeystoreHitAmong10000Keys(benchmark::State& state) {
  constexpr uint32_t kKeys = 10000;
  auto store = open_store(KeystoreConfig{}, nullptr);
  std::vector<MixAesKey> keys;
  std::vector<DeviceId> remotes;
  for (uint32_t i = 0; i < kKeys; ++i) {
    keys.push_back(MixAesKey{*AesKey::random(), *AesKey::random()});
    remotes.push_back(remote_id(i));
    store->add_key(keys.back(), remotes.back());
  }
  const uint64_t minute = store->unix_minute();
  std::vector<KeyMixHash> probes;
  // The reference indexes what the store indexes: base and 31 salted hashes.
  struct Found {
    DeviceId remote;
    uint32_t index;
  };
  std::unordered_map<KeyMixHash, Found, Hasher> bare;
  bare.reserve(size_t{kKeys} * 32);
  for (uint32_t i = 0; i < kKeys; ++i) {
    bare.emplace(keys[i].base_hash(), Found{remotes[i], i});
    for (uint64_t m = minute - 15; m <= minute + 15; ++m) bare.emplace(keys[i].salted_hash(m), Found{remotes[i], i});
    probes.push_back(keys[i].salted_hash(minute));
  }
  // Visited in a scattered order, as boxes of many remotes arrive.
  std::vector<size_t> order(kKeys);
  for (size_t i = 0; i < kKeys; ++i) order[i] = (i * 7919) % kKeys;

  size_t at = 0;
  auto own = [&] {
    auto f = store->get_key_by_mix_hash(probes[order[at]], true, true);
    benchmark::DoNotOptimize(f);
    if (++at == kKeys) at = 0;
  };
  std::mutex mu;
  size_t ref_at = 0;
  auto ref = [&] {
    std::lock_guard lock(mu);
    auto it = bare.find(probes[order[ref_at]]);
    benchmark::DoNotOptimize(it->second);
    if (++ref_at == kKeys) ref_at = 0;
  };
  for (auto _ : state) own();
  bench_ref::compare(state, own, ref);
}
BENCHMARK(BM_KeystoreHitAmong10000Keys);

void BM_KeystoreMinuteScanOf12500Keys(benchmark::State& state) {
  constexpr uint32_t kKeys = 12500;
  // 12,500 keys stay below the eviction limit of 5/4 x 10,001, and their
  // index is full: every scan is followed by the purge of what it retired.
  // With a capacity of 20,000 the purge comes once in 32 scans.
  KeystoreConfig config;
  config.capacity = state.range(0) == 0 ? 10001 : 20000;
  config.active_time = std::chrono::hours(24 * 365 * 10);
  auto clock = std::make_shared<ManualWallClock>(tolm_yro::types::wall_time_from_unix_secs(1700000000));
  auto store = open_store(config, clock);
  std::vector<MixAesKey> keys;
  for (uint32_t i = 0; i < kKeys; ++i) {
    keys.push_back(MixAesKey{*AesKey::random(), *AesKey::random()});
    store->add_key(keys.back(), remote_id(i));
  }
  KeyMixHash unknown = MixAesKey{*AesKey::random(), *AesKey::random()}.base_hash();
  auto own = [&] {
    clock->advance(60s);
    auto f = store->get_key_by_mix_hash(unknown, false, false);
    benchmark::DoNotOptimize(f);
  };
  uint64_t minute = 0;
  auto ref = [&] {
    ++minute;
    for (const auto& k : keys) {
      KeyMixHash h = k.salted_hash(minute);
      benchmark::DoNotOptimize(h);
    }
  };
  for (auto _ : state) own();
  bench_ref::compare(state, own, ref);
  auto counts = store->counts_for_test();
  state.counters["keys"] = static_cast<double>(counts.current_keys + counts.older_keys);
}
BENCHMARK(BM_KeystoreMinuteScanOf12500Keys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
