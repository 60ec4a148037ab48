#pragma once
// UploadGroup: the upload tasks of the stack (its upload sessions, seen as
// UploadTasks), whose speeds it sums once per statistic tick, forgetting the
// tasks that ended.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tolm_base/base/error.h"
#include "tolm_base/base/result.h"
#include "tolm_yro/ndn/speed_history.h"

namespace tolm_yro::ndn::channel {
class UploadSession;
}

namespace tolm_yro::ndn::download {

class UploadTask {
 public:
  enum class StateTag : uint8_t { Uploading = 1, Canceled = 3, Finished = 4 };
  virtual ~UploadTask() = default;
  virtual std::shared_ptr<UploadTask> clone_as_task() = 0;
  virtual StateTag state() const = 0;
  virtual uint8_t control_state() const { return 0; }
  virtual uint8_t priority() const { return 2; }
  virtual uint32_t calc_speed(uint64_t now) = 0;
  virtual uint32_t cur_speed() const = 0;
  virtual uint32_t history_speed() const = 0;
};

// An upload session as an upload task.
std::shared_ptr<UploadTask> upload_task_of(std::shared_ptr<channel::UploadSession> session);

class UploadGroup {
 public:
  // InvalidParam for speed settings that keep no sample.
  [[nodiscard]] static tolm_base::HalvoResult<std::shared_ptr<UploadGroup>> create(
      const stack::SpeedHistorySettings& settings, uint8_t priority, uint64_t now);

  // Always success; a task named as one before replaces it in the names.
  tolm_base::HalvoResult<void> add(std::optional<std::string> path, std::shared_ptr<UploadTask> task);
  // The sum of the live tasks' speeds (wrapping); ended tasks leave the list.
  uint32_t calc_speed(uint64_t now);
  uint8_t priority() const { return priority_; }
  size_t task_count() const;
  uint32_t history_speed() const;

 private:
  UploadGroup(SpeedHistory history, uint8_t priority) : priority_(priority), history_(std::move(history)) {}
  const uint8_t priority_;
  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<UploadTask>> named_;
  std::vector<std::shared_ptr<UploadTask>> tasks_;
  SpeedHistory history_;
};

}  // namespace tolm_yro::ndn::download
