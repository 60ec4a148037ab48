#pragma once
// DownloadTask: what every download task answers (chunk tasks, file tasks,
// groups), through which its owners read its state and speeds and the NDN
// part's statistic tick drives it with a quota. Tasks are shared handles.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tolm_base/base/error.h"
#include "tolm_base/base/result.h"
#include "tolm_yro/ndn/download/download_context.h"

namespace tolm_yro::ndn::download {

using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

inline constexpr uint8_t kDefaultPriority = 2;

struct DownloadTaskState {
  enum class Tag : uint8_t { Downloading = 0, Paused = 1, Error = 2, Finished = 3 };
  Tag tag = Tag::Downloading;
  uint32_t speed = 0;     // Downloading
  float progress = 0.0f;  // Downloading, percent
  HalvoErrorCode code;    // Error

  static DownloadTaskState downloading(uint32_t speed, float progress) {
    return {Tag::Downloading, speed, progress, {}};
  }
  static DownloadTaskState error(HalvoErrorCode code) { return {Tag::Error, 0, 0.0f, code}; }
  static DownloadTaskState finished() { return {Tag::Finished, 0, 0.0f, {}}; }
  bool ended() const { return tag == Tag::Error || tag == Tag::Finished; }
  // Downloading(speed, progress), Error(NotFound), Finished
  std::string debug_string() const;
  friend bool operator==(const DownloadTaskState&, const DownloadTaskState&) = default;
};

class DownloadTask {
 public:
  virtual ~DownloadTask() = default;

  virtual std::shared_ptr<DownloadContext> context() const = 0;
  virtual std::shared_ptr<DownloadTask> clone_as_task() = 0;
  virtual DownloadTaskState state() const = 0;
  virtual uint8_t control_state() const { return 0; }
  // Control requests are not acted on by any task: success, no effect.
  virtual HalvoResult<void> pause() { return tolm_base::halvo_ok(); }
  virtual HalvoResult<void> resume() { return tolm_base::halvo_ok(); }
  virtual HalvoResult<void> cancel() { return tolm_base::halvo_ok(); }
  // The weight by which a group shares its quota.
  virtual uint8_t priority() const { return kDefaultPriority; }
  // NotSupport "no implement" but in groups.
  virtual HalvoResult<void> add_task(std::optional<std::string> path, std::shared_ptr<DownloadTask> task);
  // None but in groups.
  virtual std::shared_ptr<DownloadTask> sub_task(const std::string& path);
  virtual uint32_t calc_speed(uint64_t now) = 0;
  virtual uint32_t cur_speed() const = 0;
  virtual uint32_t history_speed() const = 0;
  virtual int64_t drain_score() const { return 0; }
  // The part of `quota` used.
  virtual uint32_t on_drain(uint32_t quota) = 0;
};

}  // namespace tolm_yro::ndn::download
