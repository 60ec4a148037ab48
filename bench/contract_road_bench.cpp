// A storage contract's road over the object network on loopback, from the
// owner device's post of the challenge to the miner's addmerkle on the chain,
// for a contract of TOLM_BENCH_ROAD_MIB (256) MiB in chunks of
// TOLM_BENCH_ROAD_CHUNK_KIB (4096) KiB: the daemon runs as a process of its
// own (zel-road-daemon), the owner's device and the chain stand-in in this
// one. Beside it, in the same run, the same bytes by the transport's
// download_file alone (from the owner's device into memory, on a bare stack
// of a third device) and RevevChunkCache::index_chunk over them alone (into a
// chunk cache and chunk_merkle rows of a database of its own); wall clock.
// Goal: own_s <= 1.5 x (download_s + index_s). The daemon's peak resident set
// is printed beside the contract's size. Needs the test database server
// (scripts/mariadb.sh); without it the benchmark is skipped.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ref.h"
#include "chunk_cache/chunk_manager.h"
#include "chunk_cache/local_chunk_cache.h"
#include "tolm_base/log/log.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_mini/stack/owner_folder.h"
#include "tolm_test/temp_dir.h"
#include "tolm_yro/ndn/chunk/chunk_sink.h"
#include "tolm_yro/ndn/download/download_context.h"
#include "tolm_yro/ndn/download/task_root.h"
#include "tolm_yro/ndn/ndn_stack.h"
#include "zel_revev/db_helper/db_config.h"
#include "zel_revev/local_store/local_store.h"
#include "zel_revev/mysql_store/mysql_store.h"
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"
#include "zel_road_testing/contract_road.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolm_base::ChunkId;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using zel_road_testing::Task;

size_t env_or(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::max<size_t>(1, std::strtoul(v, nullptr, 10)) : fallback;
}

// Takes the chunks and keeps nothing.
class DiscardSink final : public tolm_yro::ndn::chunk::ChunkSink {
 public:
  std::string to_string() const override { return "DiscardSink"; }
  std::unique_ptr<ChunkSink> clone_as_writer() const override { return std::make_unique<DiscardSink>(); }
  tolm_yro::ndn::chunk::Task<void> write(ChunkId, tolm_yro::ndn::chunk::ChunkContent) override {
    co_return tolm_base::halvo_ok();
  }
  tolm_yro::ndn::chunk::Task<void> finish() override { co_return tolm_base::halvo_ok(); }
  tolm_yro::ndn::chunk::Task<void> err(HalvoErrorCode) override { co_return tolm_base::halvo_ok(); }
};

// The bare stack's chunk store: it serves and keeps nothing.
class NoChunks final : public zel_revev::revev_chunk_cache::TransChunkCache {
 public:
  zel_revev::revev_chunk_cache::Task<std::unique_ptr<tolm_chunk_lib::Chunk>> get_chunk(ChunkId id) override {
    co_return HalvoError(HalvoErrorCode::NotFound, "NoChunks: " + id.to_string());
  }
  zel_revev::revev_chunk_cache::Task<void> index_chunk(ChunkId, const tolm_chunk_lib::Chunk&,
                                                       std::optional<std::vector<uint8_t>>) override {
    co_return tolm_base::halvo_ok();
  }
  boost::asio::awaitable<bool> has_chunk(ChunkId) override { co_return false; }
};

zel_revev::db_helper::DbConfig db_config(const tolm_test::TestDatabase& db) {
  const auto& p = db.params();
  return zel_revev::db_helper::DbConfig{p.host + ":" + std::to_string(p.port), p.user, p.password, db.name()};
}

