/*
 * Presents upload sessions as tasks and sums their speeds in a group. upload_task_of wraps a
 * session, add puts the task in the group, and each calc_speed pass asks the live tasks for their
 * speed, drops the ended ones and records the sum in the group's history. One lock guards the task
 * list and the history: add and calc_speed take it exclusively, the readers share it.
 */
#include "tolm_yro/ndn/download/upload_group.h"

#include <mutex>

#include "tolm_yro/ndn/channel/upload_session.h"

namespace tolm_yro::ndn::download {

using tolm_base::HalvoResult;

namespace {

class UploadSessionTask final : public UploadTask, public std::enable_shared_from_this<UploadSessionTask> {
 public:
  explicit UploadSessionTask(std::shared_ptr<channel::UploadSession> session) : session_(std::move(session)) {}
  // shared_from_this needs a shared_ptr owner, which upload_task_of provides through make_shared.
  std::shared_ptr<UploadTask> clone_as_task() override { return shared_from_this(); }
  StateTag state() const override {
    switch (session_->state().tag) {
      case channel::UploadSessionState::Tag::Uploading: return StateTag::Uploading;
      case channel::UploadSessionState::Tag::Canceled: return StateTag::Canceled;
      case channel::UploadSessionState::Tag::Finished:
      // A removed session counts as finished, so the group lets go of it on its next pass.
      case channel::UploadSessionState::Tag::Removed: return StateTag::Finished;
    }
    return StateTag::Finished;
  }
  uint32_t calc_speed(uint64_t now) override { return session_->calc_speed(now); }
  uint32_t cur_speed() const override { return session_->cur_speed(); }
  uint32_t history_speed() const override { return session_->history_speed(); }

 private:
  std::shared_ptr<channel::UploadSession> session_;
};

}  // namespace

std::shared_ptr<UploadTask> upload_task_of(std::shared_ptr<channel::UploadSession> session) {
  return std::make_shared<UploadSessionTask>(std::move(session));
}

HalvoResult<std::shared_ptr<UploadGroup>> UploadGroup::create(const stack::SpeedHistorySettings& settings,
                                                              uint8_t priority, uint64_t now) {
  HALVO_TRY(auto history, SpeedHistory::create(0, settings, now));
  // Priority 0 stands for the default and is stored as 2.
  return std::shared_ptr<UploadGroup>(new UploadGroup(std::move(history), priority == 0 ? 2 : priority));
}

HalvoResult<void> UploadGroup::add(std::optional<std::string> path, std::shared_ptr<UploadTask> task) {
  std::unique_lock guard(lock_);
  tasks_.push_back(task);
  // A repeated path points the name at the new task, while the earlier one stays in tasks_ and
  // still counts towards the speed.
  if (path) named_[*path] = std::move(task);
  return tolm_base::halvo_ok();
}

uint32_t UploadGroup::calc_speed(uint64_t now) {
  // The lock is held while the tasks are asked, so a task must not call back into this group.
  std::unique_lock guard(lock_);
  uint32_t sum = 0;
  std::vector<std::shared_ptr<UploadTask>> kept;
  kept.reserve(tasks_.size());
  for (auto& t : tasks_) {
    const auto s = t->state();
    if (s == UploadTask::StateTag::Canceled || s == UploadTask::StateTag::Finished) continue;
    sum += t->calc_speed(now);
    kept.push_back(std::move(t));
  }
  tasks_ = std::move(kept);
  // An empty group records 0, which lets its average decay.
  history_.update(sum, now);
  return sum;
}

size_t UploadGroup::task_count() const {
  std::shared_lock guard(lock_);
  return tasks_.size();
}

uint32_t UploadGroup::history_speed() const {
  std::shared_lock guard(lock_);
  return history_.average();
}

}  // namespace tolm_yro::ndn::download
