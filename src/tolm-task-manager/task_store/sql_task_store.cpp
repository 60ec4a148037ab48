/*
 * Keeps tasks and their requesters in two MariaDB tables, one row per task in tasks and one row
 * per stored requester in dec_tasks. The methods take a connection from the pool, bind values to
 * one of the fixed statements below and turn the rows back into typed values through the checked
 * column readers. Status is held in both tables, so status changes, inserts of a task with its
 * requesters and deletes of a task run inside a transaction that covers both. SqlTaskStore::create
 * has to run first, because it creates the tables the other methods use.
 */
#include "tolm_task_manager/task_store/sql_task_store.h"

#include <limits>

namespace tolm_task_manager::task_store {

using tolm_sql::Connection;
using tolm_sql::sql_stmt;
using tolm_sql::SqlBytes;
using tolm_sql::SqlRow;
using tolm_sql::Statement;

// The two timestamp columns have a default but no "on update" clause, so an update that should
// move updated_at has to set it in its own text. InnoDB is required for the transactions below to
// hold.
const std::string_view kTasksTableSql =
    "create table if not exists tasks ("
    "task_id char(45) primary key not null, "
    "task_category INTEGER, "
    "task_type INTEGER, "
    "task_status INTEGER, "
    "task_param BLOB, "
    "task_data BLOB, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "index category_index(task_category, created_at), "
    "index status_index(task_status, updated_at)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

// No unique key covers a task and its requester, so the same requester can be stored twice for one
// task, and no foreign key ties the rows to tasks. dec_index starts with the four columns
// get_dec_tasks filters on, then created_at and task_id, its sort order, so that query can be
// answered from the index without a separate sort.
const std::string_view kDecTasksTableSql =
    "create table if not exists dec_tasks ("
    "source char(45) not null, "
    "dec_id char(45) not null, "
    "task_id char(45) not null, "
    "task_status INTEGER, "
    "task_category INTEGER, "
    "task_type INTEGER, "
    "dec_info BLOB not null, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "index dec_index(source, dec_id, task_category, task_status, created_at, task_id), "
    "index task_index(task_id)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

namespace {

constexpr std::string_view kUpdateStatusAndData =
    "update tasks set task_status = ?, task_data = ?, updated_at = CURRENT_TIMESTAMP where task_id = ?";
constexpr std::string_view kUpdateStatus =
    "update tasks set task_status = ?, updated_at = CURRENT_TIMESTAMP where task_id = ?";
// Has to run with either of the two updates above: get_dec_tasks filters on the copy of the status
// in dec_tasks and would otherwise list a task under its old status.
constexpr std::string_view kUpdateDecStatus =
    "update dec_tasks set task_status = ?, updated_at = CURRENT_TIMESTAMP where task_id = ?";
// Leaves updated_at and the status as they are, unlike the two status updates.
constexpr std::string_view kSaveData = "update tasks set task_data = ? where task_id = ?";
constexpr std::string_view kInsertTask =
    "insert into tasks (task_id, task_category, task_type, task_status, task_param, task_data) values (?, ?, ?, ?, "
    "?, ?)";
constexpr std::string_view kInsertDecTask =
    "insert into dec_tasks (source, dec_id, task_category, task_status, task_id, dec_info) values (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kGetTask = "select * from tasks where task_id = ?";
constexpr std::string_view kByStatus = "select * from tasks where task_status = ?";
constexpr std::string_view kByCategory = "select * from tasks where task_category = ?";
// Ordered by (created_at, task_id) where the plain form had no order: rows
// created in the same second would otherwise come back in any order, and a
// requester paging through its tasks could see one twice and miss another.
constexpr std::string_view kDecTasks =
    "select task_id from dec_tasks where source = ? and dec_id = ? and task_category = ? and task_status = ? order "
    "by created_at, task_id";
// In MariaDB's two-value limit the offset comes first and the row count second; the binding in
// get_dec_tasks follows that order.
constexpr std::string_view kDecTasksRange =
    "select task_id from dec_tasks where source = ? and dec_id = ? and task_category = ? and task_status = ? order "
    "by created_at, task_id limit ?, ?";
constexpr std::string_view kGetDecInfo = "select dec_info from dec_tasks where task_id = ?";
// Matched on the stored requester too, where the plain form matched the
// application and device alone: that would take the rows of every other key
// of the same requester with it.
constexpr std::string_view kDeleteDecTask =
    "delete from dec_tasks where task_id = ? and dec_id = ? and source = ? and dec_info = ?";
// The application and device select rows through dec_index; the stored
// requester picks the key among them.
constexpr std::string_view kRequesterTasks =
    "select distinct task_id from dec_tasks where source = ? and dec_id = ? and dec_info = ?";
constexpr std::string_view kDeleteTask = "delete from tasks where task_id = ?";
constexpr std::string_view kDeleteDecTasks = "delete from dec_tasks where task_id = ?";

// The integer columns are signed 32-bit, so an unsigned value is folded into that range bit for
// bit before it is widened: 5 stays 5, while 4294967295 becomes -1. Widening it directly would
// give a number the column cannot hold and int_column refuses.
int64_t bind(uint32_t v) { return static_cast<int64_t>(static_cast<int32_t>(v)); }
int64_t bind(TaskStatus s) { return static_cast<int64_t>(as_u32(s)); }
SqlBytes blob(std::vector<uint8_t> v) { return SqlBytes{std::move(v)}; }

// Reports a stored value that cannot be used as InvalidData and names the column, so a damaged row
// can be told from a failed query.
HalvoError bad_column(std::string_view column, std::string_view why) {
  return HalvoError(HalvoErrorCode::InvalidData,
                    fmt::format("SqlTaskStore::read_row/{} error: {}", column, why));
}

// A 32-bit signed integer column, as the store writes them.
HalvoResult<int64_t> int_column(const SqlRow& row, std::string_view column) {
  // NULL is refused here, though the table allows it in these columns, so a row with a gap fails
  // to read and is not taken as 0.
  if (!row.has_value(column)) return bad_column(column, "NULL or missing");
  auto v = row.get_i64(column);
  if (!v.ok()) return bad_column(column, v.error().msg());
  // The value is read as 64 bits, so one that is too wide is refused and not cut down: -1 passes,
  // 4294967295 does not.
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return bad_column(column, fmt::format("{} is outside the 32-bit range", *v));
  }
  return *v;
}

// An empty blob is a valid value and gives an empty vector; NULL is an error. This is why add_task
// writes an empty task_data and does not leave the column out.
HalvoResult<std::vector<uint8_t>> bytes_column(const SqlRow& row, std::string_view column) {
  if (!row.has_value(column)) return bad_column(column, "NULL or missing");
  auto v = row.get_bytes(column);
  if (!v.ok()) return bad_column(column, v.error().msg());
  return std::move(*v);
}

// Errors from reading or parsing the text are passed on as they are, without the column name that
// bad_column adds.
HalvoResult<TaskId> id_column(const SqlRow& row) {
  if (!row.has_value("task_id")) return bad_column("task_id", "NULL or missing");
  HALVO_TRY(auto text, row.get_text("task_id"));
  return TaskId::from_str(text);
}

// Each row read by `read`, in their order; a row that does not read fails
// the whole list.
template <class T, class Read>
HalvoResult<std::vector<T>> task_store_rows(const std::vector<SqlRow>& rows, Read read) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    HALVO_TRY(auto v, read(row));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// Integers are range-checked first and then converted. The status conversion can itself fail, so
// an unknown status fails the row here and no half-filled task is returned.
HalvoResult<StoredTask> stored_task_from_row(const SqlRow& row) {
  StoredTask t;
  HALVO_TRY(int64_t category, int_column(row, "task_category"));
  HALVO_TRY(int64_t type, int_column(row, "task_type"));
  HALVO_TRY(int64_t status, int_column(row, "task_status"));
  t.category = task_category_from_stored(category);
  t.task_type = task_type_from_stored(type);
  HALVO_TRY(t.status, task_status_from_stored(status));
  HALVO_TRY(t.param, bytes_column(row, "task_param"));
  HALVO_TRY(t.data, bytes_column(row, "task_data"));
  return t;
}

HalvoResult<StoredTaskEntry> task_entry_from_row(const SqlRow& row, bool with_status) {
  StoredTaskEntry e;
  HALVO_TRY(e.id, id_column(row));
  HALVO_TRY(int64_t type, int_column(row, "task_type"));
  e.task_type = task_type_from_stored(type);
  if (with_status) {
    HALVO_TRY(int64_t status, int_column(row, "task_status"));
    HALVO_TRY(e.status, task_status_from_stored(status));
  }
  HALVO_TRY(e.param, bytes_column(row, "task_param"));
  HALVO_TRY(e.data, bytes_column(row, "task_data"));
  return e;
}

HalvoResult<DecInfo> dec_info_from_row(const SqlRow& row) {
  HALVO_TRY(auto bytes, bytes_column(row, "dec_info"));
  return DecInfo::from_stored(bytes);
}

// Safe to repeat on each start, since both statements say "if not exists". For the same reason a
// changed column list has no effect on a table that is already there; that needs a separate
// migration. If either statement fails, the caller gets the error and no store.
Async<std::shared_ptr<SqlTaskStore>> SqlTaskStore::create(tolm_sql::PoolHandle pool) {
  auto store = std::make_shared<SqlTaskStore>(pool.with_targets(kTaskStoreLogTargets));
  HALVO_CO_TRY(auto conn, co_await store->pool_.get_conn());
  Statement tasks(std::string{kTasksTableSql});
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(tasks)));
  Statement dec_tasks(std::string{kDecTasksTableSql});
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(dec_tasks)));
  co_return store;
}

