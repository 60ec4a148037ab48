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

struct TrackerAddPositionRequest {
  std::string id;
  TrackerPostion pos{TrackerPostion::Unknown{}};
  TrackerDirection direction = TrackerDirection::Unknown;
  uint32_t flags = 0;
};

struct TrackerRemovePositionRequest {
  std::string id;
  std::optional<TrackerPostion> pos;
  std::optional<TrackerDirection> direction;
};

struct TrackerGetPositionRequest {
  std::string id;
  std::optional<TrackerDirection> direction;
};

struct TrackerPositionData {
  TrackerPostion pos{TrackerPostion::Unknown{}};
  TrackerDirection direction = TrackerDirection::Unknown;
  uint64_t insert_time = 0;
  uint32_t flags = 0;
  friend bool operator==(const TrackerPositionData&, const TrackerPositionData&) = default;
};

class TrackerCache {
 public:
  virtual ~TrackerCache() = default;
  virtual std::unique_ptr<TrackerCache> clone_handle() const = 0;
  // AlreadyExists when the id has that position in that direction already.
  virtual Task<void> add_position(const TrackerAddPositionRequest& req) = 0;
  // The number of rows removed (0 is a success).
  virtual Task<uint64_t> remove_position(const TrackerRemovePositionRequest& req) = 0;
  virtual Task<std::vector<TrackerPositionData>> get_positions(const TrackerGetPositionRequest& req) = 0;
};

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
