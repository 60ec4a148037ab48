#pragma once
// The file transfer task (type 112, category 2): fetches the chunks of one
// File from a source device into the chunk cache through the transport, as
// a persistent task of the task manager. Status and progress come from the
// download's state whenever the detail status is read, and are saved then.
//
// Its records, all integers big-endian:
//   FileTaskParams        version 0, the File object, the device list (USize
//                         count, 32-byte ids), referer (u16 length, UTF-8),
//                         local_path (flag, u16 length, UTF-8), context_id
//                         (flag, 32 bytes), chunk_params (flag, USize count,
//                         bytes)
//   FileTaskData          version 0, progress (u64); empty: progress 0
//   FileTaskDetailStatus  status (one byte 0..4), err (flag, error code),
//                         speed, reserved (0), progress, total_size (u64 each)

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolm_mini/trans/chunk_manager_writer.h"
#include "tolm_mini/trans/trans_stack.h"
#include "tolm_task_manager/task/task.h"

namespace tolm_asio {
class LockerManager;
}

namespace tolm_mini::trans {

using tolm_task_manager::task::TaskCategory;
using tolm_task_manager::task::TaskId;
using tolm_task_manager::task::TaskStatus;
using tolm_task_manager::task::TaskStatusStore;
using tolm_task_manager::task::TaskType;
namespace raw = tolm_base::codec::raw;

inline constexpr std::string_view kFileTaskTarget = "tolm_mini::trans::file_task";
inline constexpr TaskType kFileTaskType = 112;
inline constexpr TaskCategory kFileTaskCategory = 2;

struct FileTaskParams {
  File file;
  std::vector<DeviceId> device_list;
  std::string referer;
  std::optional<std::string> local_path;
  std::optional<ObjectId> context_id;
  std::optional<std::vector<uint8_t>> chunk_params;

  HalvoResult<size_t> raw_measure(raw::Purpose p) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose p) const;
  static HalvoResult<raw::Decoded<FileTaskParams>> raw_decode(raw::ConstBytes buf);
};

struct FileTaskData {
  uint64_t progress = 0;

  static constexpr std::optional<size_t> raw_bytes() { return 9; }
  HalvoResult<size_t> raw_measure(raw::Purpose) const { return size_t{9}; }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose p) const;
  static HalvoResult<raw::Decoded<FileTaskData>> raw_decode(raw::ConstBytes buf);
  // The stored column: empty means progress 0.
  [[nodiscard]] static HalvoResult<FileTaskData> from_stored(raw::ConstBytes stored);
};

struct FileTaskDetailStatus {
  TaskStatus status = TaskStatus::Stopped;
  std::optional<HalvoErrorCode> err;
  uint64_t speed = 0;
  uint64_t reserved = 0;
  uint64_t progress = 0;
  uint64_t total_size = 0;
  HALVO_RAW_FIELDS(status, err, speed, reserved, progress, total_size)
  friend bool operator==(const FileTaskDetailStatus&, const FileTaskDetailStatus&) = default;
};

// SHA-256 over the file id's 32 bytes and the local path's UTF-8 bytes.
TaskId file_task_id(const ObjectId& file_id, const std::optional<std::string>& local_path);
// A reported percentage as a whole number: truncated, NaN and negatives 0,
// too large the largest value.
uint64_t progress_from_float(float p);

class TransFileTask final : public tolm_task_manager::task::Task {
 public:
  // InvalidFormat when the File's id cannot be computed. `lockers`: the
  // table its download lock is taken from (its task manager's); null: one
  // of the task's own.
  [[nodiscard]] static HalvoResult<std::shared_ptr<TransFileTask>> create(
      std::shared_ptr<TransStack> stack, ChunkCacheHandle chunk_cache, FileTaskParams params, uint64_t progress,
      TaskStatus status, std::shared_ptr<tolm_asio::LockerManager> lockers = nullptr);

  TaskId get_task_id() const override { return task_id_; }
  TaskType get_task_type() const override { return kFileTaskType; }
  TaskCategory get_task_category() const override { return kFileTaskCategory; }
  bool need_persist() const override { return true; }
  boost::asio::awaitable<TaskStatus> get_task_status() override;
  boost::asio::awaitable<void> set_task_store(std::shared_ptr<TaskStatusStore> store) override;
  trans::Task<void> start_task() override;
  trans::Task<void> pause_task() override;
  trans::Task<void> stop_task() override;
  trans::Task<std::vector<uint8_t>> get_task_detail_status() override;

  uint64_t progress_for_test() const;

  TransFileTask(std::shared_ptr<TransStack> stack, ChunkCacheHandle chunk_cache, FileTaskParams params,
                TaskId id, uint64_t total_size, uint64_t progress, TaskStatus status,
                std::shared_ptr<tolm_asio::LockerManager> lockers);
  ~TransFileTask() override;

 private:
  trans::Task<void> save_status();
  std::string download_lock_name() const;

  std::shared_ptr<TransStack> stack_;
  ChunkCacheHandle chunk_cache_;
  std::shared_ptr<tolm_asio::LockerManager> lockers_;
  FileTaskParams params_;
  TaskId task_id_;
  uint64_t total_size_ = 0;
  std::shared_ptr<TaskStatusStore> status_store_;
  // Under the download lock (a named lock of this task's own: it is held
  // across the transport's calls).
  std::shared_ptr<FileDownload> download_;
  mutable std::mutex state_mu_;
  uint64_t progress_ = 0;
  TaskStatus status_ = TaskStatus::Stopped;
  uint64_t serial_ = 0;
};

class DownloadTaskFactory final : public tolm_task_manager::task::TaskFactory {
 public:
  DownloadTaskFactory(std::shared_ptr<TransStack> stack, ChunkCacheHandle chunk_cache,
                      std::shared_ptr<tolm_asio::LockerManager> lockers)
      : stack_(std::move(stack)), chunk_cache_(std::move(chunk_cache)), lockers_(std::move(lockers)) {}

  TaskType get_task_type() const override { return kFileTaskType; }
  Task<std::shared_ptr<tolm_task_manager::task::Task>> create_task(std::vector<uint8_t> params) override;
  // The stored status is not used: the task starts Stopped with the saved
  // progress.
  Task<std::shared_ptr<tolm_task_manager::task::Task>> restore_task(TaskStatus status, std::vector<uint8_t> params,
                                                                    std::vector<uint8_t> data) override;

 private:
  std::shared_ptr<TransStack> stack_;
  ChunkCacheHandle chunk_cache_;
  std::shared_ptr<tolm_asio::LockerManager> lockers_;
};

}  // namespace tolm_mini::trans
