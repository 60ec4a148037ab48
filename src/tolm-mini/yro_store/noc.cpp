/*
 * Stores named objects in a MySQL table, one row per object id, and decides on insert whether a
 * new copy is added, replaces the stored one, lends it signatures or is dropped. Inserting takes
 * no lock: it reads the row, picks an action by comparing update times, and writes under a
 * condition that fails if another writer came first, in which case it starts over. Rows read back
 * pass through noc_row_columns for the columns and then fill_from_object, which decodes the object
 * and checks its id. The table must exist before the other calls, which is what init provides.
 */
#include "tolm_mini/yro_store/noc.h"

#include <fmt/core.h>

#include <type_traits>
#include <variant>

#include "tolm_base/log/log.h"
#include "tolm_mini/yro_store/rank_scorer.h"

namespace tolm_mini::yro_store::noc {
namespace {

constexpr std::string_view kTarget = "tolm_mini::yro_store::noc";
// Upper bound on the read, decide and write rounds of one insert, so constant contention ends in
// an error instead of an endless loop.
constexpr int kMaxAttempts = 16;

using db_helper::sql_stmt;
using db_helper::SqlBytes;
using db_helper::Statement;

// A dec id set on the row wins over the one inside the object. With neither, the column gets an
// empty string and not NULL, and noc_row_columns reads that back as no dec id.
std::string dec_text(const NocObjectData& row) {
  if (row.dec_id) return row.dec_id->to_string();
  if (row.object) {
    if (auto d = row.object->dec_id()) return d->to_string();
  }
  return std::string();
}

// The desc's create time, whatever kind of object holds the desc.
std::optional<uint64_t> create_time_of(const AnyNamedObject& o) {
  // Two levels of variant: a StandardObject holds another variant and needs a second visit, while
  // the other alternatives carry their desc directly.
  return std::visit(
      [](const auto& held) -> std::optional<uint64_t> {
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, tolm_base::StandardObject>) {
          return std::visit(
              [](const auto& obj) -> std::optional<uint64_t> {
                // A chunk id has no desc, so the other branch would not compile for it.
                // fill_from_object turns the missing time into 0.
                if constexpr (std::is_same_v<std::decay_t<decltype(obj)>, tolm_base::ChunkId>) {
                  return std::nullopt;
                } else {
                  return obj.desc.create_time;
                }
              },
              held.value);
        } else {
          return held.desc.create_time;
        }
      },
      o.value);
}

// A missing id is written as an empty string, as in dec_text.
std::string optional_id_text(const std::optional<ObjectId>& id) { return id ? id->to_string() : std::string(); }

// op names the public operation, so the message points at what the caller asked for and not at the
// helper that noticed the size.
HalvoError too_big(std::string_view op, size_t n) {
  return HalvoError(HalvoErrorCode::OutOfLimit,
                    fmt::format("SqlNocStore::{}/object error: {} bytes, a noc row holds at most {}", op, n,
                                kMaxObjectBytes));
}

}  // namespace

std::string_view to_string(NocInsertResult r) {
  switch (r) {
    case NocInsertResult::Accept: return "Accept";
    case NocInsertResult::AlreadyExists: return "AlreadyExists";
    case NocInsertResult::Updated: return "Updated";
    case NocInsertResult::Merged: return "Merged";
  }
  // Reached only by a value outside the enum.
  return "Accept";
}

// IF NOT EXISTS makes repeated runs harmless to existing rows, but it also means that editing a
// column here does not alter a table that already exists. `rank` is quoted because newer MySQL
// reserves the word. The primary key on object_id is what makes a second concurrent insert fail.
const std::string_view kNocTableSql =
    "\nCREATE TABLE IF NOT EXISTS noc (\n"
    "    object_id char(45) PRIMARY KEY NOT NULL UNIQUE,\n"
    "    protocol varchar(256),\n"
    "    object_type int,\n"
    "    object_type_code int,\n"
    "    device_id char(45) DEFAULT NULL,\n"
    "    dec_id char(45) DEFAULT NULL,\n"
    "    owner_id char(45) DEFAULT NULL,\n"
    "    author_id char(45) DEFAULT NULL,\n"
    "    create_time BIGINT,\n"
    "    update_time BIGINT,\n"
    "    insert_time BIGINT,\n"
    "    zone_seq BIGINT DEFAULT 0,\n"
    "    `rank` int,\n"
    "    flags int,\n"
    "    object BLOB NOT NULL,\n"
    "    index main_table_zone_seq_index(zone_seq),\n"
    "    index main_table_update_time_index(update_time)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