// The parameters are bound by position, so their order has to match the question marks: status,
// data, id. Both tables change at the commit, so other transactions that read committed data do
// not see the new status in one table and the old one in the other.
Async<void> SqlTaskStore::update_task_status_and_data(TaskId id, TaskStatus status, std::vector<uint8_t> data) {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  HALVO_CO_CHECK(co_await conn.begin_transaction());
  auto first = sql_stmt(std::string(kUpdateStatusAndData), bind(status), blob(std::move(data)), id.to_string());
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(first)));
  auto second = sql_stmt(std::string(kUpdateDecStatus), bind(status), id.to_string());
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(second)));
  co_return co_await conn.commit_transaction();
}

Async<void> SqlTaskStore::update_task_status(TaskId id, TaskStatus status) {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  HALVO_CO_CHECK(co_await conn.begin_transaction());
  auto first = sql_stmt(std::string(kUpdateStatus), bind(status), id.to_string());
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(first)));
  auto second = sql_stmt(std::string(kUpdateDecStatus), bind(status), id.to_string());
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(second)));
  co_return co_await conn.commit_transaction();
}

// A single statement on one table, which is atomic by itself, so no transaction is opened.
Async<void> SqlTaskStore::save_task_data(TaskId id, std::vector<uint8_t> data) {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto st = sql_stmt(std::string(kSaveData), blob(std::move(data)), id.to_string());
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(st)));
  co_return tolm_base::halvo_ok();
}

