/*
 * Downloads one chunk and hands its content to a row of writers. The first `on_drain` spawns the
 * coroutine `run`, which takes the state from Started through Downloading and Writing to Finished,
 * or to Error by way of `fail`. Other calls look at the state under `lock_` and pass speed and
 * drain requests on to the downloader while there is one. No call to the downloader, the writers
 * or the chunk manager is made with `lock_` held.
 */
#include "tolm_yro/ndn/download/chunk_task.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "tolm_base/log/log.h"
#include "tolm_yro/ndn/chunk/chunk_downloader.h"
#include "tolm_yro/ndn/chunk/chunk_manager.h"

namespace tolm_yro::ndn::download {

// The task works on clones, so the caller's writers stay the caller's and can serve for further
// tasks.
std::shared_ptr<ChunkTask> ChunkTask::create(WeakNdnHost host, const ChunkId& chunk, std::optional<ByteRange> range,
                                             std::shared_ptr<DownloadContext> context,
                                             const std::vector<std::unique_ptr<chunk::RangeChunkSink>>& writers) {
  std::vector<std::unique_ptr<chunk::RangeChunkSink>> clones;
  clones.reserve(writers.size());
  for (const auto& w : writers) clones.push_back(w->clone_as_writer());
  return std::shared_ptr<ChunkTask>(
      new ChunkTask(std::move(host), chunk, range, std::move(context), std::move(clones)));
}

// A null context is replaced by an empty one, so `context_` is set from here on. `text_` is built
// once for the log lines; a range of 0 to 100 reads "range:Some(0..100)".
ChunkTask::ChunkTask(WeakNdnHost host, const ChunkId& chunk, std::optional<ByteRange> range,
                     std::shared_ptr<DownloadContext> context,
                     std::vector<std::unique_ptr<chunk::RangeChunkSink>> writers)
    : host_(std::move(host)), chunk_(chunk), range_(range),
      context_(context ? std::move(context) : std::make_shared<DownloadContext>()), writers_(std::move(writers)),
      text_("ChunkTask{chunk:" + chunk.to_string() + ", range:" +
            (range ? fmt::format("Some({}..{})", range->start, range->end) : std::string("None")) + "}"),
      state_(Init{}) {}

// Null in every state but Downloading, which is why the speeds read 0 before the download starts
// and again once writing begins.
std::shared_ptr<chunk::ChunkDownloader> ChunkTask::downloader() const {
  std::shared_lock guard(lock_);
  const auto* d = std::get_if<Downloading>(&state_);
  return d ? d->downloader : nullptr;
}

DownloadTaskState ChunkTask::state() const {
  std::shared_ptr<chunk::ChunkDownloader> d;
  {
    std::shared_lock guard(lock_);
    if (const auto* e = std::get_if<Error>(&state_)) return DownloadTaskState::error(e->code);
    // Full progress, yet still downloading: whoever waits for the end must not see it before the
    // writers are done.
    if (std::holds_alternative<Writing>(state_)) return DownloadTaskState::downloading(0, 100.0f);
    if (std::holds_alternative<Finished>(state_)) return DownloadTaskState::finished();
    if (const auto* dl = std::get_if<Downloading>(&state_)) d = dl->downloader;
  }
  // Init and Started end up here, as neither has a downloader yet.
  if (!d) return DownloadTaskState::downloading(0, 0.0f);
  auto s = d->state();
  // Its downloader finished: the task is reading and writing, not done.
  if (s.tag == DownloadTaskState::Tag::Finished) return DownloadTaskState::downloading(0, 100.0f);
  return s;
}

uint32_t ChunkTask::calc_speed(uint64_t now) {
  auto d = downloader();
  return d ? d->calc_speed(now) : 0;
}

uint32_t ChunkTask::cur_speed() const {
  auto d = downloader();
  return d ? d->cur_speed() : 0;
}

uint32_t ChunkTask::history_speed() const {
  auto d = downloader();
  return d ? d->history_speed() : 0;
}

// The quota is not used. The step from Init to Started is made under the exclusive lock, so of
// several drains at once just one gets a `host` and spawns `run`.
uint32_t ChunkTask::on_drain(uint32_t) {
  std::shared_ptr<chunk::ChunkDownloader> d;
  std::shared_ptr<NdnHost> host;
  {
    std::unique_lock guard(lock_);
    if (std::holds_alternative<Init>(state_)) {
      host = host_.lock();
      // The state is still Init, so a later drain comes this way again.
      if (!host) return 0;
      TOLM_INFO(kChunkTaskTarget, "{} started", text_);
      state_ = Started{};
    } else if (auto* dl = std::get_if<Downloading>(&state_)) {
      d = dl->downloader;
    }
  }
  // Spawned without the lock: the body may start at once on this thread.
  if (host) boost::asio::co_spawn(host->executor(), run(shared_from_this()), boost::asio::detached);
  // The drain that starts the task answers 0, as do drains while it writes or after it has ended.
  return d ? d->on_drain() : 0;
}

// Ends the task in Error and tells the writers, except the one at index `failed_writer`, which
// knows already. SIZE_MAX matches no index, so then all are told. The state changes first: an
// observer can see the task ended while `err` calls are still under way.
boost::asio::awaitable<void> ChunkTask::fail(tolm_base::HalvoErrorCode code, size_t failed_writer) {
  {
    std::unique_lock guard(lock_);
    state_ = Error{code};
  }
  for (size_t i = 0; i < writers_.size(); ++i) {
    if (i != failed_writer) (void)co_await writers_[i]->err(code);
  }
}

// `self` is taken by value and so lives in the coroutine frame: it keeps the task alive while the
// detached coroutine runs, even if its creator lets go.
boost::asio::awaitable<void> ChunkTask::run(std::shared_ptr<ChunkTask> self) {
  auto host = self->host_.lock();
  if (!host) co_return;
  auto started = co_await host->chunk_manager().start_download(self->chunk_, self->context_);
  // Let go before the long wait, so that a running download does not keep the host alive.
  host.reset();
  while (true) {
    if (!started.ok()) {
      TOLM_ERROR(kChunkTaskTarget, "{} start download failed for {}", self->text_, started.error().to_string());
      co_await self->fail(started.error().code(), SIZE_MAX);
      co_return;
    }
    auto downloader = std::move(*started);
    {
      std::unique_lock guard(self->lock_);
      self->state_ = Downloading{downloader};
    }
    // At once, not at the next statistic tick: each chunk of a file would
    // otherwise wait up to a tick for its Interest.
    (void)downloader->on_drain();
    const DownloadTaskState end = co_await downloader->wait_finish();
    if (end.tag != DownloadTaskState::Tag::Finished) {
      TOLM_ERROR(kChunkTaskTarget, "{} canceled", self->text_);
      co_await self->fail(end.code, SIZE_MAX);
      co_return;
    }
    auto reader = downloader->reader();
    // Starts out as an error, so a missing reader takes the same path as a failed read.
    chunk::Task<chunk::ChunkContent>::value_type content =
        tolm_base::HalvoError(tolm_base::HalvoErrorCode::ErrorState, "finished without reader");
    if (reader) content = co_await reader->get(self->chunk_);
    if (content.ok()) {
      {
        std::unique_lock guard(self->lock_);
        self->state_ = Writing{};
      }
      for (size_t i = 0; i < self->writers_.size(); ++i) {
        // The range goes to the writer along with the whole chunk; the download itself was not
        // told of it. Writers are served one after the other, each finished before the next
        // begins. If writer 1 of three fails, writer 0 has already finished and still gets `err`,
        // and writer 2 gets nothing but `err`.
        auto w = co_await self->writers_[i]->write(self->chunk_, *content, self->range_);
        if (w.ok()) w = co_await self->writers_[i]->finish();
        if (!w.ok()) {
          TOLM_ERROR(kChunkTaskTarget, "{} write to {} failed for {}", self->text_, self->writers_[i]->to_string(),
                     w.error().to_string());
          co_await self->fail(w.error().code(), i);
          co_return;
        }
      }
      TOLM_INFO(kChunkTaskTarget, "{} finished", self->text_);
      std::unique_lock guard(self->lock_);
      self->state_ = Finished{};
      co_return;
    }
    host = self->host_.lock();
    if (!host) co_return;
    // The chunk was downloaded but could not be read, so it is requested anew. The result is
    // checked at the top of the loop, where a failed start ends the task.
    started = co_await host->chunk_manager().start_download(self->chunk_, self->context_);
    host.reset();
    TOLM_INFO(kChunkTaskTarget, "{} reset downloader for read chunk failed", self->text_);
  }
}

}  // namespace tolm_yro::ndn::download