SqlNocStore::SqlNocStore(SqlPool pool, DeviceId device_id)
    : SqlNocStore(std::move(pool), device_id, default_store_clock()) {}

// The clock supplies the insert times, so passing one in lets a caller control them.
SqlNocStore::SqlNocStore(SqlPool pool, DeviceId device_id, StoreClock clock)
    : pool_(std::move(pool)), device_id_(device_id), clock_(std::move(clock)) {}

// The hook is not a constructor argument, so it is copied by hand; otherwise a clone would write
// without it.
std::unique_ptr<NocStore> SqlNocStore::clone_handle() const {
  auto s = std::make_unique<SqlNocStore>(pool_, device_id_, clock_);
  s->before_write_ = before_write_;
  return s;
}

Task<void> SqlNocStore::init() {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  TOLM_INFO(kTarget, "will exec: {}", kNocTableSql);
  auto st = Statement(std::string(kNocTableSql));
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(st)));
  TOLM_INFO(kTarget, "init noc sqlite table success!");
  co_return tolm_base::halvo_ok();
}

// Reads the columns and leaves the object as raw bytes; callers pass the result to
// fill_from_object to get it decoded and checked.
tolm_base::HalvoResult<NocObjectData> noc_row_columns(const SqlRow& row) {
  // HALVO_TRY returns from the function it stands in. The lambda gathers these early exits in one
  // place, where their codes can be mapped below.
  auto read = [&]() -> tolm_base::HalvoResult<NocObjectData> {
    NocObjectData d;
    HALVO_TRY(std::string dec, row.get_text("dec_id"));
    if (!dec.empty()) {
      HALVO_TRY(d.dec_id, ObjectId::from_str(dec));
    }
    HALVO_TRY(std::string protocol, row.get_text("protocol"));
    auto parsed = tolm_lib::non_input_protocol_from_str(protocol);
    // A protocol text that does not parse falls back to Native, so it does not make the object
    // unreadable.
    d.protocol = parsed.ok() ? *parsed : NONInputProtocol::Native;
    HALVO_TRY(std::string device, row.get_text("device_id"));
    HALVO_TRY(d.device_id, DeviceId::from_str(device));
    HALVO_TRY(std::string object_id, row.get_text("object_id"));
    HALVO_TRY(d.object_id, ObjectId::from_str(object_id));
    // Tested before get_bytes so that a NULL object gets a message of its own.
    if (!row.has_value("object")) {
      return HalvoError(HalvoErrorCode::InvalidData, "SqlNocStore::get_object/object error: NULL");
    }
    HALVO_TRY(d.object_raw, row.get_bytes("object"));
    HALVO_TRY(int64_t flags, row.get_i64("flags"));
    // Undoes the signed storage in row_values: a column of -2147483648 becomes 0x80000000 again.
    d.flags = static_cast<uint32_t>(static_cast<uint64_t>(flags) & 0xFFFFFFFFu);
    HALVO_TRY(int64_t create_time, row.get_i64("create_time"));
    HALVO_TRY(int64_t update_time, row.get_i64("update_time"));
    HALVO_TRY(int64_t insert_time, row.get_i64("insert_time"));
    d.create_time = static_cast<uint64_t>(create_time);
    d.update_time = static_cast<uint64_t>(update_time);
    d.insert_time = static_cast<uint64_t>(insert_time);
    HALVO_TRY(int64_t rank, row.get_i64("rank"));
    d.rank = static_cast<uint8_t>(static_cast<uint64_t>(rank) & 0xFF);
    return d;
  };
  auto r = read();
  if (!r.ok()) {
    auto code = r.error().code();
    // A text that is no id keeps the parser's error; a missing, NULL or
    // mistyped column reads as bad data, never as "no row".
    if (code == HalvoErrorCode::NotFound || code == HalvoErrorCode::OutOfLimit) {
      return HalvoError(HalvoErrorCode::InvalidData, r.error().msg());
    }
  }
  return r;
}

