/*
 * Downloads one file as a task that can be started, paused, stopped and restored from stored
 * records. The parameters and the progress each have a versioned encoding; the factory decodes
 * them to build a task, for a new one as well as a restored one. A lock named after the task
 * object puts the operations on its download in order, while a mutex guards the status and
 * progress values. Asking for the detail status is also what moves the task on, since it reads the
 * state of the download and saves it.
 */
#include "tolm_mini/trans/file_task.h"

#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "tolm_base/crypto/hash_value.h"
#include "tolm_asio/object_locker.h"
#include "tolm_base/log/log.h"

namespace tolm_mini::trans {

using tolm_asio::LockerGuard;
using tolm_asio::LockerManager;

namespace {

// Numbers the task objects of this process, starting at 1. Atomic, so that tasks created on
// different threads still get different numbers.
std::atomic<uint64_t> g_task_serial{0};

std::string device_list_text(const std::vector<DeviceId>& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) text += ", ";
    text += list[i].to_string();
  }
  return text + "]";
}

}  // namespace

// ---- records -------------------------------------------------------------------

HalvoResult<size_t> FileTaskParams::raw_measure(raw::Purpose p) const {
  // The 1 is the room for the version number that raw_encode writes first. A field added there has
  // to be added to this sum too.
  size_t total = 1;
  HALVO_TRY(size_t f, raw::measure(file, p));
  HALVO_TRY(size_t d, raw::measure(device_list, p));
  HALVO_TRY(size_t r, raw::measure(referer, p));
  HALVO_TRY(size_t l, raw::measure(local_path, p));
  HALVO_TRY(size_t c, raw::measure(context_id, p));
  HALVO_TRY(size_t k, raw::measure(chunk_params, p));
  return total + f + d + r + l + c + k;
}

// The version, then the fields in the order in which raw_decode reads them. The bytes carry no
// field names, so the two orders must stay the same, also for parameters already stored.
HalvoResult<raw::MutBytes> FileTaskParams::raw_encode(raw::MutBytes buf, raw::Purpose p) const {
  HALVO_TRY(auto rest, raw::encode(raw::USize(0), buf, p));
  HALVO_TRY(rest, raw::encode(file, rest, p));
  HALVO_TRY(rest, raw::encode(device_list, rest, p));
  HALVO_TRY(rest, raw::encode(referer, rest, p));
  HALVO_TRY(rest, raw::encode(local_path, rest, p));
  HALVO_TRY(rest, raw::encode(context_id, rest, p));
  return raw::encode(chunk_params, rest, p);
}

HalvoResult<raw::Decoded<FileTaskParams>> FileTaskParams::raw_decode(raw::ConstBytes buf) {
  HALVO_TRY(auto version, raw::decode<raw::USize>(buf));
  // Another version may have a different layout, so it is refused before any field is read.
  if (version.first.value() != 0) return HALVO_NOT_SUPPORT();
  FileTaskParams out;
  raw::ConstBytes rest = version.second;
  HALVO_TRY(rest, raw::decode_into(out.file, rest));
  HALVO_TRY(rest, raw::decode_into(out.device_list, rest));
  HALVO_TRY(rest, raw::decode_into(out.referer, rest));
  HALVO_TRY(rest, raw::decode_into(out.local_path, rest));
  HALVO_TRY(rest, raw::decode_into(out.context_id, rest));
  HALVO_TRY(rest, raw::decode_into(out.chunk_params, rest));
  // The bytes after the last field go back to the caller, so the record can be part of a longer
  // buffer.
  return raw::Decoded<FileTaskParams>{std::move(out), rest};
}

HalvoResult<raw::MutBytes> FileTaskData::raw_encode(raw::MutBytes buf, raw::Purpose p) const {
  HALVO_TRY(auto rest, raw::encode(raw::USize(0), buf, p));
  return raw::encode(progress, rest, p);
}

