// Answering one chain challenge on a stored contract by arbitration, the
// costly stage: the upper tree over the contract's chunk roots (one meta
// root and the stored roots of its chunks), the path through the challenged
// chunk's stored upper layers, and one read of that chunk from a chunk cache
// on a temporary directory for the layers below. The stored records come
// from memory instead of MySQL, and the chain RPC is left out. Latency is
// wall time per answer (the chunk read runs on the blocking pool); the
// reference, timed the same way in alternation with it, is one 4 MiB memcpy.
//   TOLM_BENCH_CHUNKS=256 build/release/bench/chain_challenge_bench   (1 GiB)
// The default of 4 chunks keeps the smoke run short.
//
// BM_LeafCheck: the check of a first answer's leaf against its chunk's
// stored merkle data (the 64 KiB block under the leaf read with pread on the
// blocking pool, its 64 leaves and subtree hashed, the result compared with
// the stored node), beside the answer's own read of the 1024-byte leaf and
// its reply hash without the check, timed the same way in alternation. The
// record comes from memory here; the daemon reads it from MySQL once per
// answer.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_ref.h"
#include "chunk_cache/local_chunk_cache.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/temp_dir.h"
#include "zel_revev/local_store/local_store.h"
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"
#include "zel_rivo_revev/merkle/leaf_check.h"
#include "zel_rivo_revev/merkle/merkle_chunk_reader.h"
#include "zel_rivo_revev/merkle/merkle_tree_reader.h"
#include "zel_rivo_revev/zel/challenge_answer.h"

namespace {

namespace fs = std::filesystem;
namespace merkle = zel_rivo_revev::merkle;
using tolm_base::ChunkId;
using tolm_base::HashValue;
constexpr uint32_t kChunkSize = 4u << 20;

// The chunk_merkle rows of the contract's chunks.
class Records final : public merkle::ChunkMerkleSource {
 public:
  std::map<ChunkId, zel_revev::mysql_store::ChunkMerkleRecord> rows;
  merkle::Task<zel_revev::mysql_store::ChunkMerkleRecord> get_chunk_merkle(ChunkId chunk, uint32_t) override {
    co_return rows.at(chunk);
  }
};

struct StoredContract {
  // Removed last, after the store that reads it.
  std::unique_ptr<tolm_test::TestTempDir> tmp = std::make_unique<tolm_test::TestTempDir>();
  fs::path dir = tmp->path();
  std::shared_ptr<zel_revev::local_store::LocalStore> local;
  std::shared_ptr<Records> records = std::make_shared<Records>();
  std::vector<merkle::ChunkMerkleNodes::Entry> entries;  // meta root first, then the chunks
  std::vector<ChunkId> ids;
  HashValue root;
};

StoredContract& stored_contract() {
  static StoredContract c = [] {
    StoredContract out;
    size_t n = 4;
    if (const char* env = std::getenv("TOLM_BENCH_CHUNKS")) n = std::strtoul(env, nullptr, 10);
    auto cache = chunk_cache::LocalChunkCache::create_sync("default", {{out.dir.string(), uint64_t{4} << 40}});
    if (!cache.ok()) std::abort();
    auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
    manager->set_cache(*cache);
    out.local = std::make_shared<zel_revev::local_store::RevevLocalStore>(manager);
    HashValue::Bytes meta{};
    meta.fill(0x5A);
    out.entries.emplace_back(ChunkId(), HashValue(meta));
    out.ids.push_back(ChunkId());
    std::mt19937_64 rng(7);
    std::vector<uint8_t> data(kChunkSize);
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < data.size(); k += 8) {
        uint64_t v = rng();
        std::memcpy(data.data() + k, &v, 8);
      }
      auto dg = zel_revev::revev_chunk_cache::digest_chunk(data, kChunkSize);
      if (!dg.ok() || !dg->tree || !dg->tree->ok()) std::abort();
      const auto& tree = **dg->tree;
      auto local = out.local;
      const ChunkId id = dg->id;
      if (!tolm_test::run_coro([local, id, &data]() { return local->put_chunk(id, data); }).ok()) std::abort();
      out.records->rows[id] = zel_revev::mysql_store::ChunkMerkleRecord{tree.root, tree.upper};
      out.entries.emplace_back(id, tree.root);
      out.ids.push_back(id);
    }
    return out;
  }();
  return c;
}