// Serves both directions. A row from the table has only raw bytes, which are decoded here; an
// insert brings a ready object. Either way the id is calculated again and must equal object_id, so
// no object passes under a foreign id.
tolm_base::HalvoResult<void> fill_from_object(NocObjectData& d) {
  if (!d.object) {
    if (!d.object_raw) return HalvoError(HalvoErrorCode::InvalidData, "SqlNocStore::fill_from_object/object error: none");
    HALVO_TRY(auto decoded, AnyNamedObject::raw_decode(*d.object_raw));
    auto object = std::make_shared<AnyNamedObject>(std::move(decoded.first));
    HALVO_TRY(ObjectId calc, object->calculate_id());
    if (calc != d.object_id) {
      std::string msg = fmt::format("got from noc but unmatch object_id: param object_id={}, calc object_id={}",
                                    d.object_id.to_string(), calc.to_string());
      TOLM_ERROR(kTarget, "{}", msg);
      return HalvoError(HalvoErrorCode::Unmatch, std::move(msg));
    }
    d.object = std::move(object);
  } else {
    HALVO_TRY(ObjectId calc, d.object->calculate_id());
    if (calc != d.object_id) {
      return HalvoError(HalvoErrorCode::Unmatch,
                        fmt::format("SqlNocStore::insert_object/object_id error: not the object's id: param "
                                    "object_id={}, calc object_id={}",
                                    d.object_id.to_string(), calc.to_string()));
    }
  }
  // Both times are taken from the object and replace what the columns said. insert_time belongs to
  // the row, not the object, and is left alone.
  d.create_time = create_time_of(*d.object).value_or(0);
  d.update_time = d.object->update_time();
  if (!d.dec_id) d.dec_id = d.object->dec_id();
  // A rank of 0 counts as not ranked yet and is computed from the object; any other value is kept.
  if (d.rank == 0) {
    d.rank = RankScorer::rank(*d.object);
    TOLM_INFO("tolm_mini::yro_store::rank_scorer", "rank object: {}, rank={}", d.object_id.to_string(), d.rank);
  }
  return {};
}

Task<std::optional<NocObjectData>> SqlNocStore::get_object_data(const ObjectId& id) {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto st = sql_stmt("SELECT * FROM noc WHERE object_id=?;", id.to_string());
  auto row = co_await conn.query_one(std::move(st));
  if (!row.ok()) {
    // Only NotFound means that there is no row. Other failures stay errors, or insert_object would
    // take a failed read for a new object.
    if (row.error().code() == HalvoErrorCode::NotFound) co_return std::optional<NocObjectData>();
    co_return std::move(row).error();
  }
  HALVO_CO_TRY(auto d, noc_row_columns(*row));
  HALVO_CO_CHECK(fill_from_object(d));
  co_return std::optional<NocObjectData>(std::move(d));
}

namespace {

// The thirteen values of a row, in the column order of insert and replace.
std::vector<db_helper::SqlValue> row_values(const NocObjectData& r) {
  std::vector<db_helper::SqlValue> v;
  // Room for the thirteen values plus the two that replace_old appends for its WHERE clause.
  v.reserve(15);
  v.emplace_back(std::string(tolm_lib::to_string(r.protocol)));
  v.emplace_back(int64_t{static_cast<int32_t>(r.object->obj_type())});
  v.emplace_back(int64_t{static_cast<int32_t>(r.object->obj_type_code())});
  v.emplace_back(r.device_id.to_string());
  v.emplace_back(dec_text(r));
  v.emplace_back(optional_id_text(r.object->owner()));
  v.emplace_back(optional_id_text(r.object->author()));
  v.emplace_back(static_cast<int64_t>(r.create_time));
  v.emplace_back(static_cast<int64_t>(r.update_time));
  v.emplace_back(static_cast<int64_t>(r.insert_time));
  v.emplace_back(int64_t{r.rank});
  // An int column: the same 32 bits, signed.
  v.emplace_back(int64_t{static_cast<int32_t>(r.flags)});
  // Both object and object_raw must be set by now; the columns above come from the one and the
  // stored bytes from the other.
  v.emplace_back(SqlBytes{*r.object_raw});
  return v;
}

}  // namespace