HalvoResult<raw::Decoded<FileTaskData>> FileTaskData::raw_decode(raw::ConstBytes buf) {
  HALVO_TRY(auto version, raw::decode<raw::USize>(buf));
  if (version.first.value() != 0) return HALVO_NOT_SUPPORT();
  HALVO_TRY(auto progress, raw::decode<uint64_t>(version.second));
  return raw::Decoded<FileTaskData>{FileTaskData{progress.first}, progress.second};
}

// Empty bytes mean that no progress was stored and give a default record. Anything else must
// decode, or the error goes back to the caller.
HalvoResult<FileTaskData> FileTaskData::from_stored(raw::ConstBytes stored) {
  if (stored.empty()) return FileTaskData{};
  HALVO_TRY(auto d, raw::decode<FileTaskData>(stored));
  return d.first;
}

// Hashes the bytes of the file id followed by those of the path. The same file saved to two paths
// is therefore two tasks, and the same file and path always give the same id. An empty path adds
// no bytes, so it gives the same id as no path.
TaskId file_task_id(const ObjectId& file_id, const std::optional<std::string>& local_path) {
  std::vector<uint8_t> input(file_id.as_slice().begin(), file_id.as_slice().end());
  if (local_path) input.insert(input.end(), local_path->begin(), local_path->end());
  const auto digest = tolm_base::hash_data(input);
  TaskId::Bytes b{};
  std::copy(digest.as_slice().begin(), digest.as_slice().end(), b.begin());
  return TaskId(b);
}

