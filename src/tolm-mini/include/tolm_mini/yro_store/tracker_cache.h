#pragma once
// The tracker cache: for an id (a chunk id's text, ...), where its data is
// (a device, a file, a range of a file, the local chunk manager) and in which
// direction, in the MySQL table `tracker`.
//
// The operations take their request by reference: keep it in a named
// variable across the co_await.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolm_mini/yro_store/db_helper.h"
#include "tolm_mini/yro_store/store_util.h"
#include "tolm_util/cache/tracker_cache.h"

namespace tolm_mini::yro_store::tracker_cache {

using db_helper::SqlPool;
using db_helper::Task;
using tolm_util::cache::tracker_cache::PostionFileRange;
using tolm_util::cache::tracker_cache::TrackerDirection;
using tolm_util::cache::tracker_cache::TrackerPostion;

// The records and the interface are tolm-util's.
using tolm_util::cache::tracker_cache::TrackerAddPositionRequest;
using tolm_util::cache::tracker_cache::TrackerRemovePositionRequest;
using tolm_util::cache::tracker_cache::TrackerGetPositionRequest;
using tolm_util::cache::tracker_cache::TrackerPositionData;
using tolm_util::cache::tracker_cache::TrackerCache;

// The statement that creates the table, as stored.
extern const std::string_view kTrackerTableSql;

class SqlTrackerCache : public TrackerCache {
 public:
  explicit SqlTrackerCache(SqlPool pool);
  SqlTrackerCache(SqlPool pool, StoreClock clock);

  Task<void> init();

  std::unique_ptr<TrackerCache> clone_handle() const override;
  Task<void> add_position(const TrackerAddPositionRequest& req) override;
  Task<uint64_t> remove_position(const TrackerRemovePositionRequest& req) override;
  Task<std::vector<TrackerPositionData>> get_positions(const TrackerGetPositionRequest& req) override;

 private:
  SqlPool pool_;
  StoreClock clock_;
};

// One stored row back into a position record (also fed by the fuzzer).
[[nodiscard]] tolm_base::HalvoResult<TrackerPositionData> tracker_position_from_row(const db_helper::SqlRow& row);

}  // namespace tolm_mini::yro_store::tracker_cache
