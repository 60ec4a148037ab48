/*
 * Creates file download tasks on top of a general task manager and offers them to callers as trans
 * tasks. A request's chunk list is wrapped in a file object, whose id decides the task id, and the
 * encoded parameters go to the task manager. State comes back as encoded bytes and is translated
 * into the state callers see. Starting, removing and querying go to the task manager by task id.
 */
#include "tolm_mini/trans/download_task_manager.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_mini::trans {

using tolm_lib::TransTaskState;

// The SQL store comes first because the task manager is built on it, and the factory last because
// it needs the manager's lockers. A failure at any step returns before a DownloadTaskManager
// exists.
Task<std::shared_ptr<DownloadTaskManager>> DownloadTaskManager::create(
    boost::asio::any_io_executor ex, tolm_sql::PoolHandle pool, std::shared_ptr<TransStack> stack,
    ChunkCacheHandle chunk_store, tolm_task_manager::task_manager::TaskManagerOptions options) {
  HALVO_CO_TRY(auto store, co_await SqlTaskStore::create(std::move(pool)));
  // One store fills both store arguments, and the same object is kept by the DownloadTaskManager
  // below.
  auto manager = TaskManager::create(ex, store, store, std::move(options));
  HALVO_CO_CHECK(manager->register_task_factory(
      std::make_shared<DownloadTaskFactory>(stack, std::move(chunk_store), manager->lockers())));
  co_return std::make_shared<DownloadTaskManager>(std::move(stack), std::move(manager), std::move(store));
}

Task<TaskId> DownloadTaskManager::create_file_task(DeviceId source, ObjectId dec_id,
                                                   std::optional<ObjectId> context_id, File file,
                                                   std::optional<std::string> local_path,
                                                   std::vector<DeviceId> device_list, std::string referer,
                                                   std::optional<std::vector<uint8_t>> chunk_params,
                                                   std::optional<ObjectId> requester_key) {
  HALVO_CO_TRY(ObjectId file_id, file.desc.calculate_id());
  if (local_path) {
    TOLM_INFO(kDownloadTaskManagerTarget, "create file task dec_id {} file {} local_path {}", dec_id.to_string(),
              file_id.to_string(), *local_path);
  } else {
    TOLM_INFO(kDownloadTaskManagerTarget, "create file task dec_id {} file {}", dec_id.to_string(),
              file_id.to_string());
  }
  // Refused here so that no task is created that start_task would have to turn down for want of a
  // source.
  if (device_list.empty()) {
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         "DownloadTaskManager::create_file_task/device_list error: no source device for file " +
                             file_id.to_string());
  }
  // Computed before the next statement moves local_path into the parameters.
  const TaskId expect = file_task_id(file_id, local_path);
  FileTaskParams params{std::move(file), std::move(device_list), std::move(referer), std::move(local_path),
                        context_id, std::move(chunk_params)};
  HALVO_CO_TRY(auto encoded, raw::to_vec(params));
  HALVO_CO_TRY(TaskId id, co_await task_manager_->create_task(dec_id, source, kFileTaskType, std::move(encoded),
                                                              requester_key));
  // Both sides derive the id from the file and the path through file_task_id. A difference means
  // that the stored task is not the one this request describes, so its id is not handed out.
  if (id != expect) {
    co_return HalvoError(HalvoErrorCode::InternalError,
                         fmt::format("DownloadTaskManager::create_file_task/task_id error: {} where {} was due",
                                     id.to_string(), expect.to_string()));
  }
  co_return id;
}

// Wraps a bare chunk list in a file object with a default owner and no create time. Nothing in it
// varies between calls, so the same chunks in the same order lead to the same file id and the same
// task id.
HalvoResult<File> file_of_chunks(const std::vector<tolm_base::ChunkId>& chunks) {
  tolm_base::ChunkBundle bundle;
  bundle.list = chunks;
  const uint64_t len = bundle.len();
  const auto hash = bundle.calc_hash_value();
  tolm_base::ChunkList list{tolm_base::objects::file::ChunkInList{chunks}};
  return tolm_base::objects::object_impl::new_file(ObjectId(), len, hash, std::move(list)).clear_create_time().build();
}