// Drops the fraction and clamps to the range of the result: 42.9 gives 42, 0.7 gives 0 and -3
// gives 0. The clamps matter because converting a float outside the target's range is undefined in
// C++.
uint64_t progress_from_float(float p) {
  // NaN needs its own test, since every ordered comparison with it is false and it would reach the
  // cast.
  if (std::isnan(p) || p <= 0) return 0;
  // The limit is 2^64, which a float holds exactly. The largest uint64_t is one less and would
  // round up to it, so the test is >= against the power of two.
  if (p >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(p);
}

// ---- the task --------------------------------------------------------------------

HalvoResult<std::shared_ptr<TransFileTask>> TransFileTask::create(std::shared_ptr<TransStack> stack,
                                                                  ChunkCacheHandle chunk_cache,
                                                                  FileTaskParams params, uint64_t progress,
                                                                  TaskStatus status,
                                                                  std::shared_ptr<LockerManager> lockers) {
  // The id and the size are both taken from params before it is moved into the constructor.
  HALVO_TRY(ObjectId file_id, params.file.desc.calculate_id());
  const TaskId id = file_task_id(file_id, params.local_path);
  const uint64_t total = params.file.desc.desc_content.len;
  // A caller may pass no locker manager. The task then gets its own, which still puts its own
  // operations in order.
  if (!lockers) lockers = std::make_shared<LockerManager>();
  return std::make_shared<TransFileTask>(std::move(stack), std::move(chunk_cache), std::move(params), id, total,
                                         progress, status, std::move(lockers));
}

TransFileTask::TransFileTask(std::shared_ptr<TransStack> stack, ChunkCacheHandle chunk_cache, FileTaskParams params,
                             TaskId id, uint64_t total_size, uint64_t progress, TaskStatus status,
                             std::shared_ptr<LockerManager> lockers)
    : stack_(std::move(stack)),
      chunk_cache_(std::move(chunk_cache)),
      lockers_(std::move(lockers)),
      params_(std::move(params)),
      task_id_(id),
      total_size_(total_size),
      progress_(progress),
      status_(status),
      serial_(++g_task_serial) {}

TransFileTask::~TransFileTask() = default;

// Uses the serial and not the task id, so two objects for the same task do not block each other
// through a shared locker manager.
std::string TransFileTask::download_lock_name() const { return fmt::format("trans_file_task_download#{}", serial_); }

boost::asio::awaitable<TaskStatus> TransFileTask::get_task_status() {
  std::lock_guard lock(state_mu_);
  co_return status_;
}

boost::asio::awaitable<void> TransFileTask::set_task_store(std::shared_ptr<TaskStatusStore> store) {
  status_store_ = std::move(store);
  co_return;
}

uint64_t TransFileTask::progress_for_test() const {
  std::lock_guard lock(state_mu_);
  return progress_;
}

// Copies the status and the encoded progress under the mutex and lets go of it before the store is
// awaited, so no thread holds the mutex across a suspension. It takes state_mu_ itself, so callers
// must have released theirs.
Task<void> TransFileTask::save_status() {
  std::vector<uint8_t> data;
  TaskStatus status;
  {
    std::lock_guard lock(state_mu_);
    status = status_;
    HALVO_CO_TRY(data, raw::to_vec(FileTaskData{progress_}));
  }
  // A task without a store works as usual; its status is just not kept.
  if (!status_store_) co_return tolm_base::halvo_ok();
  co_return co_await status_store_->update_task_status_and_data(task_id_, status, std::move(data));
}

Task<void> TransFileTask::start_task() {
  // Held until the method returns. A second start waits here, then finds the status Running and
  // returns without opening another session.
  HALVO_CO_TRY(LockerGuard lock, co_await lockers_->get_locker(download_lock_name()));
  {
    std::lock_guard state(state_mu_);
    if (status_ == TaskStatus::Running) co_return tolm_base::halvo_ok();
  }
  // A restored task comes from stored parameters and not through create_file_task, so the list is
  // checked again before front() is called, which needs at least one element.
  if (params_.device_list.empty()) {
    std::string text = "start yro file trans session error! task_id=" + task_id_.to_string() +
                       ", TransFileTask::start_task/device_list error: no source device";
    TOLM_ERROR(kFileTaskTarget, "{}", text);
    co_return HalvoError(HalvoErrorCode::InvalidParam, std::move(text));
  }
  std::optional<std::string> referer;
  if (!params_.referer.empty()) referer = params_.referer;
  // Only the first device is used as a source. The full list appears just in the log line below.
  std::vector<DeviceId> sources{params_.device_list.front()};
  std::vector<std::unique_ptr<tolm_yro::ndn::chunk::ChunkSink>> writers;
  writers.push_back(
      std::make_unique<ChunkManagerWriter>(chunk_cache_, stack_->ndc(), stack_->tracker(), params_.chunk_params));
  // The session takes the file by move. The copy leaves params_ whole for a later start.
  File file = params_.file;
  auto started = co_await stack_->download_file(std::move(file), std::move(referer), std::move(sources),
                                                std::move(writers));
  if (!started.ok()) {
    TOLM_ERROR(kFileTaskTarget, "start yro file trans session error! task_id={}, {}", task_id_.to_string(),
               started.error().to_string());
    co_return std::move(started).error();
  }
  // Reached only when the session has started. After a failure, download_ and the status are as
  // they were before the call.
  download_ = std::move(*started);
  TOLM_INFO(kFileTaskTarget, "create yro file trans session success: task={}, device={}", task_id_.to_string(),
            device_list_text(params_.device_list));
  {
    std::lock_guard state(state_mu_);
    status_ = TaskStatus::Running;
  }
  co_return co_await save_status();
}

Task<void> TransFileTask::pause_task() {
  HALVO_CO_TRY(LockerGuard lock, co_await lockers_->get_locker(download_lock_name()));
  // The download is kept and not released, so its state can still be asked for. If the pause
  // fails, the status stays as it was.
  if (download_) HALVO_CO_CHECK(co_await download_->pause());
  {
    std::lock_guard state(state_mu_);
    status_ = TaskStatus::Paused;
  }
  co_return co_await save_status();
}

Task<void> TransFileTask::stop_task() {
  // The download is taken out under the lock and cancelled after it is released. Other operations
  // then find no download and do not have to wait for the cancel.
  std::shared_ptr<FileDownload> taken;
  {
    HALVO_CO_TRY(LockerGuard lock, co_await lockers_->get_locker(download_lock_name()));
    taken = std::move(download_);
    download_.reset();
  }
  // With nothing to cancel, the call succeeds and neither changes the status nor saves it.
  if (!taken) co_return tolm_base::halvo_ok();
  HALVO_CO_CHECK(co_await taken->cancel());
  {
    std::lock_guard state(state_mu_);
    status_ = TaskStatus::Stopped;
  }
  co_return co_await save_status();
}

// Builds the record that trans_state_of decodes. A download that finishes or fails does not report
// to the task, so status_ changes to Finished or Failed only when this method is called.
Task<std::vector<uint8_t>> TransFileTask::get_task_detail_status() {
  HALVO_CO_TRY(LockerGuard lock, co_await lockers_->get_locker(download_lock_name()));
  FileTaskDetailStatus record;
  record.total_size = total_size_;
  // No session has been started, or it was stopped. This is also how a restored task reads until
  // start_task runs. Nothing is saved on this path.
  if (!download_) {
    std::lock_guard state(state_mu_);
    status_ = TaskStatus::Stopped;
    record.status = TaskStatus::Stopped;
  } else {
    const FileDownloadState s = download_->state();
    switch (s.kind) {
      case FileDownloadState::Kind::Downloading:
      // A file download never pauses itself; a Paused report reads as a
      // download that is still on, with no speed.
      case FileDownloadState::Kind::Paused: {
        const uint32_t speed = s.kind == FileDownloadState::Kind::Paused ? 0 : s.speed;
        const uint64_t p = progress_from_float(s.progress);
        TOLM_INFO(kFileTaskTarget, "downloading speed {} progress {}", speed, s.progress);
        {
          std::lock_guard state(state_mu_);
          status_ = TaskStatus::Running;
          // The task's own progress never goes back, while the record gets the current reading.
          // With 40 kept and 35 read, progress_ stays 40 and the record says 35.
          progress_ = std::max(progress_, p);
        }
        record.status = TaskStatus::Running;
        record.speed = speed;
        record.progress = p;
        break;
      }
      case FileDownloadState::Kind::Error: {
        std::lock_guard state(state_mu_);
        status_ = TaskStatus::Failed;
        record.status = TaskStatus::Failed;
        record.err = s.error;
        break;
      }
      case FileDownloadState::Kind::Finished: {
        std::lock_guard state(state_mu_);
        status_ = TaskStatus::Finished;
        record.status = TaskStatus::Finished;
        // Set outright and not read from the download's last progress value, so a finished task
        // reports the full 100.
        record.progress = 100;
        break;
      }
    }
    // The guards taken inside the switch have ended by now, which save_status needs because it
    // locks the same mutex. If saving fails, the caller gets that error in place of the record.
    HALVO_CO_CHECK(co_await save_status());
  }
  co_return raw::to_vec(record);
}

// ---- the factory -----------------------------------------------------------------

Task<std::shared_ptr<tolm_task_manager::task::Task>> DownloadTaskFactory::create_task(std::vector<uint8_t> params) {
  // These are the bytes that create_file_task encoded. Bytes that do not decode give an error and
  // no task.
  HALVO_CO_TRY(auto decoded, raw::decode<FileTaskParams>(params));
  // A new task begins Stopped with progress 0. It shares the factory's locker manager with the
  // other tasks.
  HALVO_CO_TRY(auto task, TransFileTask::create(stack_, chunk_cache_, std::move(decoded.first), 0,
                                                TaskStatus::Stopped, lockers_));
  co_return std::shared_ptr<tolm_task_manager::task::Task>(std::move(task));
}

// The stored status is ignored: a restored task has no running download, so it begins Stopped
// whatever it was before. Only the parameters and the progress carry over, and start_task has to
// be called to go on.
Task<std::shared_ptr<tolm_task_manager::task::Task>> DownloadTaskFactory::restore_task(TaskStatus,
                                                                                      std::vector<uint8_t> params,
                                                                                      std::vector<uint8_t> data) {
  HALVO_CO_TRY(auto decoded, raw::decode<FileTaskParams>(params));
  HALVO_CO_TRY(auto saved, FileTaskData::from_stored(data));
  HALVO_CO_TRY(auto task, TransFileTask::create(stack_, chunk_cache_, std::move(decoded.first), saved.progress,
                                                TaskStatus::Stopped, lockers_));
  co_return std::shared_ptr<tolm_task_manager::task::Task>(std::move(task));
}

}  // namespace tolm_mini::trans
