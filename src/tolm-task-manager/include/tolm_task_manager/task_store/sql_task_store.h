#pragma once
// The task store in MySQL: table `tasks`, one row per persistent task, and
// `dec_tasks`, one row per requester of a task (its key, where it has one,
// kept in `dec_info` after the raw form) with copies of the task's category
// and status. Nothing is kept in memory; every call takes a
// pooled connection of its own.

#include <memory>
#include <string_view>

#include "tolm_sql/pool.h"
#include "tolm_task_manager/task/task.h"

namespace tolm_task_manager::task_store {

using namespace tolm_task_manager::task;  // NOLINT: the store speaks the task vocabulary

inline constexpr tolm_sql::LogTargets kTaskStoreLogTargets{"tolm_task_manager::task_store::db_helper",
                                                           "tolm_task_manager::task_store"};

extern const std::string_view kTasksTableSql;
extern const std::string_view kDecTasksTableSql;
// The id-list query takes at most this many ids per statement.
inline constexpr size_t kIdsPerQuery = 100;

class SqlTaskStore final : public TaskStore, public TaskStatusStore {
 public:
  // Creates both tables (if they do not exist) on one connection; the first
  // failing statement is the error.
  static Async<std::shared_ptr<SqlTaskStore>> create(tolm_sql::PoolHandle pool);

  explicit SqlTaskStore(tolm_sql::PoolHandle pool) : pool_(std::move(pool)) {}

  Async<void> update_task_status_and_data(TaskId id, TaskStatus status, std::vector<uint8_t> data) override;
  Async<void> update_task_status(TaskId id, TaskStatus status) override;
  Async<void> save_task_data(TaskId id, std::vector<uint8_t> data) override;

  Async<void> add_task(TaskId id, TaskCategory category, TaskType task_type, TaskStatus status,
                       std::vector<DecInfo> decs, std::vector<uint8_t> param) override;
  Async<StoredTask> get_task(TaskId id) override;
  Async<std::vector<StoredTaskEntry>> get_tasks_by_status(TaskStatus status) override;
  Async<std::vector<StoredTaskEntry>> get_tasks_by_category(TaskCategory category) override;
  Async<std::vector<StoredTaskEntry>> get_tasks_by_ids(std::vector<TaskId> ids) override;
  Async<std::vector<StoredTaskEntry>> get_dec_tasks(DeviceId source, ObjectId dec_id, TaskCategory category,
                                                    TaskStatus status, std::optional<TaskRange> range) override;
  Async<std::vector<DecInfo>> get_dec_info(TaskId id) override;
  Async<void> add_dec_task(TaskId id, TaskCategory category, TaskStatus status, DecInfo dec) override;
  Async<void> delete_dec_task(TaskId id, DecInfo dec) override;
  Async<void> delete_task(TaskId id) override;
  Async<std::vector<TaskId>> get_requester_tasks(DecInfo dec) override;

  // The statements the id-list query runs for `ids` (tests count them).
  static std::vector<tolm_sql::Statement> id_list_statements(const std::vector<TaskId>& ids);

 private:
  Async<std::vector<StoredTaskEntry>> query_ids(tolm_sql::Connection& conn, const std::vector<TaskId>& ids);

  tolm_sql::PoolHandle pool_;
};

// Stored rows back into values, every column checked (also fed by the
// fuzzer): a NULL, a non-integer or an out-of-range value is an error of
// that row, never a crash.
[[nodiscard]] HalvoResult<StoredTask> stored_task_from_row(const tolm_sql::SqlRow& row);
// `with_status` false: the listing by status, which does not read it.
[[nodiscard]] HalvoResult<StoredTaskEntry> task_entry_from_row(const tolm_sql::SqlRow& row, bool with_status);
[[nodiscard]] HalvoResult<DecInfo> dec_info_from_row(const tolm_sql::SqlRow& row);

}  // namespace tolm_task_manager::task_store
