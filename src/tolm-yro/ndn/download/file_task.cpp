/*
 * Downloads a file as a queue of chunks, one sub task at a time, and hands each delivered chunk to
 * the file's writers. The first on_drain moves the task from Pending to Downloading and starts the
 * first sub task; each sub task reports back through a sink that calls write or err, and these
 * pick the next queue entry. State sits under lock_, which is released before sub tasks or writers
 * are called. The next download starts while the previous chunk is still being stored, so numbered
 * tickets keep writer calls, including the final finish or error, in order.
 */
#include "tolm_yro/ndn/download/file_task.h"

#include <limits>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_base/log/log.h"
#include "tolm_yro/ndn/utils/chunk_list_layout.h"
#include "tolm_yro/types/state_waiter_async.h"

namespace tolm_yro::ndn::download {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

// The file task as the one writer of its sub tasks; weakly, since the file
// task holds its sub task.
class FileTaskSink final : public chunk::RangeChunkSink {
 public:
  explicit FileTaskSink(std::weak_ptr<FileTask> task, std::string text) : task_(std::move(task)), text_(std::move(text)) {}
  std::string to_string() const override { return text_; }
  // The clone shares the weak link, so every copy reports to the same file task and none keeps it
  // alive.
  std::unique_ptr<chunk::RangeChunkSink> clone_as_writer() const override {
    return std::make_unique<FileTaskSink>(task_, text_);
  }
  chunk::Task<void> write(ChunkId chunk, chunk::ChunkContent content, std::optional<ByteRange> range) override {
    auto task = task_.lock();
    // A chunk with no file task left is refused, while err below answers ok, as nobody remains to
    // be told.
    if (!task) co_return HalvoError(HalvoErrorCode::ErrorState, text_ + " is gone");
    co_return co_await task->write(chunk, std::move(content), range);
  }
  // The end of one chunk is not the end of the file: the writers are finished by FileTask::write
  // after the last queue entry.
  chunk::Task<void> finish() override { co_return tolm_base::halvo_ok(); }
  chunk::Task<void> err(HalvoErrorCode code) override {
    auto task = task_.lock();
    if (!task) co_return tolm_base::halvo_ok();
    co_return co_await task->err(code);
  }

