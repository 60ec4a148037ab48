#pragma once
// DownloadTaskManager: a request to download one file becomes one persistent
// file task (type 112) whose id follows from the file and the local path,
// so the same request returns the same id. `create` builds the task store
// over the pool (with its tables), the task manager over it and registers
// the file task factory.
//
// TransRequestor: the object stack's transfer requestor over it. A create
// makes a File of the chunk list (owner zero, the summed length, SHA-256
// over the concatenated chunk ids, no create time, so one chunk list is one
// file) and a task for it as the local device with no local path and an
// empty referer, under the request's requester key; state queries read the
// task's detail record.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tolm_lib/requestors.h"
#include "tolm_mini/trans/file_task.h"
#include "tolm_sql/pool.h"
#include "tolm_task_manager/task_manager/task_manager.h"
#include "tolm_task_manager/task_store/sql_task_store.h"

namespace tolm_mini::trans {

inline constexpr std::string_view kDownloadTaskManagerTarget = "tolm_mini::trans::download_task_manager";
inline constexpr std::string_view kTransRequestorTarget = "tolm_mini::stack::trans_requestor";

using tolm_task_manager::task_manager::TaskManager;
using tolm_task_manager::task_store::SqlTaskStore;

class DownloadTaskManager {
 public:
  static Task<std::shared_ptr<DownloadTaskManager>> create(
      boost::asio::any_io_executor ex, tolm_sql::PoolHandle pool, std::shared_ptr<TransStack> stack,
      ChunkCacheHandle chunk_store, tolm_task_manager::task_manager::TaskManagerOptions options = {});

  DownloadTaskManager(std::shared_ptr<TransStack> stack, std::shared_ptr<TaskManager> task_manager,
                      std::shared_ptr<SqlTaskStore> task_store)
      : stack_(std::move(stack)), task_manager_(std::move(task_manager)), task_store_(std::move(task_store)) {}

  // InvalidParam for an empty device list: such a task could never start.
  // `requester_key`: the caller's key of the request (the task manager's).
  Task<TaskId> create_file_task(DeviceId source, ObjectId dec_id, std::optional<ObjectId> context_id, File file,
                                std::optional<std::string> local_path, std::vector<DeviceId> device_list,
                                std::string referer, std::optional<std::vector<uint8_t>> chunk_params,
                                std::optional<ObjectId> requester_key = std::nullopt);

  const std::shared_ptr<TaskManager>& task_manager() const { return task_manager_; }
  const std::shared_ptr<SqlTaskStore>& task_store() const { return task_store_; }

 private:
  std::shared_ptr<TransStack> stack_;
  std::shared_ptr<TaskManager> task_manager_;
  std::shared_ptr<SqlTaskStore> task_store_;
};

// The File a chunk list stands for.
[[nodiscard]] HalvoResult<File> file_of_chunks(const std::vector<tolm_base::ChunkId>& chunks);

class TransRequestor final : public tolm_lib::TransRequestorInterface {
 public:
  // `dec_id`: the DEC id of requests that name none.
  TransRequestor(std::shared_ptr<DownloadTaskManager> manager, DeviceId local_device, ObjectId dec_id)
      : manager_(std::move(manager)), local_device_(local_device), dec_id_(dec_id) {}

  tolm_lib::Task<std::string> create_task(tolm_lib::LocalTransCreateTaskOutputRequest req) override;
  tolm_lib::Task<void> delete_task(tolm_lib::TransDeleteTaskOutputRequest req) override;
  tolm_lib::Task<size_t> delete_requester_tasks(tolm_lib::TransDeleteRequesterTasksOutputRequest req) override;
  tolm_lib::Task<tolm_lib::TransTaskState> get_task_state(tolm_lib::TransGetTaskStateOutputRequest req) override;

 private:
  ObjectId dec_of(const tolm_lib::NDNOutputRequestCommon& common) const { return common.dec_id.value_or(dec_id_); }

  std::shared_ptr<DownloadTaskManager> manager_;
  DeviceId local_device_;
  ObjectId dec_id_;
};

// The state query's reading of a detail record.
[[nodiscard]] HalvoResult<tolm_lib::TransTaskState> trans_state_of(raw::ConstBytes detail);

}  // namespace tolm_mini::trans