// A plain insert, not an upsert: if another writer added the id since the read, the key makes it
// fail with AlreadyExists and insert_object reads again. zone_seq is not listed and takes its
// default of 0.
Task<void> SqlNocStore::insert_new(const NocObjectData& row) {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  Statement st(
      "\n            insert into noc (\n"
      "                object_id,\n"
      "                protocol,\n"
      "                object_type,\n"
      "                object_type_code,\n"
      "                device_id,\n"
      "                dec_id,\n"
      "                owner_id,\n"
      "                author_id,\n"
      "                create_time,\n"
      "                update_time,\n"
      "                insert_time,\n"
      "                `rank`,\n"
      "                flags,\n"
      "                object\n"
      "            ) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);\n        ");
  // The id goes first and the thirteen row values follow, matching the fourteen placeholders by
  // position.
  st.params.emplace_back(row.object_id.to_string());
  for (auto& v : row_values(row)) st.params.push_back(std::move(v));
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(st)));
  TOLM_DEBUG(kTarget, "insert new to noc success: obj={}", row.object_id.to_string());
  co_return tolm_base::halvo_ok();
}

// Overwrites the row only while it still has the update time that was read. Returns the number of
// rows changed: 1 for a replacement, 0 if the row was changed or deleted in between.
Task<uint64_t> SqlNocStore::replace_old(const NocObjectData& row, const NocObjectData& current) {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  Statement st(
      "\n            update noc set\n"
      "                protocol = ?,\n"
      "                object_type = ?,\n"
      "                object_type_code =?,\n"
      "                device_id =?,\n"
      "                dec_id =?,\n"
      "                owner_id = ?,\n"
      "                author_id = ?,\n"
      "                create_time = ?,\n"
      "                update_time = ?,\n"
      "                insert_time = ?,\n"
      "                `rank`=?,\n"
      "                flags = ?,\n"
      "                object = ?\n"
      "            where object_id = ? and update_time = ?\n        ");
  st.params = row_values(row);
  // These two fill the WHERE clause, so they have to come after the thirteen SET values.
  st.params.emplace_back(row.object_id.to_string());
  st.params.emplace_back(static_cast<int64_t>(current.update_time));
  HALVO_CO_TRY(auto r, co_await conn.execute_sql(std::move(st)));
  TOLM_INFO(kTarget, "replace old to noc success: obj={}", row.object_id.to_string());
  co_return r.rows_affected;
}

// Adds the signatures that the stored object lacks and writes it back if its insert time is
// unchanged. The merge alters current in memory before the write, so after Lost the caller must
// read the row again and not reuse it.
Task<SqlNocStore::MergeOutcome> SqlNocStore::merge_signs(NocObjectData& current, const NocObjectData& row) {
  std::string id = row.object_id.to_string();
  auto* mine = current.object->signs_mut();
  const auto* theirs = row.object->signs();
  // If either object has no signature list, nothing can be added and the row is not touched.
  size_t added = mine && theirs ? mine->merge(*theirs) : 0;
  if (added == 0) co_return MergeOutcome::Unchanged;
  TOLM_INFO(kTarget, "object signs updated! id={}, count={}", id, added);
  auto raw = current.object->to_vec();
  if (!raw.ok()) {
    std::string msg = fmt::format("encode object with updated signs failed! obj={}, {}", id, raw.error().to_string());
    TOLM_ERROR(kTarget, "{}", msg);
    co_return HalvoError(HalvoErrorCode::InvalidData, std::move(msg));
  }
  // The merged object is larger than the stored one, so the size check made on the request does
  // not cover it.
  if (raw->size() > kMaxObjectBytes) co_return too_big("insert_object", raw->size());
  uint64_t now = clock_();
  if (now < current.insert_time) {
    TOLM_WARN(kTarget, "time_now is smaller than current one! cur={}, old={}", now, current.insert_time);
  }
  // The insert time is what tells concurrent mergers apart: it must move.
  if (now <= current.insert_time) now = current.insert_time + 1;
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto st = sql_stmt("update noc set insert_time = ?, object = ? where object_id = ? and insert_time = ?",
                     static_cast<int64_t>(now), SqlBytes{std::move(*raw)}, id,
                     static_cast<int64_t>(current.insert_time));
  HALVO_CO_TRY(auto r, co_await conn.execute_sql(std::move(st)));
  TOLM_INFO(kTarget, "update signs to noc success: obj={}", id);
  if (r.rows_affected == 0) co_return MergeOutcome::Lost;
  // Keeps the copy in memory in step with the row just written.
  current.insert_time = now;
  co_return MergeOutcome::Written;
}

