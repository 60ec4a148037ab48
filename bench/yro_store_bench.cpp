// The object stack's stores against the same statements looped on one plain
// connection of the same SQL layer, in the same run (ratio = reference time
// / store time, so 1.0 is parity and higher is better):
//   insert_object of a new object   vs SELECT + INSERT (goal >= 0.7)
//   get_chunks of 100               vs 100 key SELECTs + one UPDATE (goal: time
//                                      at most 1.3x, ratio >= 0.77)
//   insert_file, 100 quick hashes and 100 dirs vs its 201 INSERTs in one
//                                      transaction (goal >= 0.8)
// Needs the server of scripts/test.sh (TOLM_TEST_DB_*); skips without it.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>

#include <fmt/core.h>

#include "bench_db.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_mini/yro_store/ndc.h"
#include "tolm_mini/yro_store/noc.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/test_db.h"

namespace {

using namespace tolm_mini::yro_store;
using db_helper::sql_stmt;
using db_helper::SqlBytes;
using db_helper::Statement;
using Clock = std::chrono::steady_clock;

using bench_db::server;

constexpr tolm_sql::LogTargets kStoreTargets{"bench::db_helper", "bench"};

// Opens a new pool of at most 4 connections to the test server. server() is dereferenced here
// without a check, so callers must first make sure it is not null, as each benchmark does on
// entry.
db_helper::Task<db_helper::SqlPool> pool() {
  tolm_sql::PoolSettings s;
  s.max_connections = 4;
  HALVO_CO_TRY(auto h, co_await tolm_sql::PoolHandle::open(server()->options, s, kStoreTargets));
  co_return db_helper::SqlPool(h);
}

// Hashes the bytes in place through a pointer and a length, so s has to stay alive only for the
// call. Equal strings give equal hashes, which is why callers put a round or an index in the text
// when they need distinct ids.
tolm_base::HashValue hash_of(const std::string& s) {
  return tolm_base::hash_data({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

double store_seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Both times are sums over the whole run, not averages, so they compare only if both sides did the
// same number of operations. For example, 2.0 s in the store against 1.5 s of reference gives a
// ratio of 0.75. A store time of zero gives 0 instead of a division by zero.
void store_report(benchmark::State& state, double ours, double reference) {
  state.counters["store_s"] = ours;
  state.counters["reference_s"] = reference;
  state.counters["ratio"] = ours > 0 ? reference / ours : 0;
}

// Each iteration builds n file objects, times their inserts through the store, then times the same
// number of SELECT and INSERT pairs on one connection. The library's own time also covers opening
// the pool, init and building the objects, so the figures to read are the counters, which come
// from the inner clocks.
void BM_InsertObject(benchmark::State& state) {
  if (!server()) {
    state.SkipWithError(bench_db::why_none().c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  double ours = 0, reference = 0;
  // Static, so it goes on counting if the library calls this function again in the same process.
  // It is part of the hashed text and of the reference ids ("1-0" to "1-199", then "2-0" and on),
  // which keeps every insert of one process an insert of a new object.
  static int round = 0;
  for (auto _ : state) {
    ++round;
    auto r = tolm_test::run_coro([&]() -> db_helper::Task<void> {
      HALVO_CO_TRY(auto p, co_await pool());
      noc::SqlNocStore store(p, tolm_base::DeviceId());
      HALVO_CO_CHECK(co_await store.init());
      // The requests are complete, with encoding and id calculation done, before the clock starts,
      // so the store's time holds only the insert_object calls.
      std::vector<noc::NocInsertObjectRequest> reqs;
      for (int i = 0; i < n; ++i) {
        auto f = tolm_base::objects::object_impl::new_file(tolm_base::ObjectId(), 10,
                                                           hash_of(fmt::format("{}-{}", round, i)),
                                                           tolm_base::ChunkList{})
                     .build();
        noc::NocInsertObjectRequest req;
        auto any = std::make_shared<tolm_base::AnyNamedObject>();
        any->value = tolm_base::StandardObject{f};
        req.object = any;
        req.object_raw = *any->to_vec();
        req.object_id = *any->calculate_id();
        reqs.push_back(std::move(req));
      }
      auto t0 = Clock::now();
      for (const auto& req : reqs) HALVO_CO_CHECK(co_await store.insert_object(req));
      ours += store_seconds_since(t0);
      // The reference: the same two statements on one plain connection.
      HALVO_CO_TRY(auto c, co_await tolm_sql::Connection::connect(server()->options, kStoreTargets));
      // LIKE takes over the columns and indexes of noc, so that table must exist by now. A table
      // of its own keeps the reference rows out of the one the store works on, at the same index
      // cost per insert.
      HALVO_CO_CHECK(co_await c.execute_sql(Statement("create table if not exists noc_ref like noc")));
      auto t1 = Clock::now();
      for (int i = 0; i < n; ++i) {
        std::string id = fmt::format("ref-{}-{}", round, i);
        auto sel = sql_stmt("SELECT * FROM noc_ref WHERE object_id=?;", id);
        auto none = co_await c.query_all(std::move(sel));
        // Only a failed query stops the run here; the rows are not looked at, since the lookup is
        // there for its cost.
        HALVO_CO_CHECK(none);
        Statement ins(
            "insert into noc_ref (object_id, protocol, object_type, object_type_code, device_id, dec_id, owner_id, "
            "author_id, create_time, update_time, insert_time, `rank`, flags, object) values (?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?);");
        const auto& req = reqs[static_cast<size_t>(i)];
        // The values bind by position and must stay in the order of the 14 columns named above.
        // The object bytes are those the store got for the same i, so both sides write equal
        // payloads.
        ins.params = {id, std::string("native"), int64_t{8}, int64_t{8}, std::string("d"), std::string(),
                      std::string(), std::string(), int64_t{1}, int64_t{1}, int64_t{1}, int64_t{60}, int64_t{0},
                      SqlBytes{req.object_raw}};
        HALVO_CO_CHECK(co_await c.execute_sql(std::move(ins)));
      }
      reference += store_seconds_since(t1);
      co_return tolm_base::halvo_ok();
    });
    // An error from any checked step inside the coroutine ends up here. Returning at once skips
    // store_report, so no ratio is shown from a partial run.
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
  }
  store_report(state, ours, reference);
}
BENCHMARK(BM_InsertObject)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GetChunks(benchmark::State& state) {
  if (!server()) {
    state.SkipWithError(bench_db::why_none().c_str());
    return;
  }
  double ours = 0, reference = 0;
  for (auto _ : state) {
    auto r = tolm_test::run_coro([&]() -> db_helper::Task<void> {
      HALVO_CO_TRY(auto p, co_await pool());
      ndc::SqlNdcStore store(p);
      HALVO_CO_CHECK(co_await store.init());
      std::vector<ndc::NdcGetChunkRequest> reqs;
      // The texts c0 to c99 are the same in every iteration, so later iterations hand insert_chunk
      // ids it has already been given. Both sides then read these same 100 ids.
      for (int i = 0; i < 100; ++i) {
        auto id = tolm_base::ChunkId::create(hash_of(fmt::format("c{}", i)), 100);
        ndc::NdcInsertChunkRequest ins{id, tolm_base::ChunkState::Ready, 0, std::nullopt, std::nullopt};
        HALVO_CO_CHECK(co_await store.insert_chunk(ins));
        reqs.push_back({0, id});
      }
      // Store and reference take turns, so a change in server load during the run falls on both.
      // Over the 3 iterations that makes 30 get_chunks calls against 3000 single SELECTs and 30
      // UPDATEs.
      for (int rep = 0; rep < 10; ++rep) {
        auto t0 = Clock::now();
        HALVO_CO_CHECK(co_await store.get_chunks(reqs));
        ours += store_seconds_since(t0);
        // Connecting comes before t1, so its cost stays out of the reference time.
        HALVO_CO_TRY(auto c, co_await tolm_sql::Connection::connect(server()->options, kStoreTargets));
        auto t1 = Clock::now();
        std::string joined;
        for (const auto& req : reqs) {
          std::string text = req.chunk_id.to_string();
          auto st = sql_stmt(
              "\n            SELECT insert_time,update_time,last_access_time,state,flags"
              "\n            FROM chunk WHERE chunk_id=?;\n        ",
              text);
          HALVO_CO_CHECK(co_await c.query_one(std::move(st)));
          // Builds the quoted list for the IN clause: the first id is added as "a", each later one
          // as ,"b", giving "a","b". This text work is inside the timed part and counts for the
          // reference.
          joined += (joined.empty() ? "\"" : ",\"") + text + "\"";
        }
        // rep goes from 0 to 9, so successive reference updates write different values; MySQL does
        // not rewrite a row whose values stay the same.
        HALVO_CO_CHECK(co_await c.execute_sql(
            Statement(fmt::format("UPDATE chunk SET last_access_time={} WHERE chunk_id IN ({});", rep, joined))));
        reference += store_seconds_since(t1);
      }
      co_return tolm_base::halvo_ok();
    });
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
  }
  store_report(state, ours, reference);
}
BENCHMARK(BM_GetChunks)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InsertFile(benchmark::State& state) {
  if (!server()) {
    state.SkipWithError(bench_db::why_none().c_str());
    return;
  }
  double ours = 0, reference = 0;
  static int round = 0;
  for (auto _ : state) {
    ++round;
    auto r = tolm_test::run_coro([&]() -> db_helper::Task<void> {
      HALVO_CO_TRY(auto p, co_await pool());
      ndc::SqlNdcStore store(p);
      HALVO_CO_CHECK(co_await store.init());
      for (int rep = 0; rep < 5; ++rep) {
        // Names one file across the process, from "1-0" to "1-4" in the first round, then "2-0"
        // and on, so no file, hash or quick hash is inserted twice.
        std::string seed = fmt::format("{}-{}", round, rep);
        auto f = tolm_base::objects::object_impl::new_file(tolm_base::ObjectId(), 1000, hash_of(seed),
                                                           tolm_base::ChunkList{})
                     .build();
        ndc::NdcInsertFileRequest req;
        req.file_id = *f.calculate_id();
        req.file = f;
        // Both fields are optionals: they need an empty list in place before the loop can push
        // into them through the arrow.
        req.quick_hash.emplace();
        req.dirs.emplace();
        tolm_base::ObjectId dir = tolm_base::DirId().object_id();
        for (int i = 0; i < 100; ++i) {
          req.quick_hash->push_back(fmt::format("q{}-{}", seed, i));
          req.dirs->push_back({dir, fmt::format("dir/{}", i)});
        }
        auto t0 = Clock::now();
        HALVO_CO_CHECK(co_await store.insert_file(req));
        ours += store_seconds_since(t0);
        HALVO_CO_TRY(auto c, co_await tolm_sql::Connection::connect(server()->options, kStoreTargets));
        // The prefix keeps the reference rows apart from the store's. For seed "1-0" the store's
        // file hash comes from "1-0" and its quick hashes start with "q1-0-", while the reference
        // uses "r1-0" and "r1-0-".
        std::string fid = "r" + seed;
        auto t1 = Clock::now();
        // Begin and commit both lie inside the timed part, so the reference pays for one commit
        // per file rather than one per row.
        HALVO_CO_CHECK(co_await c.begin_transaction());
        auto file = sql_stmt(
            "\n            INSERT INTO file (hash, file_id, length, owner, insert_time, update_time, flags)"
            "\n            VALUES (?, ?, ?, ?, ?, ?, ?);\n        ",
            hash_of(fid).to_hex_string(), fid, int64_t{1000}, tolm_sql::SqlValue(), int64_t{1}, int64_t{1},
            int64_t{0});
        HALVO_CO_CHECK(co_await c.execute_sql(std::move(file)));
        for (int i = 0; i < 100; ++i) {
          auto q = sql_stmt(
              "\n                INSERT INTO file_quick_hash (hash, length, file_id)"
              "\n                VALUES (?, ?, ?);\n            ",
              fmt::format("r{}-{}", seed, i), int64_t{1000}, fid);
          HALVO_CO_CHECK(co_await c.execute_sql(std::move(q)));
        }
        for (int i = 0; i < 100; ++i) {
          std::string path = fmt::format("dir/{}", i);
          auto d = sql_stmt(
              "\n                INSERT INTO file_dirs (file_id, dir_id, inner_path, inner_path_hash)"
              "\n                VALUES (?, ?, ?, ?);\n            ",
              fid, dir.to_string(), path, hash_of(path).to_hex_string());
          // The path hash is computed for each row while the clock runs, so the reference time
          // includes 100 small hashes besides the statements.
          HALVO_CO_CHECK(co_await c.execute_sql(std::move(d)));
        }
        HALVO_CO_CHECK(co_await c.commit_transaction());
        reference += store_seconds_since(t1);
      }
      co_return tolm_base::halvo_ok();
    });
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
  }
  store_report(state, ours, reference);
}
BENCHMARK(BM_InsertFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