// Stores a task together with its first requesters. The id is the primary key, so adding a task
// that is already stored fails at the first insert, before a requester row is written. An empty
// decs is allowed and stores a task without requesters.
Async<void> SqlTaskStore::add_task(TaskId id, TaskCategory category, TaskType task_type, TaskStatus status,
                                   std::vector<DecInfo> decs, std::vector<uint8_t> param) {
  const std::string id_text = id.to_string();
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  HALVO_CO_CHECK(co_await conn.begin_transaction());
  auto insert = sql_stmt(std::string(kInsertTask), id_text, bind(category), bind(task_type), bind(status),
                         blob(std::move(param)), blob({}));
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(insert)));
  // Equal entries in decs are not merged: two equal ones give two rows. An entry that cannot be
  // encoded returns before the commit.
  for (const auto& d : decs) {
    HALVO_CO_TRY(auto info, d.to_stored());
    auto row = sql_stmt(std::string(kInsertDecTask), d.source.to_string(), d.dec_id.to_string(), bind(category),
                        bind(status), id_text, blob(std::move(info)));
    HALVO_CO_CHECK(co_await conn.execute_sql(std::move(row)));
  }
  co_return co_await conn.commit_transaction();
}

Async<StoredTask> SqlTaskStore::get_task(TaskId id) {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto st = sql_stmt(std::string(kGetTask), id.to_string());
  HALVO_CO_TRY(auto row, co_await conn.query_one(std::move(st)));
  co_return stored_task_from_row(row);
}

