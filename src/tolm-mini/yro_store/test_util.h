#pragma once
// Test helpers of the object stack's stores: run a coroutine to its end, a
// SqlPool on the per-test database, a clock the test moves.

#include <atomic>
#include <memory>

#include "tolm_mini/yro_store/db_helper.h"
#include "tolm_mini/yro_store/ndc.h"
#include "tolm_mini/yro_store/store_util.h"
#include "tolm_mini/yro_store/tracker_cache.h"
#include "tolm_test/db_options.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/test_db.h"

namespace tolm_mini::yro_store::test {

using tolm_test::run_coro;

using tolm_test::db_options;

// The miner's side of the shared pool stands in as a plain handle.
inline constexpr tolm_sql::LogTargets kMinerTargets{"zel_revev::db_helper", "zel_revev"};

inline db_helper::Task<db_helper::SqlPool> open_pool(const tolm_test::TestDatabase& db,
                                                     tolm_sql::PoolSettings settings) {
  HALVO_CO_TRY(auto shared, co_await tolm_sql::PoolHandle::open(db_options(db), settings, kMinerTargets));
  co_return db_helper::SqlPool(shared);
}

inline db_helper::Task<db_helper::SqlPool> open_pool(const tolm_test::TestDatabase& db) {
  tolm_sql::PoolSettings s;
  s.max_connections = 4;
  co_return co_await open_pool(db, s);
}

// The named-data cache and tracker stores on the per-test database, their
// tables made.
struct CacheStores {
  std::unique_ptr<ndc::SqlNdcStore> ndc;
  std::unique_ptr<tracker_cache::SqlTrackerCache> tracker;
};
inline db_helper::Task<CacheStores> open_cache_stores(const tolm_test::TestDatabase& db) {
  HALVO_CO_TRY(auto pool, co_await open_pool(db));
  auto ndc = std::make_unique<ndc::SqlNdcStore>(pool);
  HALVO_CO_CHECK(co_await ndc->init());
  auto tracker = std::make_unique<tracker_cache::SqlTrackerCache>(pool);
  HALVO_CO_CHECK(co_await tracker->init());
  co_return CacheStores{std::move(ndc), std::move(tracker)};
}

// A clock that moves only when the test says so.
struct ManualClock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(13'000'000'000'000'000ull);
  StoreClock fn() const {
    auto t = now;
    return [t] { return t->load(); };
  }
  void set(uint64_t v) const { now->store(v); }
  uint64_t get() const { return now->load(); }
};

}  // namespace tolm_mini::yro_store::test
