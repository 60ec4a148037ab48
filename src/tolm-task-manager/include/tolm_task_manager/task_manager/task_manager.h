#pragma once
// The task manager: long-running, resumable tasks under their 32-byte ids.
// Tasks are made by the factory of their type, persisted through the task
// store, kept in memory with their requesters while in use, restored from
// the store on demand after a restart, and unloaded after more than 600 s
// of inactivity by a check loop that runs at once and then every 600 s.
//
// Create, start and remove on one id take the named lock "task_manager_" +
// the id's text, then the running-task table; detail readings and the check
// loop take only the table. A requester is an application, the device it
// acted for and the caller's key of its request where it names one: a
// create repeated by one requester adds nothing, and the task goes when its
// last requester is removed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "tolm_task_manager/task/task.h"

namespace tolm_asio {
class LockerManager;
}

namespace tolm_task_manager::task_manager {

using namespace tolm_task_manager::task;  // NOLINT: the manager speaks the task vocabulary

inline constexpr std::string_view kTaskManagerTarget = "tolm_task_manager::task_manager";
inline constexpr uint64_t kInactiveUnloadUs = 600'000'000;

struct TaskManagerOptions {
  // Microseconds of the process clock.
  std::function<uint64_t()> now_us;
  std::chrono::seconds check_interval{600};
  // False: no loop is spawned; a test runs check_once itself.
  bool run_check_loop = true;
  // The named locks its tasks share with the manager; null: a table of the
  // manager's own.
  std::shared_ptr<tolm_asio::LockerManager> lockers;
};

class TaskManager : public std::enable_shared_from_this<TaskManager> {
 public:
  // Spawns the check loop on `ex`; it holds the manager only weakly.
  static std::shared_ptr<TaskManager> create(boost::asio::any_io_executor ex, std::shared_ptr<TaskStore> store,
                                             std::shared_ptr<TaskStatusStore> status_store,
                                             TaskManagerOptions options = {});
  ~TaskManager();

  // AlreadyExists "task factory <type> has exist" for a second factory of a
  // type; the new one replaces the old.
  [[nodiscard]] HalvoResult<void> register_task_factory(std::shared_ptr<TaskFactory> factory);
  std::shared_ptr<TaskFactory> get_task_factory(TaskType type) const;

  // `params`: the encoded parameter record. `key`: the caller's own key of
  // the request; creates under other keys are other requesters, and a
  // create with a key takes over the rows of the same application and
  // device that have none.
  Async<TaskId> create_task(ObjectId dec_id, DeviceId source, TaskType task_type, std::vector<uint8_t> params,
                            std::optional<ObjectId> key = std::nullopt);
  Async<void> start_task(TaskId id);
  Async<std::vector<uint8_t>> get_task_detail_status(TaskId id);
  // Removes that requester (with that key) only.
  Async<void> remove_task(ObjectId dec_id, DeviceId source, TaskId id, std::optional<ObjectId> key = std::nullopt);
  // Removes the requester with that key from every task it holds, also
  // those of an earlier run that are only in the store (a caller that
  // crashed before its remove); a task it held last goes. How many it held.
  Async<size_t> remove_requester(ObjectId dec_id, DeviceId source, ObjectId key);

  // One pass of the check loop.
  Async<void> check_once();
  // Ends the check loop's wait (also done by the destructor).
  void stop();

  const std::shared_ptr<tolm_asio::LockerManager>& lockers() const { return options_.lockers; }

  // Inspection for tests.
  boost::asio::awaitable<bool> is_live(TaskId id);
  boost::asio::awaitable<size_t> requester_count(TaskId id);

  struct Entry {
    std::shared_ptr<Task> task;
    std::optional<uint64_t> inactive_since;
    DecInfoList decs;
  };

  TaskManager(std::shared_ptr<TaskStore> store, std::shared_ptr<TaskStatusStore> status_store,
              TaskManagerOptions options);

 private:
  struct LoopSignal;
  static boost::asio::awaitable<void> run_check_loop(std::weak_ptr<TaskManager> weak,
                                                     std::shared_ptr<LoopSignal> signal,
                                                     std::chrono::seconds interval);
  Async<std::shared_ptr<Task>> get_or_restore(TaskId id);
  // Adds a requester to a live entry (under the table lock).
  Async<void> join(TaskId id, Entry& entry, TaskCategory category, DecInfo dec);
  std::string table_lock_name() const;

  mutable std::mutex factories_mu_;
  std::unordered_map<TaskType, std::shared_ptr<TaskFactory>> factories_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<TaskStatusStore> status_store_;
  TaskManagerOptions options_;
  // Guarded by the table's own named lock (an asynchronous lock: it is held
  // across store calls).
  std::unordered_map<TaskId, Entry> tasks_;
  uint64_t serial_ = 0;
  std::shared_ptr<LoopSignal> signal_;
};

}  // namespace tolm_task_manager::task_manager
