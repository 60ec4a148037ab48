/*
 * Keeps rows that tie an id to a position and a direction in one SQL table, and adds, deletes and
 * lists them. init() has to make the table before the other calls can work. Each call takes its
 * own connection from the shared pool, and the id is checked before that. A position is split into
 * a type number and a text: the text is stored to be read back, while its hash stands in for it in
 * the primary key and in deletes.
 */
#include "tolm_mini/yro_store/tracker_cache.h"

#include <fmt/format.h>

#include "tolm_base/log/log.h"

namespace tolm_mini::yro_store::tracker_cache {
namespace {

constexpr std::string_view kTarget = "tolm_mini::yro_store::tracker_cache";
// The id column is char(45); the table takes the database's utf8mb4.
constexpr size_t kMaxIdChars = 45;

using tolm_util::cache::tracker_cache::hash_long_key;

std::string optional_debug(const std::optional<TrackerPostion>& pos) {
  return pos ? fmt::format("Some({})", pos->debug_string()) : std::string("None");
}

std::string optional_debug(const std::optional<TrackerDirection>& dir) {
  return dir ? fmt::format("Some({})", debug_name(*dir)) : std::string("None");
}

// Turns an id past the 45 characters of the column into an error that the caller returns before it
// takes a connection.
tolm_base::HalvoResult<void> check_id(std::string_view op, const std::string& id) {
  return check_column_text("SqlTrackerCache", op, "id", id, kMaxIdChars, false);
}

}  // namespace

// The key holds pos_hash instead of pos, since MySQL cannot index a TEXT column without a prefix
// length. With type and direction in the key, one id may hold the same text once for each pair of
// them.
const std::string_view kTrackerTableSql =
    "\nCREATE TABLE IF NOT EXISTS tracker (\n"
    "    id char(45) NOT NULL,\n"
    "    pos_hash char(64) NOT NULL,\n"
    "    pos TEXT NOT NULL,\n"
    "    pos_type TINYINT NOT NULL,\n"
    "    direction TINYINT NOT NULL,\n"
    "\n"
    "    insert_time BIGINT NOT NULL,\n"
    "    update_time BIGINT NOT NULL,\n"
    "\n"
    "    flags INTEGER DEFAULT 0,\n"
    "    PRIMARY KEY(id, pos_hash, pos_type, direction)\n"
    ")";

SqlTrackerCache::SqlTrackerCache(SqlPool pool) : SqlTrackerCache(std::move(pool), default_store_clock()) {}

SqlTrackerCache::SqlTrackerCache(SqlPool pool, StoreClock clock) : pool_(std::move(pool)), clock_(std::move(clock)) {}

Task<void> SqlTrackerCache::init() {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  TOLM_INFO(kTarget, "will exec: {}", kTrackerTableSql);
  auto st = db_helper::Statement(std::string(kTrackerTableSql));
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(st)));
  TOLM_INFO(kTarget, "init tracker sqlite table success!");
  co_return tolm_base::halvo_ok();
}

// The new handle is built from this one's pool and clock alone, so it needs no init() of its own
// once the table exists.
std::unique_ptr<TrackerCache> SqlTrackerCache::clone_handle() const {
  return std::make_unique<SqlTrackerCache>(pool_, clock_);
}

// A plain INSERT: a second add of the same id, position and direction breaks the primary key and
// returns an error, leaving the first row's flags and times as they were.
Task<void> SqlTrackerCache::add_position(const TrackerAddPositionRequest& req) {
  HALVO_CO_CHECK(check_id("add_position", req.id));
  auto [type, text] = req.pos.to_pos();
  // The hash has to be taken here, because the text is moved into the statement below.
  std::string pos_hash = hash_long_key(text);
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto now = static_cast<int64_t>(clock_());
  // The values follow the column list written here, where pos comes before pos_hash, not the order
  // of the table. Flags pass through int32_t to fit the signed INTEGER column: 0x80000000 is
  // stored as -2147483648.
  auto st = db_helper::sql_stmt(
      "\n            INSERT INTO tracker (id, pos, pos_hash, pos_type, direction, insert_time, update_time, flags)"
      "\n            VALUES (?, ?, ?, ?, ?, ?, ?, ?);\n        ",
      req.id, std::move(text), std::move(pos_hash), int64_t{type}, int64_t{as_u8(req.direction)}, now, now,
      int64_t{static_cast<int32_t>(req.flags)});
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(st)));
  TOLM_INFO(kTarget, "insert pos success: id={}, pos={}, direction={}", req.id, req.pos.debug_string(),
            debug_name(req.direction));
  co_return tolm_base::halvo_ok();
}

