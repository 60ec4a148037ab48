/*
 * Shares a speed quota among child tasks by priority, sums up their speeds and finds them by path.
 * Children sit in two places: `running_`, which is drained and measured, and `sub_tasks_`, which
 * maps names to tasks. `calc_speed` drops ended children from the first but not from the second,
 * so a finished task can still be found by its name. `on_drain` also reorders `running_` by drain
 * score for the next round.
 */
#include "tolm_yro/ndn/download/download_group.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace tolm_yro::ndn::download {

namespace {

// The negated comparison also catches NaN. Values past the range are cut off first, since casting
// them would be undefined.
uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// "a::b" -> {"a", "b"}; empty parts kept.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    const size_t at = path.find("::", from);
    if (at == std::string::npos) {
      parts.push_back(path.substr(from));
      return parts;
    }
    parts.push_back(path.substr(from, at - from));
    // For "a::" this is the end of the string, where `substr` still gives an empty part.
    from = at + 2;
  }
}

}  // namespace

// Shares are rounded down: 100000 over priorities 1 and 2 gives 33333 and 66666, and the one left
// over goes to nobody. If the priorities add up to 0, every share is 0.
std::vector<uint32_t> quota_shares(uint32_t quota, const std::vector<uint8_t>& priorities) {
  double sum = 0;
  for (uint8_t p : priorities) sum += p;
  std::vector<uint32_t> shares;
  shares.reserve(priorities.size());
  for (uint8_t p : priorities) shares.push_back(sum > 0 ? clamp_u32(double(quota) / sum * p) : 0);
  return shares;
}

// Priority 0 means the default one, and a null context gets an empty one in its place.
HalvoResult<std::shared_ptr<DownloadGroup>> DownloadGroup::create(const stack::SpeedHistorySettings& settings,
                                                                  uint8_t priority,
                                                                  std::shared_ptr<DownloadContext> context,
                                                                  uint64_t now) {
  HALVO_TRY(auto history, SpeedHistory::create(0, settings, now));
  if (!context) context = std::make_shared<DownloadContext>();
  return std::shared_ptr<DownloadGroup>(
      new DownloadGroup(std::move(history), priority == 0 ? kDefaultPriority : priority, std::move(context)));
}

// A group does not end by itself, so a parent's `calc_speed` keeps it in the running list.
DownloadTaskState DownloadGroup::state() const { return DownloadTaskState::downloading(0, 0.0f); }

HalvoResult<void> DownloadGroup::add_task(std::optional<std::string> path, std::shared_ptr<DownloadTask> task) {
  std::unique_lock guard(lock_);
  running_.push_back(task);
  // Adding under a name already in use replaces the named entry, while the earlier task stays in
  // `running_`.
  if (path) sub_tasks_[*path] = std::move(task);
  return tolm_base::halvo_ok();
}

// The first part is looked up here, and each further part is asked of the task found so far:
// "a::b" asks child "a" for "b". The lock is released before that, so it covers this group's own
// map and no other task's code.
std::shared_ptr<DownloadTask> DownloadGroup::sub_task(const std::string& path) {
  if (path.empty()) return shared_from_this();
  const auto parts = split_path(path);
  std::shared_ptr<DownloadTask> found;
  {
    std::shared_lock guard(lock_);
    auto it = sub_tasks_.find(parts[0]);
    if (it == sub_tasks_.end()) return nullptr;
    found = it->second;
  }
  for (size_t i = 1; i < parts.size() && found; ++i) {
    // An empty part would answer the group itself: it names nothing here.
    if (parts[i].empty()) return nullptr;
    found = found->sub_task(parts[i]);
  }
  return found;
}

// Children are asked while `lock_` is held exclusively, so their `state` and `calc_speed` must not
// call back into this group.
uint32_t DownloadGroup::calc_speed(uint64_t now) {
  std::unique_lock guard(lock_);
  uint32_t sum = 0;
  std::vector<std::shared_ptr<DownloadTask>> kept;
  kept.reserve(running_.size());
  for (auto& child : running_) {
    if (child->state().ended()) continue;
    sum += child->calc_speed(now);
    kept.push_back(std::move(child));
  }
  running_ = std::move(kept);
  speed_.update(sum, now);
  return sum;
}

uint32_t DownloadGroup::cur_speed() const {
  std::shared_lock guard(lock_);
  return speed_.latest();
}

uint32_t DownloadGroup::history_speed() const {
  std::shared_lock guard(lock_);
  return speed_.average();
}

int64_t DownloadGroup::drain_score() const {
  std::shared_lock guard(lock_);
  return drain_balance_;
}

size_t DownloadGroup::running_count() const {
  std::shared_lock guard(lock_);
  return running_.size();
}

uint32_t DownloadGroup::on_drain(uint32_t quota) {
  std::vector<std::shared_ptr<DownloadTask>> children;
  {
    std::shared_lock guard(lock_);
    // Drained from a copy without the lock, as a child may start work or call into this group from
    // its `on_drain`. `shares` follows the order of this copy.
    children = running_;
  }
  std::vector<uint8_t> priorities;
  priorities.reserve(children.size());
  for (const auto& c : children) priorities.push_back(c->priority());
  const auto shares = quota_shares(quota, priorities);
  uint32_t used = 0;
  for (size_t i = 0; i < children.size(); ++i) used += children[i]->on_drain(shares[i]);
  std::unique_lock guard(lock_);
  // Adds up over the rounds: a quota of 100000 of which 50000 is used moves the balance by -50000,
  // and by as much again the next time. Both are widened first, as the difference can be negative.
  drain_balance_ += int64_t(used) - int64_t(quota);
  // Children answer their score from their own state, never calling back.
  std::vector<std::pair<int64_t, std::shared_ptr<DownloadTask>>> scored;
  scored.reserve(running_.size());
  // Taken from `running_` and not from `children`, since tasks may have come or gone during the
  // drain. Each score is read once, so the sort compares fixed values.
  for (auto& c : running_) scored.emplace_back(c->drain_score(), std::move(c));
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < scored.size(); ++i) running_[i] = std::move(scored[i].second);
  return used;
}

}  // namespace tolm_yro::ndn::download