// Turns the bytes written by TransFileTask::get_task_detail_status into the caller's state. Bytes
// that do not decode are returned as an error, not as a fault of the task.
HalvoResult<TransTaskState> trans_state_of(raw::ConstBytes detail) {
  HALVO_TRY(auto d, raw::decode<FileTaskDetailStatus>(detail));
  const FileTaskDetailStatus& s = d.first;
  TransTaskState out;
  switch (s.status) {
    // Callers have no separate paused state, so both read as Stopped.
    case TaskStatus::Stopped:
    case TaskStatus::Paused:
      out.kind = TransTaskState::Kind::Stopped;
      break;
    case TaskStatus::Running:
      out.kind = TransTaskState::Kind::Running;
      // A file of size 0 reports 0 whatever the record says. With a size of 1000 and a progress of
      // 50 the caller gets 50.
      out.running = s.total_size == 0 ? 0 : s.progress;
      break;
    case TaskStatus::Finished:
      out.kind = TransTaskState::Kind::Finished;
      break;
    case TaskStatus::Failed:
      out.kind = TransTaskState::Kind::Faulted;
      // A failed task must carry some code, so a record without one becomes Unknown.
      out.fault = s.err.value_or(HalvoErrorCode::Unknown);
      break;
  }
  return out;
}

tolm_lib::Task<std::string> TransRequestor::create_task(tolm_lib::LocalTransCreateTaskOutputRequest req) {
  TOLM_INFO(kTransRequestorTarget, "will create trans task: {} chunks, {} devices, context {}, auto_start {}",
            req.chunk_list.size(), req.device_list.size(),
            req.context_id ? req.context_id->to_string() : std::string("None"), req.auto_start);
  // All device ids are converted before anything is created, so one id that is not a device fails
  // the whole request and leaves no task behind.
  std::vector<DeviceId> devices;
  devices.reserve(req.device_list.size());
  for (const auto& d : req.device_list) {
    HALVO_CO_TRY(auto device, DeviceId::try_from(d));
    devices.push_back(device);
  }
  HALVO_CO_TRY(File file, file_of_chunks(req.chunk_list));
  std::optional<std::vector<uint8_t>> params = std::move(req.chunk_params);
  // No local path is passed, so the task id depends on the file id alone. The referer is empty,
  // which start_task treats as none.
  HALVO_CO_TRY(TaskId id, co_await manager_->create_file_task(local_device_, dec_of(req.common), req.context_id,
                                                              std::move(file), std::nullopt, std::move(devices),
                                                              std::string(), std::move(params),
                                                              req.requester_key));
  // Without auto_start the task stays Stopped, as the factory made it, until it is started by its
  // id.
  if (req.auto_start) HALVO_CO_CHECK(co_await manager_->task_manager()->start_task(id));
  co_return id.to_string();
}

tolm_lib::Task<void> TransRequestor::delete_task(tolm_lib::TransDeleteTaskOutputRequest req) {
  TOLM_INFO(kTransRequestorTarget, "will delete task: {}", req.task_id);
  // A text that is not a task id fails here, before the task manager is asked to remove anything.
  HALVO_CO_TRY(TaskId id, TaskId::from_str(req.task_id));
  co_return co_await manager_->task_manager()->remove_task(dec_of(req.common), local_device_, id,
                                                          req.requester_key);
}

tolm_lib::Task<size_t> TransRequestor::delete_requester_tasks(tolm_lib::TransDeleteRequesterTasksOutputRequest req) {
  TOLM_INFO(kTransRequestorTarget, "will delete the tasks of requester {}", req.requester_key.to_string());
  co_return co_await manager_->task_manager()->remove_requester(dec_of(req.common), local_device_, req.requester_key);
}

tolm_lib::Task<TransTaskState> TransRequestor::get_task_state(tolm_lib::TransGetTaskStateOutputRequest req) {
  TOLM_INFO(kTransRequestorTarget, "will get trans task state: {}", req.task_id);
  HALVO_CO_TRY(TaskId id, TaskId::from_str(req.task_id));
  // More than a read: the task asks its download how it stands and, if it has one, saves the new
  // status before it answers.
  HALVO_CO_TRY(auto detail, co_await manager_->task_manager()->get_task_detail_status(id));
  co_return trans_state_of(detail);
}

}  // namespace tolm_mini::trans