// Each filter left unset widens the delete; with the id alone, every row of that id goes. The
// result is the number of rows deleted, and zero is not an error.
Task<uint64_t> SqlTrackerCache::remove_position(const TrackerRemovePositionRequest& req) {
  HALVO_CO_CHECK(check_id("remove_position", req.id));
  std::vector<std::string> conds{"id=?"};
  // Placeholders are bound by position, so each condition and its parameter must be added in the
  // same order.
  db_helper::Statement st;
  st.params.emplace_back(req.id);
  if (req.direction) {
    st.params.emplace_back(int64_t{as_u8(*req.direction)});
    conds.emplace_back("direction=?");
  }
  if (req.pos) {
    auto [type, text] = req.pos->to_pos();
    st.params.emplace_back(int64_t{type});
    conds.emplace_back("pos_type=?");
    // The text is hashed as in add_position, so the delete matches on key columns. The type goes
    // with it because two kinds of position can share one text.
    st.params.emplace_back(hash_long_key(text));
    conds.emplace_back("pos_hash=?");
  }
  st.sql = fmt::format("DELETE FROM tracker WHERE {}", fmt::join(conds, " AND "));
  TOLM_DEBUG(kTarget, "will exec delete tracker sql: {}", st.sql);
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  HALVO_CO_TRY(auto r, co_await conn.execute_sql(std::move(st)));
  TOLM_INFO(kTarget, "delete pos from tracker cache success! id={}, pos={}, direction={}, count={}", req.id,
            optional_debug(req.pos), optional_debug(req.direction), r.rows_affected);
  co_return r.rows_affected;
}

tolm_base::HalvoResult<TrackerPositionData> tracker_position_from_row(const db_helper::SqlRow& row) {
  TrackerPositionData d;
  HALVO_TRY(int64_t direction, row.get_i64("direction"));
  // The low byte alone is converted; a stored 7, which names no direction, reads back as Unknown.
  d.direction = tolm_util::cache::tracker_cache::tracker_direction_from_u8(static_cast<uint8_t>(direction & 0xFF));
  HALVO_TRY(int64_t type, row.get_i64("pos_type"));
  HALVO_TRY(std::string text, row.get_text("pos"));
  HALVO_TRY(d.pos, TrackerPostion::from_pos(static_cast<uint8_t>(type & 0xFF), text));
  HALVO_TRY(int64_t insert_time, row.get_i64("insert_time"));
  d.insert_time = static_cast<uint64_t>(insert_time);
  HALVO_TRY(int64_t flags, row.get_i64("flags"));
  // Undoes the sign given on insert: a stored -1 becomes 0xFFFFFFFF.
  d.flags = static_cast<uint32_t>(static_cast<uint64_t>(flags) & 0xFFFFFFFFu);
  return d;
}

// The rows come in no set order, as the query has no ORDER BY. One row that cannot be read fails
// the whole call.
Task<std::vector<TrackerPositionData>> SqlTrackerCache::get_positions(const TrackerGetPositionRequest& req) {
  HALVO_CO_CHECK(check_id("get_positions", req.id));
  std::string conds = "id=?";
  db_helper::Statement st;
  st.params.emplace_back(req.id);
  if (req.direction) {
    st.params.emplace_back(int64_t{as_u8(*req.direction)});
    conds += " AND direction=?";
  }
  st.sql = "\n            SELECT * from tracker WHERE\n        " + conds;
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto rows = co_await conn.query_all(std::move(st));
  std::vector<TrackerPositionData> out;
  if (!rows.ok()) {
    // Having no rows is a normal answer here, so NotFound becomes an empty list and other errors
    // go to the caller.
    if (rows.error().code() == HalvoErrorCode::NotFound) co_return out;
    co_return std::move(rows).error();
  }
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    HALVO_CO_TRY(auto d, tracker_position_from_row(row));
    out.push_back(std::move(d));
  }
  co_return out;
}

}  // namespace tolm_mini::yro_store::tracker_cache
