// Merkle work of the miner.
//  - IndexChunk: the hashing job of indexing a 4 MiB chunk with a 4 MiB chunk
//    size (chunk id, 4096 leaves, 4095 parents, stored layers), on one core,
//    beside one single-stream SHA-256 pass (OpenSSL EVP) over the same 4 MiB
//    timed in the same loop (thread CPU time); "ratio" = its MB/s over the pass's. The naive
//    form (id pass, then a single-stream leaf pass) runs as a second case.
//  - LeafProof1GiB: one leaf proof of a 1 GiB contract (256 slots of 4 MiB):
//    one chunk read from the chunk cache, one 64 KiB block tree, and the
//    stored nodes up to the root.
#include <ctime>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/evp.h>

#include "chunk_cache/local_chunk_cache.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/temp_dir.h"
#include "zel_revev/local_store/local_store.h"
#include "zel_revev/merkle/merkle_tree.h"
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"
#include "zel_rivo_revev/merkle/merkle_chunk_reader.h"

namespace {

namespace fs = std::filesystem;
namespace zm = zel_revev::merkle;
namespace rm = zel_rivo_revev::merkle;

// Time on this thread's CPU: the figure is per core and stays readable on a
// loaded machine, where wall time also counts the time others ran.
struct ThreadClock {
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};

constexpr uint32_t kMerkleChunk = 4 * 1024 * 1024;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t x = rng();
    std::memcpy(v.data() + i, &x, 8);
  }
  return v;
}

double evp_pass(const std::vector<uint8_t>& data) {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t out[32];
  unsigned len = 0;
  const double t = ThreadClock::now();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinal_ex(ctx, out, &len);
  benchmark::DoNotOptimize(out);
  return ThreadClock::now() - t;
}

// The naive form: the chunk id in one pass, the leaves one stream at a time
// in a second.
tolm_base::HashValue naive_index(const std::vector<uint8_t>& data) {
  auto id = tolm_base::ChunkId::calculate(data);
  benchmark::DoNotOptimize(id);
  auto tree = zm::MerkleTree::create(kMerkleChunk / 1024);
  auto root = tree->build_padded(data, kMerkleChunk, zm::single_stream_sha256());
  auto upper = tree->get_layer(zm::kStoredFromLayer);
  benchmark::DoNotOptimize(upper);
  return *root;
}

void BM_IndexChunk(benchmark::State& state) {
  const bool naive = state.range(0) == 1;
  const auto data = random_bytes(kMerkleChunk, 1);
  double ref = 0;
  double mine = 0;
  for (auto _ : state) {
    ref += evp_pass(data);
    const double t = ThreadClock::now();
    if (naive) {
      benchmark::DoNotOptimize(naive_index(data));
    } else {
      auto d = zel_revev::revev_chunk_cache::digest_chunk(data, kMerkleChunk);
      benchmark::DoNotOptimize(d);
    }
    const double s = ThreadClock::now() - t;
    mine += s;
    state.SetIterationTime(s);
  }
  const double n = static_cast<double>(state.iterations());
  const double mbps = kMerkleChunk / 1e6 * n / mine;
  const double ref_mbps = kMerkleChunk / 1e6 * n / ref;
  state.counters["MBps"] = mbps;
  state.counters["sha256_pass_MBps"] = ref_mbps;
  state.counters["ratio"] = mbps / ref_mbps;
  state.SetLabel(naive ? "naive: id pass + single-stream leaves" : std::string(zm::best_sha256().name()));
}
BENCHMARK(BM_IndexChunk)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

class MemSource final : public rm::ChunkMerkleSource {
 public:
  zel_revev::mysql_store::ChunkMerkleRecord rec;
  zm::Task<zel_revev::mysql_store::ChunkMerkleRecord> get_chunk_merkle(rm::ChunkId, uint32_t) override { co_return rec; }
};

void BM_LeafProof1GiB(benchmark::State& state) {
  const tolm_test::TestTempDir temp;
  const fs::path dir = temp.path();
  auto cache = chunk_cache::LocalChunkCache::create_sync("default", {{dir, uint64_t{4} << 30}});
  auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
  manager->set_cache(*cache);
  std::shared_ptr<zel_revev::local_store::LocalStore> local =
      std::make_shared<zel_revev::local_store::RevevLocalStore>(manager);
  const auto data = random_bytes(kMerkleChunk, 2);
  const auto id = tolm_chunk_lib::chunk_id_calculate(data);
  (void)tolm_test::run_coro([&]() -> zm::Task<void> { co_return co_await local->put_chunk(id, data); });

  auto digest = zel_revev::revev_chunk_cache::digest_chunk(data, kMerkleChunk);
  auto source = std::make_shared<MemSource>();
  source->rec = {(*digest->tree)->root, (*digest->tree)->upper};
  constexpr size_t kSlots = 256;  // 1 GiB
  std::vector<rm::ChunkMerkleNodes::Entry> entries(kSlots, {id, (*digest->tree)->root});
  auto nodes = *rm::ChunkMerkleNodes::create(12, kMerkleChunk, entries, source);
  auto root = tolm_test::run_coro([&]() -> zm::Task<tolm_base::HashValue> { co_return co_await zm::build_upper_layers(*nodes, 12); });

  std::mt19937_64 rng(3);
  const uint64_t leaves = kSlots * (kMerkleChunk / 1024);
  for (auto _ : state) {
    const uint64_t leaf = rng() % leaves;
    auto proof = tolm_test::run_coro([&]() -> zm::Task<rm::MerkleLeafProof> {
      HALVO_CO_TRY(auto reader,
                   rm::MerkleChunkReader::create(local, std::vector<rm::ChunkId>(kSlots, id), kMerkleChunk));
      rm::MerkleTreeReader tr(nodes, std::shared_ptr<zm::AsyncSeekReader>(std::move(reader)));
      co_return co_await tr.leaf_proof(leaf);
    });
    if (!proof.ok() || rm::fold_leaf_proof(*proof, leaf) != *root) state.SkipWithError("proof does not fold");
  }
}
BENCHMARK(BM_LeafProof1GiB)->Unit(benchmark::kMillisecond);

}  // namespace
