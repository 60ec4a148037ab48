#pragma once
// DownloadGroup: an inner node of the download task tree. It passes the
// statistic tick's speed calculation and quota down to its running children,
// shares the quota by their priorities, keeps the balance of quota used
// against quota granted as its drain score, and drains the children with the
// highest score first. Named children are found again by a path of names
// joined with "::".

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tolm_yro/ndn/download/download_task.h"
#include "tolm_yro/ndn/speed_history.h"

namespace tolm_yro::ndn::download {

class DownloadGroup final : public DownloadTask, public std::enable_shared_from_this<DownloadGroup> {
 public:
  // Priority 0 means 2. InvalidParam for speed settings that keep no sample.
  [[nodiscard]] static HalvoResult<std::shared_ptr<DownloadGroup>> create(const stack::SpeedHistorySettings& settings,
                                                                          uint8_t priority,
                                                                          std::shared_ptr<DownloadContext> context,
                                                                          uint64_t now);

  std::shared_ptr<DownloadContext> context() const override { return context_; }
  std::shared_ptr<DownloadTask> clone_as_task() override { return shared_from_this(); }
  // Always Downloading(0, 0).
  DownloadTaskState state() const override;
  uint8_t priority() const override { return priority_; }
  HalvoResult<void> add_task(std::optional<std::string> path, std::shared_ptr<DownloadTask> task) override;
  // The group itself for an empty path.
  std::shared_ptr<DownloadTask> sub_task(const std::string& path) override;
  uint32_t calc_speed(uint64_t now) override;
  uint32_t cur_speed() const override;
  uint32_t history_speed() const override;
  int64_t drain_score() const override;
  uint32_t on_drain(uint32_t quota) override;

  size_t running_count() const;

 private:
  DownloadGroup(SpeedHistory speed, uint8_t priority, std::shared_ptr<DownloadContext> context)
      : context_(std::move(context)), priority_(priority), speed_(std::move(speed)) {}

  const std::shared_ptr<DownloadContext> context_;
  const uint8_t priority_;
  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<DownloadTask>> sub_tasks_;
  std::vector<std::shared_ptr<DownloadTask>> running_;
  SpeedHistory speed_;
  int64_t drain_balance_ = 0;
};

// The shares of `quota` for these priorities: quota / sum × priority,
// clamped to u32; all 0 when the priorities add up to 0.
std::vector<uint32_t> quota_shares(uint32_t quota, const std::vector<uint8_t>& priorities);

}  // namespace tolm_yro::ndn::download