// What ZelChain's arbitration computes between its store reads and its push.
tolm_base::HalvoResult<merkle::MerkleLeafProof> answer(StoredContract& c, uint64_t leaf,
                                                       std::shared_ptr<merkle::ChunkMerkleNodes>* kept) {
  return tolm_test::run_coro([&c, leaf, kept]() -> merkle::Task<merkle::MerkleLeafProof> {
    HALVO_CO_TRY(uint32_t base, zel_rivo_revev::zel::chunk_root_layer(kChunkSize));
    HALVO_CO_TRY(auto nodes, merkle::ChunkMerkleNodes::create(static_cast<uint16_t>(base), kChunkSize, c.entries,
                                                              c.records));
    HALVO_CO_TRY(auto data, merkle::MerkleChunkReader::create(c.local, c.ids, kChunkSize));
    HALVO_CO_TRY(HashValue root, co_await zel_revev::merkle::build_upper_layers(*nodes, static_cast<uint16_t>(base)));
    c.root = root;
    if (kept) *kept = nodes;
    merkle::MerkleTreeReader reader(nodes, std::shared_ptr<merkle::MerkleChunkReader>(std::move(data)));
    co_return co_await reader.leaf_proof(leaf);
  });
}

// Wall times of the answer and of its reference, one pair per iteration;
// their medians reported, the answer's also as `counter` in `unit`.
struct AnswerTimes {
  std::vector<double> own_ns, ref_ns;
  using Clock = std::chrono::steady_clock;
  void add(benchmark::State& state, Clock::time_point t0, Clock::time_point t1, Clock::time_point t2) {
    const double own = std::chrono::duration<double>(t1 - t0).count();
    own_ns.push_back(own * 1e9);
    ref_ns.push_back(std::chrono::duration<double>(t2 - t1).count() * 1e9);
    state.SetIterationTime(own);
  }
  void report(benchmark::State& state, const char* counter, double unit_ns) const {
    if (own_ns.empty()) return;
    const double own = bench_ref::median(own_ns);
    bench_ref::report(state, own, bench_ref::median(ref_ns));
    state.counters[counter] = own / unit_ns;
  }
};

void BM_ArbitrationAnswer(benchmark::State& state) {
  StoredContract& c = stored_contract();
  const uint64_t per_chunk = kChunkSize / zel_rivo_revev::zel::kLeafSize;
  const uint64_t chunk_leaves = per_chunk * (c.ids.size() - 1);
  std::vector<uint8_t> from(kChunkSize, 1), to(kChunkSize);
  std::mt19937_64 rng(11);
  AnswerTimes times;
  using clock = AnswerTimes::Clock;
  for (auto _ : state) {
    const uint64_t leaf = per_chunk + rng() % chunk_leaves;  // past the meta piece
    const auto t0 = clock::now();
    auto proof = answer(c, leaf, nullptr);
    const auto t1 = clock::now();
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    const auto t2 = clock::now();
    if (!proof.ok()) {
      state.SkipWithError(proof.error().to_string().c_str());
      break;
    }
    if (proof->data.size() != zel_rivo_revev::zel::kLeafSize || merkle::fold_leaf_proof(*proof, leaf) != c.root) {
      state.SkipWithError("the answer does not fold to the contract root");
      break;
    }
    times.add(state, t0, t1, t2);
  }
  times.report(state, "answer_ms", 1e6);
  state.counters["contract_MiB"] = static_cast<double>(c.ids.size() - 1) * (kChunkSize >> 20);
}
BENCHMARK(BM_ArbitrationAnswer)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LeafCheck(benchmark::State& state) {
  StoredContract& c = stored_contract();
  const uint64_t per_chunk = kChunkSize / zel_rivo_revev::zel::kLeafSize;
  std::mt19937_64 rng(13);
  AnswerTimes times;
  using clock = AnswerTimes::Clock;
  const tolm_base::ObjectId contract;
  for (auto _ : state) {
    const ChunkId chunk = c.ids[1 + rng() % (c.ids.size() - 1)];
    const uint64_t off = (rng() % per_chunk) * zel_rivo_revev::zel::kLeafSize;
    const auto t0 = clock::now();
    auto checked = tolm_test::run_coro([&c, chunk, off, contract]() -> merkle::Task<std::vector<uint8_t>> {
      merkle::CheckedChunkReads reads(c.local, c.records, kChunkSize, contract);
      co_return co_await reads.read(chunk, off, off + zel_rivo_revev::zel::kLeafSize);
    });
    const auto t1 = clock::now();
    auto plain = tolm_test::run_coro([&c, chunk, off]() { return c.local->read_chunk_range(chunk, off, off + 1024); });
    const HashValue reply = plain.ok() ? zel_rivo_revev::zel::reply_hash(*plain, "nonce") : HashValue();
    benchmark::DoNotOptimize(reply);
    const auto t2 = clock::now();
    if (!checked.ok() || !plain.ok() || *checked != *plain) {
      state.SkipWithError(checked.ok() ? "the checked leaf differs from the plain read" : checked.error().to_string().c_str());
      break;
    }
    times.add(state, t0, t1, t2);
  }
  times.report(state, "check_us", 1e3);
}
BENCHMARK(BM_LeafCheck)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