// The query has no order, so callers cannot rely on the sequence of the result. One unreadable row
// fails the whole call.
Async<std::vector<StoredTaskEntry>> SqlTaskStore::get_tasks_by_status(TaskStatus status) {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto st = sql_stmt(std::string(kByStatus), bind(status));
  HALVO_CO_TRY(auto rows, co_await conn.query_all(std::move(st)));
  std::vector<StoredTaskEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    HALVO_CO_TRY(auto e, task_entry_from_row(row, false));
    // The query matched on this status, so it is filled in from the argument and not decoded again
    // from the row.
    e.status = status;
    out.push_back(std::move(e));
  }
  co_return out;
}

Async<std::vector<StoredTaskEntry>> SqlTaskStore::get_tasks_by_category(TaskCategory category) {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto st = sql_stmt(std::string(kByCategory), bind(category));
  HALVO_CO_TRY(auto rows, co_await conn.query_all(std::move(st)));
  std::vector<StoredTaskEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    HALVO_CO_TRY(auto e, task_entry_from_row(row, true));
    out.push_back(std::move(e));
  }
  co_return out;
}

// Splits the ids into statements of at most kIdsPerQuery placeholders. If that limit were 2, five
// ids would give three statements with 2, 2 and 1 parameters. No ids give no statements, which
// avoids an empty "in ()", a syntax error in MariaDB. The order by holds within one statement, not
// across them.
std::vector<Statement> SqlTaskStore::id_list_statements(const std::vector<TaskId>& ids) {
  // The ids are bound, never written into the text: the text form of an id
  // holds letters and digits only, but nothing here should rest on that.
  std::vector<Statement> out;
  for (size_t begin = 0; begin < ids.size(); begin += kIdsPerQuery) {
    const size_t end = std::min(ids.size(), begin + kIdsPerQuery);
    std::string sql = "select * from tasks where task_id in (";
    Statement st;
    for (size_t i = begin; i < end; ++i) {
      // The first placeholder of a batch has no comma before it. The test is against begin, not 0,
      // because later batches start at a higher index.
      sql += i == begin ? "?" : ",?";
      st.params.emplace_back(ids[i].to_string());
    }
    sql += ") order by created_at, task_id";
    st.sql = std::move(sql);
    out.push_back(std::move(st));
  }
  return out;
}

// Runs on the caller's connection, so get_dec_tasks needs just one connection for both of its
// queries and does not wait for a second while holding the first. The references have to outlive
// the coroutine, which they do because callers await it at once. An id without a row in tasks is
// missing from the result without an error.
Async<std::vector<StoredTaskEntry>> SqlTaskStore::query_ids(Connection& conn, const std::vector<TaskId>& ids) {
  std::vector<StoredTaskEntry> out;
  auto statements = id_list_statements(ids);
  for (auto& st : statements) {
    HALVO_CO_TRY(auto rows, co_await conn.query_all(std::move(st)));
    for (const auto& row : rows) {
      HALVO_CO_TRY(auto e, task_entry_from_row(row, true));
      out.push_back(std::move(e));
    }
  }
  co_return out;
}

Async<std::vector<StoredTaskEntry>> SqlTaskStore::get_tasks_by_ids(std::vector<TaskId> ids) {
  // Returns before a connection is taken from the pool.
  if (ids.empty()) co_return std::vector<StoredTaskEntry>{};
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  co_return co_await query_ids(conn, ids);
}

