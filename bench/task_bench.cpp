// The transfer tasks' costs beside what they are built on, in the same run
// (ratio = reference time / own time: 1.0 is parity, higher is better):
//   ChunkManagerWriter::write of a 4 MiB chunk (index_chunk, then the ndc
//     state and the tracker row in MySQL) vs index_chunk of a chunk alike
//     alone (goal >= 0.8: the store writes must not double the cost)
//   SqlTaskStore::update_task_status_and_data vs a bare transaction of the
//     same two updates on the same pool (goal >= 0.8)
// Wall clock: the chunk work runs on the blocking pool and the statements
// on the server. Needs the server of scripts/test.sh; skips without it.
// TOLM_BENCH_TASK_ROUNDS bounds the rounds (the smoke run takes few).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>

#include "bench_db.h"
#include "chunk_cache/chunk_manager.h"
#include "chunk_cache/local_chunk_cache.h"
#include "tolm_base/log/log.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_mini/trans/chunk_manager_writer.h"
#include "tolm_mini/yro_store/yro_stores.h"
#include "tolm_task_manager/task_store/sql_task_store.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/temp_dir.h"
#include "zel_revev/local_store/local_store.h"
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tolm_base::HalvoResult;
// A coroutine that ends in a HalvoResult: a step that fails inside it ends the run with its error,
// which the benchmark bodies below turn into a skip.
template <class T>
using RunTask = asio::awaitable<HalvoResult<T>>;

constexpr tolm_sql::LogTargets kTargets{"bench::db_helper", "bench"};

// An unset variable gives the fallback. Anything set is held to at least 1, so "0" or text that
// atoi cannot read gives one round.
int rounds(int fallback) {
  const char* v = ::getenv("TOLM_BENCH_TASK_ROUNDS");
  return v ? std::max(1, std::atoi(v)) : fallback;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Both times are sums over the same number of operations, so their quotient is also the quotient
// per operation: 2.0 s of ours beside 1.8 s of reference gives 0.9. An own time of zero gives a
// ratio of 0 instead of a division by zero.
void report(benchmark::State& state, double ours, double reference) {
  state.counters["own_s"] = ours;
  state.counters["reference_s"] = reference;
  state.counters["ratio"] = ours > 0 ? reference / ours : 0;
}

// Each draw fills four bytes, lowest first, and the check on i + k cuts the last group short: n =
// 6 takes two draws and uses two bytes of the second. The generator comes by reference, so the
// next call continues the sequence and makes different bytes.
std::vector<uint8_t> task_random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = static_cast<uint32_t>(rng());
    for (size_t k = 0; k < 4 && i + k < n; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return b;
}

// Sets up one chunk cache and one set of stores, then in each round times index_chunk on one
// random chunk and the writer on another. Making the chunks, their ids and the ndc row stays
// outside both timed spans.
void BM_WriterBesideIndexChunk(benchmark::State& state) {
  if (!bench_db::server()) {
    state.SkipWithError(bench_db::why_none().c_str());
    return;
  }
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Warn);
  // Declared before the cache that keeps its files under it, so it is destroyed after the cache,
  // the manager and the local store.
  const tolm_test::TestTempDir temp;
  const fs::path dir = temp.path();
  // The uint64_t makes the shift a 64-bit one: 4 << 30 is 4294967296, more than an int holds.
  auto cache = chunk_cache::LocalChunkCache::create_sync("default", {{(dir / "cache").string(), uint64_t{4} << 30}});
  if (!cache.ok()) {
    state.SkipWithError(cache.error().to_string().c_str());
    return;
  }
  auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
  manager->set_cache(*cache);
  std::shared_ptr<zel_revev::local_store::LocalStore> local =
      std::make_shared<zel_revev::local_store::RevevLocalStore>(manager);
  const int n = rounds(8);
  double ours = 0, reference = 0;
  // The fixed seed gives the same chunks in the same order on every run. It stands outside the
  // rounds, so they do not repeat each other's bytes.
  std::mt19937 rng(5);
  for (auto _ : state) {
    auto r = tolm_test::run_coro([&]() -> RunTask<void> {
      tolm_sql::PoolSettings settings;
      settings.max_connections = 8;
      HALVO_CO_TRY(auto miner_pool, co_await zel_revev::db_helper::RevevSqlPool::open(bench_db::server()->options,
                                                                                      settings));
      // Taken before miner_pool is moved into the store below; the yro stores are opened from this
      // handle.
      const tolm_sql::PoolHandle pool = miner_pool;
      std::optional<zel_revev::db_helper::RevevSqlPool> none;
      HALVO_CO_TRY(auto store,
                   co_await zel_revev::mysql_store::MysqlStore::create(std::move(miner_pool), std::move(none)));
      store->set_stack_handle(tolm_base::ObjectId());
      auto chunk_cache = std::make_shared<zel_revev::revev_chunk_cache::RevevChunkCache>(local, store);
      HALVO_CO_TRY(auto stores, co_await tolm_mini::yro_store::open_yro_stores(
                                    tolm_mini::yro_store::db_helper::SqlPool(pool), tolm_base::DeviceId()));
      const std::vector<uint8_t> params{0x00, 0x40, 0x00, 0x00};  // 4 MiB: the merkle layers are built too
      tolm_mini::trans::ChunkManagerWriter writer(chunk_cache, stores.ndc->clone_handle(),
                                                  stores.tracker->clone_handle(), params);
      for (int i = 0; i < n; ++i) {
        // Two different chunks of 4194304 bytes, so the writer does not meet a chunk that the
        // reference has just indexed.
        auto a = task_random_bytes(rng, 4u << 20);
        auto b = task_random_bytes(rng, 4u << 20);
        // The ids must be calculated here, because a and b are moved into their holders further
        // down.
        const auto id_a = *tolm_base::ChunkId::calculate(a);
        const auto id_b = *tolm_base::ChunkId::calculate(b);
        tolm_util::cache::ndc_store::NdcInsertChunkRequest known;
        known.chunk_id = id_b;
        // The ndc row for b is there before the writer's clock starts, so this insert is not
        // counted as the writer's cost.
        HALVO_CO_CHECK(co_await stores.ndc->insert_chunk(known));
        tolm_chunk_lib::mem_chunk::MemChunk mem(std::move(a));
        // The same params the writer was built with, so both sides index alike. It is a fresh copy
        // each round because the call takes it by move.
        std::optional<std::vector<uint8_t>> p = params;
        auto t0 = Clock::now();
        HALVO_CO_CHECK(co_await chunk_cache->index_chunk(id_a, mem, std::move(p)));
        reference += seconds_since(t0);
        tolm_yro::ndn::chunk::ChunkContent content(std::move(b));
        auto t1 = Clock::now();
        HALVO_CO_CHECK(co_await writer.write(id_b, content));
        ours += seconds_since(t1);
      }
      co_return tolm_base::halvo_ok();
    });
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
  }
  report(state, ours, reference);
}
// The rounds are counted inside the single iteration. The time the library prints also holds
// opening the pools and making the chunks, so the counters are the figures to compare.
BENCHMARK(BM_WriterBesideIndexChunk)->Unit(benchmark::kMillisecond)->Iterations(1);