// Errors in the request are found before any SQL runs. After that, each round of the loop reads
// the row afresh and ends in a result, an error or another round.
Task<NocInsertObjectResponse> SqlNocStore::insert_object(const NocInsertObjectRequest& req) {
  if (!req.object) {
    co_return HalvoError(HalvoErrorCode::InvalidParam, "SqlNocStore::insert_object/object error: none");
  }
  if (req.object_raw.size() > kMaxObjectBytes) co_return too_big("insert_object", req.object_raw.size());
  NocObjectData row;
  row.object_id = req.object_id;
  row.protocol = req.protocol;
  // A default DeviceId means that the request names no source, so the store's own device is
  // recorded.
  row.device_id = req.source == DeviceId() ? device_id_ : req.source;
  row.dec_id = req.dec_id;
  row.object_raw = req.object_raw;
  row.object = req.object;
  row.flags = req.flags;
  HALVO_CO_CHECK(fill_from_object(row));
  // Taken once, before the loop, so later rounds write the same insert time.
  row.insert_time = clock_();
  std::string id = row.object_id.to_string();

  NocInsertObjectResponse resp;
  // Times of the object handed in; the branch for an older object replaces them with those of the
  // stored one.
  resp.object_update_time = req.object->body_update_time();
  resp.object_expires_time = req.object->expired_time();

  for (int attempt = 1;; ++attempt) {
    if (attempt > kMaxAttempts) {
      std::string msg = "udpate object extend max retry count! obj=" + id;
      TOLM_ERROR(kTarget, "{}", msg);
      co_return HalvoError(HalvoErrorCode::Unknown, std::move(msg));
    }
    auto read = co_await get_object_data(row.object_id);
    if (!read.ok()) {
      TOLM_ERROR(kTarget, "get obj failed! obj={}, err={}", id, read.error().to_string());
      co_return std::move(read).error();
    }
    // Runs between the read and the write, the gap in which another writer can slip in. The local
    // copy keeps the callable alive while it is suspended, even if before_write_ is reassigned,
    // and an error from it ends the insert.
    if (before_write_) {
      auto hook = before_write_;
      HALVO_CO_CHECK(co_await hook());
    }
    if (!*read) {
      TOLM_INFO(kTarget, "will insert new object: {}", id);
      auto ins = co_await insert_new(row);
      if (ins.ok()) {
        resp.result = NocInsertResult::Accept;
        co_return resp;
      }
      // Only a lost race is worth another round, which will then find the other writer's row.
      if (ins.error().code() != HalvoErrorCode::AlreadyExists) co_return std::move(ins).error();
      TOLM_WARN(kTarget, "insert but already exists! will retry! obj={}", id);
      continue;
    }
    NocObjectData& current = **read;
    // The same update time counts as the same version, so without merge_signs there is nothing to
    // write.
    if (row.update_time == current.update_time && !req.merge_signs) {
      TOLM_INFO(kTarget, "insert obj but update_time is same, signs kept: obj={}, cur={}", id, current.update_time);
      resp.result = NocInsertResult::AlreadyExists;
      co_return resp;
    }
    if (row.update_time == current.update_time) {
      TOLM_INFO(kTarget, "insert obj but update_time is same, now will update signs: obj={}, cur={}", id,
                current.update_time);
      // Saved for the log lines, because merge_signs moves current.insert_time on success.
      uint64_t old_insert_time = current.insert_time;
      HALVO_CO_TRY(auto outcome, co_await merge_signs(current, row));
      if (outcome == MergeOutcome::Unchanged) {
        TOLM_DEBUG(kTarget, "signs not changed! obj={} old_insert_time={}", id, old_insert_time);
        resp.result = NocInsertResult::AlreadyExists;
        co_return resp;
      }
      if (outcome == MergeOutcome::Written) {
        TOLM_INFO(kTarget, "update signs success! obj={} old_insert_time={}", id, old_insert_time);
        resp.result = NocInsertResult::Merged;
        co_return resp;
      }
      TOLM_WARN(kTarget, "update signs but not found, now will retry! obj={} cur_insert_time={}", id, old_insert_time);
      continue;
    }
    // Strictly newer wins. With 5 stored and 7 offered, the update applies only where update_time
    // is still 5.
    if (row.update_time > current.update_time) {
      TOLM_INFO(kTarget, "will replace obj: obj={}, cur={}, new={}", id, current.update_time, row.update_time);
      auto n = co_await replace_old(row, current);
      if (!n.ok()) {
        std::string msg = fmt::format("replace object failed! obj={}, err={}", id, n.error().to_string());
        TOLM_ERROR(kTarget, "{}", msg);
        co_return HalvoError(HalvoErrorCode::Unknown, std::move(msg));
      }
      if (*n == 1) {
        TOLM_DEBUG(kTarget, "replace obj success! obj={} cur={} new={}", id, current.update_time, row.update_time);
        resp.result = NocInsertResult::Updated;
        co_return resp;
      }
      TOLM_WARN(kTarget, "replace but not found, now will retry! obj={} cur_update_time={}", id, current.update_time);
      continue;
    }
    TOLM_INFO(kTarget, "insert obj but update_time is same or older: obj={}, cur={}, new={}", id, current.update_time,
              row.update_time);
    // The offered object is older and is dropped, so the caller is told the times of the object
    // that stays in the table.
    resp.object_update_time = current.object->body_update_time();
    resp.object_expires_time = current.object->expired_time();
    resp.result = NocInsertResult::AlreadyExists;
    co_return resp;
  }
}