// Works in two steps: dec_tasks gives the matching ids, then query_ids loads the full rows from
// tasks. It matches on device and application without regard to the key in dec_info. The range is
// applied to the id query, so it counts dec_tasks rows.
Async<std::vector<StoredTaskEntry>> SqlTaskStore::get_dec_tasks(DeviceId source, ObjectId dec_id,
                                                                TaskCategory category, TaskStatus status,
                                                                std::optional<TaskRange> range) {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  Statement st = range ? sql_stmt(std::string(kDecTasksRange), source.to_string(), dec_id.to_string(),
                                  bind(category), bind(status), range->offset, int64_t{range->count})
                       : sql_stmt(std::string(kDecTasks), source.to_string(), dec_id.to_string(), bind(category),
                                  bind(status));
  HALVO_CO_TRY(auto rows, co_await conn.query_all(std::move(st)));
  HALVO_CO_TRY(auto ids, task_store_rows<TaskId>(rows, id_column));
  co_return co_await query_ids(conn, ids);
}

// Returns one entry per stored row, repeated requesters included, in no set order.
Async<std::vector<DecInfo>> SqlTaskStore::get_dec_info(TaskId id) {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto st = sql_stmt(std::string(kGetDecInfo), id.to_string());
  HALVO_CO_TRY(auto rows, co_await conn.query_all(std::move(st)));
  co_return task_store_rows<DecInfo>(rows, dec_info_from_row);
}

// Inserts without looking for an equal row, so a caller that wants a requester listed once has to
// check first, for example with get_dec_info. The requester is encoded before a connection is
// taken, so a failure there costs none.
Async<void> SqlTaskStore::add_dec_task(TaskId id, TaskCategory category, TaskStatus status, DecInfo dec) {
  HALVO_CO_TRY(auto info, dec.to_stored());
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto st = sql_stmt(std::string(kInsertDecTask), dec.source.to_string(), dec.dec_id.to_string(), bind(category),
                     bind(status), id.to_string(), blob(std::move(info)));
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(st)));
  co_return tolm_base::halvo_ok();
}

// The match on dec_info is byte for byte, so to_stored has to give the same bytes as when the row
// was added; changing that encoding would leave old rows unmatched. Repeated equal rows go
// together. The row in tasks stays even when its last requester is gone; removing it is up to the
// caller through delete_task.
Async<void> SqlTaskStore::delete_dec_task(TaskId id, DecInfo dec) {
  HALVO_CO_TRY(auto info, dec.to_stored());
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto st = sql_stmt(std::string(kDeleteDecTask), id.to_string(), dec.dec_id.to_string(), dec.source.to_string(),
                     blob(std::move(info)));
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(st)));
  co_return tolm_base::halvo_ok();
}

// Nothing in the tables cascades, so the requester rows are deleted explicitly, in the same
// transaction, or they would stay behind for a task that no longer exists.
Async<void> SqlTaskStore::delete_task(TaskId id) {
  const std::string id_text = id.to_string();
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  HALVO_CO_CHECK(co_await conn.begin_transaction());
  auto task = sql_stmt(std::string(kDeleteTask), id_text);
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(task)));
  auto decs = sql_stmt(std::string(kDeleteDecTasks), id_text);
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(decs)));
  co_return co_await conn.commit_transaction();
}

// Lists the tasks that hold this exact requester, key included, whatever their status. A task with
// the requester stored twice appears once, because the query selects distinct ids.
Async<std::vector<TaskId>> SqlTaskStore::get_requester_tasks(DecInfo dec) {
  HALVO_CO_TRY(auto info, dec.to_stored());
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto st = sql_stmt(std::string(kRequesterTasks), dec.source.to_string(), dec.dec_id.to_string(),
                     blob(std::move(info)));
  HALVO_CO_TRY(auto rows, co_await conn.query_all(std::move(st)));
  co_return task_store_rows<TaskId>(rows, id_column);
}

}  // namespace tolm_task_manager::task_store