// Keeps two tasks that start alike: own is updated through the store, ref by a transaction written
// out here. With 300 rounds each side runs four blocks of 75 updates, taking turns.
void BM_StatusUpdateBesideTransaction(benchmark::State& state) {
  if (!bench_db::server()) {
    state.SkipWithError(bench_db::why_none().c_str());
    return;
  }
  using namespace tolm_task_manager::task;
  const int n = rounds(300);
  double ours = 0, reference = 0;
  for (auto _ : state) {
    auto r = tolm_test::run_coro([&]() -> RunTask<void> {
      tolm_sql::PoolSettings settings;
      settings.max_connections = 4;
      HALVO_CO_TRY(auto pool, co_await tolm_sql::PoolHandle::open(bench_db::server()->options, settings, kTargets));
      HALVO_CO_TRY(auto store, co_await tolm_task_manager::task_store::SqlTaskStore::create(pool));
      TaskId::Bytes a{};
      a.fill(1);
      TaskId::Bytes b{};
      b.fill(2);
      // The ids are the same on every run, so rows left by an earlier one are deleted before the
      // adds. Those results are ignored, since on a fresh database there is nothing to delete.
      const TaskId own(a), ref(b);
      ObjectId dec;
      std::vector<DecInfo> decs{DecInfo{dec, DeviceId()}};
      (void)co_await store->delete_task(own);
      (void)co_await store->delete_task(ref);
      HALVO_CO_CHECK(co_await store->add_task(own, 2, 112, TaskStatus::Running, decs, std::vector<uint8_t>(200, 7)));
      HALVO_CO_CHECK(co_await store->add_task(ref, 2, 112, TaskStatus::Running, decs, std::vector<uint8_t>(200, 7)));
      // Alternating blocks, so the server's own drift counts for both.
      for (int block = 0; block < 4; ++block) {
        auto t0 = Clock::now();
        for (int i = 0; i < n / 4; ++i) {
          // The last byte follows i, so successive updates in a block carry different data. MySQL
          // does not rewrite a row whose values stay the same, which would make the update look
          // cheaper.
          std::vector<uint8_t> data{0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i)};
          HALVO_CO_CHECK(co_await store->update_task_status_and_data(own, TaskStatus::Running, std::move(data)));
        }
        ours += seconds_since(t0);
        auto t1 = Clock::now();
        for (int i = 0; i < n / 4; ++i) {
          // Taken inside the timed loop, so the reference also pays for getting a connection from
          // the pool on each update.
          HALVO_CO_TRY(auto conn, co_await pool.get_conn());
          HALVO_CO_CHECK(co_await conn.begin_transaction());
          std::vector<uint8_t> data{0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i)};
          auto first = tolm_sql::sql_stmt(
              "update tasks set task_status = ?, task_data = ?, updated_at = CURRENT_TIMESTAMP where task_id = ?",
              int64_t{2}, tolm_sql::SqlBytes{std::move(data)}, ref.to_string());
          HALVO_CO_CHECK(co_await conn.execute_sql(std::move(first)));
          auto second = tolm_sql::sql_stmt(
              "update dec_tasks set task_status = ?, updated_at = CURRENT_TIMESTAMP where task_id = ?", int64_t{2},
              ref.to_string());
          HALVO_CO_CHECK(co_await conn.execute_sql(std::move(second)));
          // The commit belongs to the timed span: it is what makes the two updates take effect
          // together.
          HALVO_CO_CHECK(co_await conn.commit_transaction());
        }
        reference += seconds_since(t1);
      }
      co_return tolm_base::halvo_ok();
    });
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
  }
  // n / 4 * 4 is the number of updates really run, as the blocks drop the remainder: 10 rounds
  // give 8. It counts one iteration while ours sums over all of them, so the rate relies on
  // Iterations(1) below.
  state.counters["own_per_s"] = ours > 0 ? (n / 4 * 4) / ours : 0;
  report(state, ours, reference);
}
BENCHMARK(BM_StatusUpdateBesideTransaction)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