// A missing object is an empty optional and not an error.
Task<std::optional<NocObjectData>> SqlNocStore::get_object(const NocGetObjectRequest& req) {
  HALVO_CO_TRY(auto d, co_await get_object_data(req.object_id));
  if (!d) TOLM_DEBUG(kTarget, "object not found: {}", req.object_id.to_string());
  co_return d;
}

Task<NocDeleteObjectResponse> SqlNocStore::delete_object(const NocDeleteObjectRequest& req) {
  std::string id = req.object_id.to_string();
  // The DELETE below splices the id into its text instead of binding it, so the id is checked
  // before a connection is even taken.
  HALVO_CO_CHECK(check_spliced_id("SqlNocStore", "delete_object", id));
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  NocDeleteObjectResponse resp;
  std::optional<NocObjectData> read;
  // The object has to be read before the delete, since the row is gone afterwards. With this flag,
  // a row that cannot be decoded or whose id does not match stops the call and stays in the table;
  // without it, the content is not looked at.
  if (req.flags & kNocDeleteReturnsObject) {
    auto sel = sql_stmt("SELECT * FROM noc WHERE object_id=?;", id);
    auto row = co_await conn.query_one(std::move(sel));
    if (!row.ok()) {
      if (row.error().code() == HalvoErrorCode::NotFound) co_return resp;
      co_return std::move(row).error();
    }
    HALVO_CO_TRY(auto d, noc_row_columns(*row));
    HALVO_CO_CHECK(fill_from_object(d));
    read = std::move(d);
  }
  auto del = Statement("\n            DELETE FROM noc WHERE object_id='" + id + "';\n        ");
  HALVO_CO_TRY(auto r, co_await conn.execute_sql(std::move(del)));
  if (r.rows_affected == 0) {
    TOLM_INFO(kTarget, "delete object from noc but not found! {}", id);
    // Another delete got there first: that one returns the row, not us.
    co_return resp;
  }
  TOLM_INFO(kTarget, "delete object from noc success! {}", id);
  resp.deleted_count = 1;
  // Empty unless the flag asked for the object.
  resp.object = std::move(read);
  co_return resp;
}

}  // namespace tolm_mini::yro_store::noc