// download_file of the contract's chunks from the owner's device, on a bare
// stack of device 2; seconds.
Task<double> download_alone(zel_road_testing::ContractRoad& road) {
  const auto db = db_config(road.database(2));
  HALVO_CO_TRY(auto pool, co_await db.open_pool());
  auto param = tolm_mini::stack::SharedTolmStackParam::new_param(road.owner()->service_dec_id(), pool,
                                                                 std::make_shared<NoChunks>());
  road.adjust_stack(param);
  param.task_options.run_check_loop = false;
  std::optional<fs::path> root = road.folders()[2].root;
  HALVO_CO_TRY(auto stack, co_await tolm_mini::stack::SharedTolmStack::load(std::move(param), std::move(root)));
  const auto& contract = road.contract();
  auto file = tolm_base::new_file(tolm_base::ObjectId(), contract.data_size, tolm_base::HashValue{},
                                  tolm_base::ChunkList{tolm_base::objects::file::ChunkInList{contract.chunks}})
                  .build();
  auto from = tolm_yro::ndn::download::DownloadContext::from_devices(
      std::nullopt, {road.folders()[0].device_id});
  std::vector<std::unique_ptr<tolm_yro::ndn::chunk::ChunkSink>> writers;
  writers.push_back(std::make_unique<DiscardSink>());
  std::shared_ptr<tolm_yro::ndn::NdnStack> part = stack->yro_ndn();
  const auto t0 = std::chrono::steady_clock::now();
  auto task = co_await tolm_yro::ndn::download::download_file(part, std::move(file), std::nullopt, from,
                                                                std::move(writers));
  if (!task.ok()) {
    stack->close();
    co_return std::move(task).error();
  }
  const auto until = t0 + 30min;
  for (;;) {
    const auto s = (*task)->state();
    if (s.tag == tolm_yro::ndn::download::DownloadTaskState::Tag::Finished) break;
    if (s.ended() || std::chrono::steady_clock::now() > until) {
      stack->close();
      co_return HalvoError(HalvoErrorCode::Failed, "download_file alone did not finish");
    }
    co_await road.sleep(5ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stack->close();
  co_return seconds;
}

// index_chunk over the same chunks, read from the owner's data beforehand,
// into a chunk cache of its own and device 2's database; seconds of the
// index calls alone.
Task<double> index_alone(zel_road_testing::ContractRoad& road, const fs::path& chunk_dir) {
  auto cache = chunk_cache::LocalChunkCache::create_sync("default", {{chunk_dir, uint64_t{1} << 40}});
  if (!cache.ok()) co_return std::move(cache).error();
  auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
  manager->set_cache(*cache);
  std::shared_ptr<zel_revev::local_store::LocalStore> local =
      std::make_shared<zel_revev::local_store::RevevLocalStore>(manager);
  const auto db = db_config(road.database(2));
  HALVO_CO_TRY(auto pool, co_await db.open_pool());
  std::optional<zel_revev::db_helper::RevevSqlPool> none;
  HALVO_CO_TRY(auto store, co_await zel_revev::mysql_store::MysqlStore::create(std::move(pool), std::move(none)));
  store->set_stack_handle(road.folders()[2].device_id.object_id());
  zel_revev::revev_chunk_cache::RevevChunkCache indexer(local, store);
  const uint32_t size = road.contract().chunk_size;
  const std::vector<uint8_t> params{static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                    static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  std::ifstream in(tolm_mini::stack::owner_folder::data_dir(road.folders()[0].root) / "contract.bin",
                   std::ios::binary);
  double seconds = 0;
  for (const auto& id : road.contract().chunks) {
    std::vector<uint8_t> bytes(id.len());
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    tolm_chunk_lib::MemChunk chunk(std::move(bytes));
    std::optional<std::vector<uint8_t>> chunk_params = params;
    const auto t0 = std::chrono::steady_clock::now();
    auto indexed = co_await indexer.index_chunk(id, chunk, std::move(chunk_params));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!indexed.ok()) co_return std::move(indexed).error();
  }
  co_return seconds;
}

// `loss`: of every 256 UDP sends of the owner's device (and of the bare
// stack that downloads alone), this many are dropped; the daemon's process
// sends without loss.
void road_beside_download_and_index(benchmark::State& state, uint8_t loss) {
  // No host outside this machine is asked; the daemon's process reads it too.
  ::setenv("TOLM_CHANNEL", "stable", 1);
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Warn);
  auto params = tolm_test::test_db_params();
  if (!params) {
    state.SkipWithError(tolm_test::missing_test_db_reason().c_str());
    return;
  }
  const size_t mib = env_or("TOLM_BENCH_ROAD_MIB", 256);
  const size_t chunk_kib = env_or("TOLM_BENCH_ROAD_CHUNK_KIB", 4096);
  for (auto _ : state) {
    tolm_test::TestTempDir dir;
    zel_road_testing::RoadOptions options;
    options.data_bytes = uint64_t(mib) << 20;
    options.chunk_size = static_cast<uint32_t>(chunk_kib << 10);
    options.devices = 3;
    options.threads = 4;
    options.udp_sim_loss = loss;
    auto made = zel_road_testing::ContractRoad::make(dir.path(), *params, options);
    if (!made.ok()) {
      state.SkipWithError(made.error().to_string().c_str());
      return;
    }
    auto& road = **made;
    double download_s = 0, index_s = 0, own_s = 0;
    auto outcome = road.run(
        [&]() -> Task<void> {
          HALVO_CO_CHECK(co_await road.open_owner());
          HALVO_CO_TRY(download_s, co_await download_alone(road));
          HALVO_CO_TRY(index_s, co_await index_alone(road, dir.path() / "index-chunks"));
          const fs::path daemon = ZEL_ROAD_DAEMON;
          HALVO_CO_CHECK(co_await road.spawn_daemon(daemon));
          const auto t0 = std::chrono::steady_clock::now();
          HALVO_CO_CHECK(co_await road.post_challenge());
          std::function<bool()> pushed = [&road] { return !road.merkle_pushes().empty(); };
          std::string what = "addmerkle";
          HALVO_CO_CHECK(co_await road.wait_until(std::move(pushed), 30min, std::move(what)));
          own_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          co_return co_await road.end_daemon_process(SIGTERM);
        },
        std::chrono::minutes(60));
    if (!outcome.ok()) {
      std::fprintf(stderr, "%s\n", road.daemon_process_log().c_str());
      state.SkipWithError(outcome.error().to_string().c_str());
      return;
    }
    const double ref = download_s + index_s;
    state.counters["contract_MiB"] = double(mib);
    state.counters["own_s"] = own_s;
    state.counters["download_s"] = download_s;
    state.counters["index_s"] = index_s;
    state.counters["ratio"] = ref > 0 ? own_s / ref : 0;
    state.counters["daemon_peak_rss_MiB"] = double(road.daemon_peak_rss_kib()) / 1024;
    state.counters["loss_of_256"] = loss;
    std::printf("contract %zu MiB in %zu KiB chunks, %d of 256 sends lost: post to addmerkle %.2f s beside "
                "download_file %.2f s + index_chunk %.2f s = %.2f s, ratio %.2f (goal <= 1.5); daemon peak RSS "
                "%.1f MiB\n",
                mib, chunk_kib, int(loss), own_s, download_s, index_s, ref, ref > 0 ? own_s / ref : 0,
                double(road.daemon_peak_rss_kib()) / 1024);
  }
}
void BM_ContractRoadBesideDownloadAndIndex(benchmark::State& state) { road_beside_download_and_index(state, 0); }
BENCHMARK(BM_ContractRoadBesideDownloadAndIndex)->Iterations(1)->Unit(benchmark::kSecond);

// The same where the owner's sends lose 3 of 256 (1.2 %).
void BM_ContractRoadAtOnePercentLoss(benchmark::State& state) { road_beside_download_and_index(state, 3); }
BENCHMARK(BM_ContractRoadAtOnePercentLoss)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
