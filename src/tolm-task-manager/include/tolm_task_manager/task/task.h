#pragma once
// The interfaces a task manager keeps its tasks through: a task, the factory
// of one task type, and the two faces of the task store (the tasks with
// their requesters, and the status a task saves of itself).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_task_manager/task/task_values.h"

namespace tolm_task_manager::task {

// `Task` is the task interface itself; asynchronous results are Async<T>.
template <class T>
using Async = boost::asio::awaitable<HalvoResult<T>>;

// The wait between two status reads of Task::wait_while_running: true once
// the time has passed, false when the waiting task was cancelled first.
// A test hands in one it moves by hand.
using StatusPollSleep = std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds)>;
// A steady timer on the awaiting task's executor.
StatusPollSleep steady_status_poll_sleep();

// A status change together with its saved data, as tasks record themselves.
class TaskStatusStore {
 public:
  virtual ~TaskStatusStore() = default;
  virtual Async<void> update_task_status_and_data(TaskId id, TaskStatus status, std::vector<uint8_t> data) = 0;
  virtual Async<void> update_task_status(TaskId id, TaskStatus status) = 0;
  virtual Async<void> save_task_data(TaskId id, std::vector<uint8_t> data) = 0;
};

struct StoredTask {
  TaskCategory category = 0;
  TaskType task_type = 0;
  TaskStatus status = TaskStatus::Stopped;
  std::vector<uint8_t> param;
  std::vector<uint8_t> data;
};

struct StoredTaskEntry {
  TaskId id;
  TaskType task_type = 0;
  TaskStatus status = TaskStatus::Stopped;
  std::vector<uint8_t> param;
  std::vector<uint8_t> data;
};

// A range of the requester listing: skip `offset` rows, take `count`.
struct TaskRange {
  int64_t offset = 0;
  int32_t count = 0;
};

class TaskStore {
 public:
  virtual ~TaskStore() = default;
  virtual Async<void> add_task(TaskId id, TaskCategory category, TaskType task_type, TaskStatus status,
                              std::vector<DecInfo> decs, std::vector<uint8_t> param) = 0;
  // NotFound for an id that is not stored.
  virtual Async<StoredTask> get_task(TaskId id) = 0;
  // The entries' status is the one asked for.
  virtual Async<std::vector<StoredTaskEntry>> get_tasks_by_status(TaskStatus status) = 0;
  virtual Async<std::vector<StoredTaskEntry>> get_tasks_by_category(TaskCategory category) = 0;
  virtual Async<std::vector<StoredTaskEntry>> get_tasks_by_ids(std::vector<TaskId> ids) = 0;
  virtual Async<std::vector<StoredTaskEntry>> get_dec_tasks(DeviceId source, ObjectId dec_id, TaskCategory category,
                                                           TaskStatus status, std::optional<TaskRange> range) = 0;
  // One element per requester row.
  virtual Async<std::vector<DecInfo>> get_dec_info(TaskId id) = 0;
  virtual Async<void> add_dec_task(TaskId id, TaskCategory category, TaskStatus status, DecInfo dec) = 0;
  // Every row of that requester, its key included: a requester with a key
  // leaves the rows of the same application and device under other keys
  // (or none) in place.
  virtual Async<void> delete_dec_task(TaskId id, DecInfo dec) = 0;
  virtual Async<void> delete_task(TaskId id) = 0;
  // The tasks that requester holds, its key included (each once, in no
  // particular order).
  virtual Async<std::vector<TaskId>> get_requester_tasks(DecInfo dec) = 0;
};

class Task {
 public:
  virtual ~Task() = default;
  virtual TaskId get_task_id() const = 0;
  virtual TaskType get_task_type() const = 0;
  virtual TaskCategory get_task_category() const = 0;
  // Whether the manager keeps the task in the task store.
  virtual bool need_persist() const = 0;
  virtual boost::asio::awaitable<TaskStatus> get_task_status() = 0;
  // The store through which the task saves its status and data; a later
  // call replaces the earlier store.
  virtual boost::asio::awaitable<void> set_task_store(std::shared_ptr<TaskStatusStore> store) = 0;
  virtual Async<void> start_task() = 0;
  virtual Async<void> pause_task() = 0;
  virtual Async<void> stop_task() = 0;
  // Returns at the first status read other than Running, reading once a
  // second on `sleep` (a steady timer when none is given), or when a sleep
  // was cancelled.
  virtual boost::asio::awaitable<void> wait_while_running(StatusPollSleep sleep = {});
  // The task's encoded detail record.
  virtual Async<std::vector<uint8_t>> get_task_detail_status() = 0;
};

class TaskFactory {
 public:
  virtual ~TaskFactory() = default;
  virtual TaskType get_task_type() const = 0;
  virtual Async<std::shared_ptr<Task>> create_task(std::vector<uint8_t> params) = 0;
  virtual Async<std::shared_ptr<Task>> restore_task(TaskStatus status, std::vector<uint8_t> params,
                                                          std::vector<uint8_t> data) = 0;
};

}  // namespace tolm_task_manager::task
