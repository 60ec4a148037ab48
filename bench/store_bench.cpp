// The miner store's pool against the test server: statements per second
// through the pool at several concurrencies, and how long a connection takes
// to come when many tasks wait for few connections. Needs the server that
// scripts/test.sh starts (TOLM_TEST_DB_*); without it the benchmarks skip.
// The statement rate stands beside mariadb-slap's for the same statement at
// the same concurrency on the same server, measured in the same run
// (slap_per_s, ratio = ours / slap's).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "tolm_test/test_db.h"
#include "bench_db.h"
#include "tolm_asio/executor_threads.h"
#include "zel_revev/db_helper/revev_sql.h"

namespace db = zel_revev::db_helper;

namespace {

using bench_db::server;

// Runs `tasks` coroutines that each do `per_task` rounds of: take a
// connection, run one statement, give it back. The io_context runs on as
// many threads as the daemon runs its own on, so the pool is driven as in
// the daemon. Returns the acquire waits.
struct Round {
  double seconds = 0;
  double acquire_total_us = 0;
  double acquire_max_us = 0;
  int failures = 0;
};

Round run_round(uint32_t pool_size, int tasks, int per_task, const char* sql) {
  Round out;
  std::mutex mu;
  boost::asio::io_context ioc;
  auto body = [&]() -> boost::asio::awaitable<tolm_base::HalvoResult<bool>> {
    HALVO_CO_TRY(auto pool, co_await db::RevevSqlPool::open(server()->options, pool_size));
    auto ex = co_await boost::asio::this_coro::executor;
    std::atomic<int> running{tasks};
    // The last task to end says so; no timer wakes the threads meanwhile.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done(ex, 1);
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < tasks; ++t) {
      boost::asio::co_spawn(
          ex,
          [&]() -> boost::asio::awaitable<void> {
            Round mine;
            for (int i = 0; i < per_task; ++i) {
              auto t0 = std::chrono::steady_clock::now();
              auto c = co_await pool.get_conn();
              double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
              mine.acquire_total_us += us;
              if (us > mine.acquire_max_us) mine.acquire_max_us = us;
              if (!c.ok()) {
                ++mine.failures;
                continue;
              }
              auto r = co_await c->execute_sql(db::Statement(sql));
              if (!r.ok()) ++mine.failures;
            }
            {
              std::lock_guard lock(mu);
              out.acquire_total_us += mine.acquire_total_us;
              out.acquire_max_us = std::max(out.acquire_max_us, mine.acquire_max_us);
              out.failures += mine.failures;
            }
            if (running.fetch_sub(1) == 1) done.try_send(boost::system::error_code{});
          },
          boost::asio::detached);
    }
    co_await done.async_receive(boost::asio::use_awaitable);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_return true;
  };
  auto fut = boost::asio::co_spawn(ioc, body, boost::asio::use_future);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < tolm_asio::executor_threads(); ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  if (!fut.get().ok()) out.failures = -1;
  return out;
}

// mariadb-slap's rate for `sql` with `clients` connections, 0 when it cannot
// run. Every client sends `per_client` statements.
double slap_per_second(int clients, int per_client, const char* sql) {
  auto params = tolm_test::test_db_params();
  if (!params) return 0;
  int total = clients * per_client;
  std::string cmd = fmt::format(
      "mariadb-slap --host={} --port={} --user={} --password={} --create-schema={} --concurrency={} "
      "--iterations=3 --number-of-queries={} --query='{}' 2>/dev/null",
      params->host, params->port, params->user, params->password, server()->options.database.value_or(""), clients,
      total, sql);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double seconds = 0;
  while (std::fgets(line, sizeof(line), p)) {
    // "Minimum number of seconds to run all queries: 0.123 seconds": the
    // best of the rounds, as a benchmark reports its best.
    if (std::sscanf(line, " Minimum number of seconds to run all queries: %lf", &seconds) == 1) break;
  }
  ::pclose(p);
  return seconds > 0 ? total / seconds : 0;
}

// Statements per second through the pool; arg 0 = concurrent tasks (the pool
// has as many connections).
void BM_PoolStatements(benchmark::State& state) {
  if (!server()) {
    state.SkipWithError(bench_db::why_none().c_str());
    return;
  }
  int tasks = static_cast<int>(state.range(0));
  // Fewer under the smoke test (TOLM_BENCH_POOL_STATEMENTS).
  const char* env = std::getenv("TOLM_BENCH_POOL_STATEMENTS");
  const int per_task = env ? std::max(1, std::atoi(env)) : 2000;
  double statements = 0, seconds = 0;
  for (auto _ : state) {
    Round r = run_round(static_cast<uint32_t>(tasks), tasks, per_task, "select 1");
    if (r.failures != 0) {
      state.SkipWithError("statements failed");
      return;
    }
    statements += static_cast<double>(tasks) * per_task;
    seconds += r.seconds;
    state.SetIterationTime(r.seconds);
  }
  double ours = statements / seconds;
  double slap = slap_per_second(tasks, per_task, "select 1");
  state.counters["statements_per_s"] = ours;
  state.counters["slap_per_s"] = slap;
  state.counters["ratio"] = slap > 0 ? ours / slap : 0;
}
BENCHMARK(BM_PoolStatements)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

// Many tasks, few connections: arg 0 = waiting tasks, the pool has 4.
void BM_AcquireWithManyWaiters(benchmark::State& state) {
  if (!server()) {
    state.SkipWithError(bench_db::why_none().c_str());
    return;
  }
  int tasks = static_cast<int>(state.range(0));
  const int per_task = 20;
  double total_us = 0, max_us = 0, acquires = 0, seconds = 0;
  for (auto _ : state) {
    Round r = run_round(4, tasks, per_task, "select 1");
    if (r.failures != 0) {
      state.SkipWithError("acquire failed");
      return;
    }
    total_us += r.acquire_total_us;
    acquires += static_cast<double>(tasks) * per_task;
    if (r.acquire_max_us > max_us) max_us = r.acquire_max_us;
    seconds += r.seconds;
    state.SetIterationTime(r.seconds);
  }
  state.counters["acquire_mean_us"] = total_us / acquires;
  state.counters["acquire_max_us"] = max_us;
  state.counters["statements_per_s"] = acquires / seconds;
}
BENCHMARK(BM_AcquireWithManyWaiters)->Arg(16)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