 private:
  std::weak_ptr<FileTask> task_;
  std::string text_;
};

uint32_t file_clamp_u32(double v) {
  // Written as a negation so that NaN also gives 0, as when an average over no samples divides 0.0
  // by 0.
  if (!(v > 0)) return 0;
  // Converting a double beyond the range of uint32_t is undefined, so large values are capped
  // first.
  if (v >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

HalvoResult<std::shared_ptr<FileTask>> FileTask::create(WeakNdnHost host, tolm_base::File file,
                                                        std::optional<std::vector<ChunkId>> chunk_list,
                                                        std::shared_ptr<DownloadContext> context,
                                                        const std::vector<std::unique_ptr<chunk::ChunkSink>>& writers) {
  // Without a given list the chunks come from the file's own layout, and a layout error ends the
  // creation here.
  if (!chunk_list) {
    HALVO_TRY(auto layout, utils::ChunkListLayout::from_file(file));
    chunk_list = layout->chunks;
  }
  auto id = file.calculate_id();
  std::string text = "FileTask::{file:" + (id.ok() ? id->to_string() : std::string("None")) + "}";
  std::vector<std::unique_ptr<chunk::RangeChunkSink>> sinks;
  sinks.reserve(writers.size());
  // The task works on clones, so the caller keeps its own writers.
  for (const auto& w : writers) sinks.push_back(std::make_unique<chunk::RangeSinkAdapter>(w->clone_as_writer()));
  // Read before the call below, where file is moved away and arguments have no fixed order of
  // evaluation.
  const uint64_t len = file.desc.desc_content.len;
  return std::shared_ptr<FileTask>(new FileTask(std::move(host), std::move(file), std::move(*chunk_list),
                                                context ? std::move(context) : std::make_shared<DownloadContext>(),
                                                std::move(sinks), len, std::move(text)));
}

namespace {
// Pairs each chunk index with no range, meaning the whole chunk: n = 2 gives (0, none) and (1,
// none). Queue entries index this list, not the chunk list directly.
std::vector<std::pair<size_t, std::optional<ByteRange>>> whole_chunks(size_t n) {
  std::vector<std::pair<size_t, std::optional<ByteRange>>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(i, std::nullopt);
  return out;
}
}  // namespace

// ranges_ is built from the size of chunk_list_, so chunk_list_ must stay declared before it in
// the class.
FileTask::FileTask(WeakNdnHost host, tolm_base::File file, std::vector<ChunkId> chunk_list,
                   std::shared_ptr<DownloadContext> context, std::vector<std::unique_ptr<chunk::RangeChunkSink>> writers,
                   uint64_t file_len, std::string text)
    : host_(std::move(host)), file_(std::move(file)), chunk_list_(std::move(chunk_list)),
      ranges_(whole_chunks(chunk_list_.size())), writers_(std::move(writers)), context_(std::move(context)),
      file_len_(file_len), text_(std::move(text)), state_(Pending{}) {}

// Counts bytes delivered by sub tasks, which may still be on their way to the writers. The count
// lives in Downloading, so it reads 0 in any other state.
uint64_t FileTask::written() const {
  std::shared_lock guard(lock_);
  const auto* d = std::get_if<Downloading>(&state_);
  return d ? d->written : 0;
}

DownloadTaskState FileTask::state() const {
  // Copied out under the lock so that the sub task is asked for its speed after lock_ is released;
  // the other speed methods do the same.
  std::shared_ptr<ChunkTask> sub;
  uint64_t written = 0;
  {
    std::shared_lock guard(lock_);
    if (const auto* e = std::get_if<Error>(&state_)) return DownloadTaskState::error(e->code);
    if (std::holds_alternative<Finished>(state_)) return DownloadTaskState::finished();
    if (std::holds_alternative<Pending>(state_)) return DownloadTaskState::downloading(0, 0.0f);
    const auto& d = std::get<Downloading>(state_);
    sub = d.sub_task;
    written = d.written;
  }
  // A file of length 0 would divide by zero. Otherwise this is a percentage: 50 of 200 bytes gives
  // 25.
  const float progress = file_len_ == 0 ? 0.0f : float(double(written) * 100.0 / double(file_len_));
  return DownloadTaskState::downloading(sub ? sub->cur_speed() : 0, progress);
}

uint32_t FileTask::calc_speed(uint64_t now) {
  std::shared_ptr<ChunkTask> sub;
  {
    std::shared_lock guard(lock_);
    if (const auto* d = std::get_if<Downloading>(&state_)) sub = d->sub_task;
  }
  if (!sub) return 0;
  const uint32_t speed = sub->calc_speed(now);
  // The state may have changed while the lock was free, so it is looked up again before the
  // history is touched.
  std::unique_lock guard(lock_);
  if (auto* d = std::get_if<Downloading>(&state_)) d->history.update(speed, now);
  return speed;
}

uint32_t FileTask::cur_speed() const {
  std::shared_ptr<ChunkTask> sub;
  {
    std::shared_lock guard(lock_);
    if (const auto* d = std::get_if<Downloading>(&state_)) sub = d->sub_task;
  }
  return sub ? sub->cur_speed() : 0;
}

uint32_t FileTask::history_speed() const {
  std::shared_lock guard(lock_);
  const auto* d = std::get_if<Downloading>(&state_);
  if (!d) return 0;
  double sum = 0;
  for (double s : d->history.samples()) sum += s;
  return file_clamp_u32(sum / double(d->history.samples().size()));
}

int64_t FileTask::drain_score() const {
  std::shared_ptr<ChunkTask> sub;
  {
    std::shared_lock guard(lock_);
    if (const auto* d = std::get_if<Downloading>(&state_)) sub = d->sub_task;
  }
  return sub ? sub->drain_score() : 0;
}

// The sink holds the file task weakly, because the file task owns the sub task and a strong link
// back would keep both alive.
std::shared_ptr<ChunkTask> FileTask::make_sub_task(size_t entry) {
  const auto& [index, range] = ranges_[entry];
  std::vector<std::unique_ptr<chunk::RangeChunkSink>> sink;
  sink.push_back(std::make_unique<FileTaskSink>(weak_from_this(), text_));
  return ChunkTask::create(host_, chunk_list_[index], range, context_, sink);
}

// Call with lock_ held. Moves to the next queue entry and builds its sub task without starting it;
// the caller does that once the lock is free. Null means the queue is used up, though err may have
// lengthened it with retries before calling.
std::shared_ptr<ChunkTask> FileTask::advance(Downloading& d) {
  if (d.position + 1 >= d.queue.size()) {
    d.sub_task.reset();
    return nullptr;
  }
  ++d.position;
  d.sub_task = make_sub_task(d.queue[d.position]);
  return d.sub_task;
}

// The same average as history_speed, for callers that already hold lock_ and would block
// themselves by taking it again.
uint32_t FileTask::history_quota(const Downloading& d) const {
  double sum = 0;
  for (double s : d.history.samples()) sum += s;
  return file_clamp_u32(sum / double(d.history.samples().size()));
}

uint32_t FileTask::on_drain(uint32_t quota) {
  std::shared_ptr<ChunkTask> sub;
  std::shared_ptr<NdnHost> empty_host;
  {
    std::unique_lock guard(lock_);
    if (std::holds_alternative<Error>(state_) || std::holds_alternative<Finished>(state_)) return 0;
    // The first drain does the setup. It all happens under one lock, so two drains at once cannot
    // both start the download.
    if (std::holds_alternative<Pending>(state_)) {
      auto host = host_.lock();
      if (!host) return 0;
      auto history = SpeedHistory::create(0, host->ndn_config().speed_history, host->now());
      // A history that cannot be created ends the task directly, without telling the writers.
      if (!history.ok()) {
        state_ = Error{history.error().code()};
        return 0;
      }
      Downloading d{nullptr, std::move(*history), 0, 0, {}, {}, {}, 0, false, std::nullopt};
      if (ranges_.empty()) {
        // Finished by the task below; Downloading meanwhile, so it runs once.
        empty_host = std::move(host);
      } else {
        d.queue.reserve(ranges_.size());
        for (size_t i = 0; i < ranges_.size(); ++i) d.queue.push_back(i);
        d.failures.assign(ranges_.size(), 0);
        d.delivered_at_failure.assign(ranges_.size(), 0);
        sub = make_sub_task(0);
        d.sub_task = sub;
        TOLM_INFO(kFileTaskTarget, "{} create sub task {}", text_, sub->to_string());
      }
      state_ = std::move(d);
    } else {
      sub = std::get<Downloading>(state_).sub_task;
    }
  }
  // Spawned without the lock: the task may run at once on this thread.
  if (empty_host) boost::asio::co_spawn(empty_host->executor(), finish_empty(shared_from_this()), boost::asio::detached);
  return sub ? sub->on_drain(quota) : 0;
}

// Takes self by value so that the detached coroutine keeps the task alive until it is done.
boost::asio::awaitable<void> FileTask::finish_empty(std::shared_ptr<FileTask> self) {
  auto empty = ChunkId::calculate(std::span<const uint8_t>());
  for (const auto& w : self->writers_) {
    // The empty chunk is in no chunk list: a writer may refuse it.
    if (empty.ok()) (void)co_await w->write(*empty, chunk::ChunkContent(), std::nullopt);
  }
  for (size_t i = 0; i < self->writers_.size(); ++i) {
    auto r = co_await self->writers_[i]->finish();
    if (!r.ok()) {
      TOLM_ERROR(kFileTaskTarget, "{} finish {} failed for {}", self->text_, self->writers_[i]->to_string(),
                 r.error().to_string());
      co_await self->fail(r.error().code(), i);
      co_return;
    }
  }
  TOLM_INFO(kFileTaskTarget, "{} finished", self->text_);
  std::unique_lock guard(self->lock_);
  // An error set during the awaits above stands and is not overwritten by Finished.
  if (std::holds_alternative<Downloading>(self->state_)) self->state_ = Finished{};
}

// Sets the error before telling the writers, so only the first caller gets past the check and each
// writer hears of one error at most. The writer that caused the failure is skipped.
boost::asio::awaitable<void> FileTask::fail(HalvoErrorCode code, std::optional<size_t> failed_writer) {
  {
    std::unique_lock guard(lock_);
    if (std::holds_alternative<Error>(state_) || std::holds_alternative<Finished>(state_)) co_return;
    state_ = Error{code};
  }
  for (size_t i = 0; i < writers_.size(); ++i) {
    if (failed_writer && *failed_writer == i) continue;
    (void)co_await writers_[i]->err(code);
  }
}

// Returns once serving_ reaches the ticket. The waiter is registered under the same lock as the
// check, so an end_turn cannot slip in between and leave it asleep. A wake goes to all waiters,
// hence the loop: with tickets 4 and 5 waiting, serving_ = 4 lets one through and the other
// registers again.
boost::asio::awaitable<void> FileTask::wait_turn(uint64_t ticket) {
  while (true) {
    std::optional<types::StateWaiterReceiver> receiver;
    {
      std::unique_lock guard(lock_);
      if (serving_ == ticket) co_return;
      receiver = turn_.new_waiter();
    }
    co_await types::async_wait(std::move(*receiver));
  }
}

// Must follow every wait_turn that returned, on error paths too, or all later tickets wait for
// ever. The waiters are woken after the lock is released, since they take it again.
void FileTask::end_turn() {
  types::StateWaiter waiters;
  {
    std::unique_lock guard(lock_);
    ++serving_;
    waiters = turn_.transfer();
  }
  waiters.wake();
}

boost::asio::awaitable<void> FileTask::fail_in_turn(HalvoErrorCode code, uint64_t ticket) {
  co_await wait_turn(ticket);
  co_await fail(code, std::nullopt);
  end_turn();
}

// Called through the sink when a sub task has its chunk. Bookkeeping and the choice of the next
// entry come first under the lock, then the next download starts, and only then does this chunk
// wait its turn for the writers.
Task<void> FileTask::write(ChunkId chunk, chunk::ChunkContent content, std::optional<ByteRange> range) {
  std::shared_ptr<ChunkTask> next;
  bool last = false;
  std::optional<HalvoErrorCode> given_up;
  uint64_t ticket = 0;
  uint32_t quota = 0;
  {
    std::unique_lock guard(lock_);
    auto* d = std::get_if<Downloading>(&state_);
    if (!d) co_return HalvoError(HalvoErrorCode::ErrorState, text_ + " write: not downloading");
    d->written += range ? range->len() : chunk.len();
    ++d->delivered;
    // A delivery breaks a run of failures, which err would otherwise take as a reason to end the
    // task.
    d->last_failed = false;
    TOLM_INFO(kFileTaskTarget, "{} update writen to {}", text_, d->written);
    next = advance(*d);
    last = !next;
    given_up = d->given_up;
    // Drawn under the same lock that advances the queue, so ticket order is delivery order.
    ticket = next_ticket_++;
    quota = history_quota(*d);
  }
  if (next) {
    TOLM_INFO(kFileTaskTarget, "{} create sub task {}", text_, next->to_string());
    (void)next->on_drain(quota);
  }
  co_await wait_turn(ticket);
  // A write queued behind one that failed (or a cancel) goes no further: the
  // writers were told of the error and are past taking chunks.
  std::optional<tolm_base::HalvoErrorCode> ended;
  {
    std::unique_lock guard(lock_);
    if (auto* e = std::get_if<Error>(&state_)) ended = e->code;
  }
  if (ended) {
    end_turn();
    co_return HalvoError(*ended, text_ + " write: the task ended in error");
  }
  for (size_t i = 0; i < writers_.size(); ++i) {
    auto r = co_await writers_[i]->write(chunk, content, range);
    if (!r.ok()) {
      TOLM_ERROR(kFileTaskTarget, "{} write {} to {} failed for {}", text_, chunk.to_string(),
                 writers_[i]->to_string(), r.error().to_string());
      co_await fail(r.error().code(), i);
      end_turn();
      co_return r;
    }
  }
  if (last && given_up) {
    // Every other chunk is written; the one given up ends the task.
    co_await fail(*given_up, std::nullopt);
  } else if (last) {
    for (size_t i = 0; i < writers_.size(); ++i) {
      auto r = co_await writers_[i]->finish();
      if (!r.ok()) {
        TOLM_ERROR(kFileTaskTarget, "{} finish {} failed for {}", text_, writers_[i]->to_string(),
                   r.error().to_string());
        co_await fail(r.error().code(), i);
        end_turn();
        co_return r;
      }
    }
    TOLM_INFO(kFileTaskTarget, "{} finished", text_);
    // This guard ends with its block, before end_turn takes lock_ again.
    std::unique_lock guard(lock_);
    if (std::holds_alternative<Downloading>(state_)) state_ = Finished{};
  }
  end_turn();
  co_return tolm_base::halvo_ok();
}

// Decides whether a failed chunk is retried, given up or ends the task. A retry goes to the back
// of the queue: with [0, 1, 2] and 0 failing, the queue becomes [0, 1, 2, 0] and 1 is next. Two
// failures in a row end the task, as does a host that is gone or closed. The result is ok even
// when the task ends, as the failure itself has been dealt with.
Task<void> FileTask::err(HalvoErrorCode code) {
  std::shared_ptr<ChunkTask> next;
  std::optional<HalvoErrorCode> ends;
  uint64_t ticket = 0;
  uint32_t quota = 0;
  auto host = host_.lock();
  {
    std::unique_lock guard(lock_);
    auto* d = std::get_if<Downloading>(&state_);
    // The task for an empty file is Downloading with an empty queue, where the lookup below would
    // be out of range.
    if (!d || d->queue.empty()) co_return tolm_base::halvo_ok();
    const size_t entry = d->queue[d->position];
    const uint8_t failures = ++d->failures[entry];
    // Remembers how many chunks had arrived by this failure, to tell later whether a retry follows
    // any progress.
    d->delivered_at_failure[entry] = d->delivered;
    const bool twice = d->last_failed;
    d->last_failed = true;
    const std::string failed = d->sub_task ? d->sub_task->to_string() : std::to_string(entry);
    if (!host || host->is_closed()) {
      ends = code;
    } else if (twice) {
      TOLM_WARN(kFileTaskTarget, "{} sub task {} failed for {} right after another: the task ends", text_, failed,
                code.debug_string());
      ends = code;
    } else {
      if (failures < kFileChunkTries) {
        d->queue.push_back(entry);
        TOLM_WARN(kFileTaskTarget, "{} sub task {} failed for {}; asked again after the others", text_, failed,
                  code.debug_string());
      } else {
        TOLM_WARN(kFileTaskTarget, "{} sub task {} failed for {} at its try {}: given up", text_, failed,
                  code.debug_string(), unsigned{failures});
        // The remaining chunks are still fetched; this code ends the task only when the queue runs
        // out, here or in write.
        d->given_up = code;
      }
      next = advance(*d);
      // A requeued entry always leaves something to advance to, so null means this entry was given
      // up and given_up is set.
      if (!next) {
        ends = d->given_up;
      } else if (d->delivered_at_failure[d->queue[d->position]] == d->delivered &&
                 d->failures[d->queue[d->position]] > 0) {
        // Up again with nothing delivered since it failed.
        TOLM_WARN(kFileTaskTarget, "{} nothing delivered since {} failed: the task ends", text_,
                  next->to_string());
        // Example: of [0, 1], 0 arrives and 1 fails, giving [0, 1, 1]. Entry 1 is next with the
        // count still at 1, so the sub task just built is dropped unstarted.
        next.reset();
        d->sub_task.reset();
        ends = code;
      }
    }
    if (ends) {
      d->sub_task.reset();
      // The end waits for the writes of the chunks delivered before.
      ticket = next_ticket_++;
    }
    quota = history_quota(*d);
  }
  if (next) {
    TOLM_INFO(kFileTaskTarget, "{} create sub task {}", text_, next->to_string());
    (void)next->on_drain(quota);
  }
  // Waiting for the turn lets chunks already delivered reach the writers before they are told of
  // the error.
  if (ends) co_await fail_in_turn(*ends, ticket);
  co_return tolm_base::halvo_ok();
}

}  // namespace tolm_yro::ndn::download
