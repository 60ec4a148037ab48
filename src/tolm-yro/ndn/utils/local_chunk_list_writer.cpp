/*
 * Writes a file made of a known list of chunks, in whatever order the chunks arrive. Callers check
 * a chunk against the layout and put a request in a bounded queue; one coroutine takes the
 * requests in order, writes the bytes at the chunk's offsets, flushes, and then marks the chunk
 * ready and records its file ranges in the tracker. The result travels back through a shared slot
 * that is read after the request's waiter is woken. Copies of a writer share one handle, and the
 * queue closes when a finish is handled or the last handle goes.
 */
#include "tolm_yro/ndn/utils/local_chunk_list_writer.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/types/state_waiter.h"
#include "tolm_yro/types/state_waiter_async.h"

namespace tolm_yro::ndn::utils {

namespace trk = tolm_util::cache::tracker_cache;
namespace nd = tolm_util::cache::ndc_store;
using chunk::ChunkContent;
using chunk::ChunkId;
using chunk::Task;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using types::StateWaiter;
using types::StateWaiterReceiver;

namespace {

constexpr std::string_view kTarget = "tolm_yro::ndn::utils::local_chunk_list_writer";

// One request to the writing task; no content asks it to finish. The task
// sets `result` and wakes `waiters`; a request dropped unhandled (behind a
// finish, or when the writer goes) completes its waiter as canceled.
struct Request {
  std::optional<ChunkContent> content;
  std::shared_ptr<HalvoResult<void>> result;
  StateWaiter waiters;
  ChunkId chunk;
};

HalvoError io_failure(std::string msg) {
  TOLM_ERROR(kTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::IoError, std::move(msg));
}

}  // namespace

// State shared by the handles and the writing task. The members above the mutex are set before the
// task is spawned and only read afterwards; those below it change under the mutex.
struct LocalChunkListWriter::Core {
  std::filesystem::path path;
  std::string path_text;
  std::shared_ptr<const ChunkListLayout> layout;
  std::unique_ptr<nd::NdcStore> ndc;
  std::unique_ptr<trk::TrackerCache> tracker;
  std::shared_ptr<ChunkFileIo> io;
  std::string text;

  std::mutex mu;
  // Bookkeeping of the handles.
  std::set<ChunkId> queued;
  std::set<ChunkId> failed;
  // Cleared when the task handles the finish, while finishing is set as soon as a caller asks for
  // it, so writes are still accepted between the two.
  bool accepting = true;
  bool finishing = false;
  // The bounded queue towards the task.
  std::deque<Request> pending;
  bool closed = false;
  StateWaiter room_waiters;
  StateWaiter task_waiters;

  // Waits while the queue is full; false once it is closed.
  boost::asio::awaitable<bool> send(Request req) {
    for (;;) {
      std::unique_lock g(mu);
      if (closed) co_return false;
      if (pending.size() < kQueueCapacity) {
        pending.push_back(std::move(req));
        StateWaiter wake = task_waiters.transfer();
        g.unlock();
        wake.wake();
        co_return true;
      }
      // Registered before the lock is released; a slot freed right after the unlock would
      // otherwise wake nobody and this sender could sleep on. The loop then checks again, as one
      // freed slot may wake several senders.
      StateWaiterReceiver room = room_waiters.new_waiter();
      g.unlock();
      co_await types::async_wait(std::move(room));
    }
  }

  // The next request, none once the queue is closed.
  boost::asio::awaitable<std::optional<Request>> receive() {
    for (;;) {
      std::unique_lock g(mu);
      if (!pending.empty()) {
        Request req = std::move(pending.front());
        pending.pop_front();
        StateWaiter wake = room_waiters.transfer();
        g.unlock();
        wake.wake();
        co_return std::optional<Request>(std::move(req));
      }
      if (closed) co_return std::nullopt;
      StateWaiterReceiver more = task_waiters.new_waiter();
      g.unlock();
      co_await types::async_wait(std::move(more));
    }
  }

  // Drops what is queued (its callers learn the writer finished) and wakes
  // every waiter of the queue.
  void close() {
    // Destroyed at the end of the function, after the lock is gone; that destruction completes the
    // dropped requests' waiters as canceled.
    std::deque<Request> dropped;
    StateWaiter rooms;
    StateWaiter tasks;
    {
      std::lock_guard g(mu);
      closed = true;
      dropped.swap(pending);
      rooms = room_waiters.transfer();
      tasks = task_waiters.transfer();
    }
    rooms.wake();
    tasks.wake();
  }

  // open, size, write at each position, flush, close.
  HalvoResult<void> write_file_blocking(const ChunkId& chunk, const ChunkContent& content,
                                        const std::vector<size_t>& positions) const {
    const int fd = io->open(path_text.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return io_failure(fmt::format("{} open file failed for {}", text, errno_text(errno)));
    // The message argument is built before the body runs, so errno is read before close can change
    // it.
    auto fail = [&](std::string msg) {
      io->close(fd);
      return io_failure(std::move(msg));
    };
    // Gives the file its full length at the first chunk, so parts not yet written read as zeros.
    // Repeating it for later chunks leaves a file of that length as it is.
    if (io->ftruncate(fd, static_cast<off_t>(layout->total_len)) != 0) {
      return fail(fmt::format("{} create trans data file with len {} failed for {}", text, layout->total_len,
                              errno_text(errno)));
    }
    // A chunk may stand at several positions, and one open and one flush serve them all: in a list
    // of lengths 30, 30, 20, 30, 30 with the same chunk at 1, 3 and 4, it goes to offsets 30, 80
    // and 110.
    for (size_t i : positions) {
      TOLM_INFO(kTarget, "{} will write {} to file", text, i);
      if (write_at(*io, fd, content.bytes().data(), content.size(), static_cast<off_t>(layout->offsets[i])) != 0) {
        return fail(fmt::format("{} write chunk {} file failed for {}", text, i, errno_text(errno)));
      }
      TOLM_INFO(kTarget, "{} writen chunk {} to file", text, i);
    }
    const auto start = std::chrono::steady_clock::now();
    TOLM_INFO(kTarget, "will flush file after write chunk {} : {}", chunk, text);
    if (io->fsync(fd) != 0) return fail(fmt::format("flush file {} error: {}", text, errno_text(errno)));
    // Not through fail, which would close the descriptor a second time.
    if (io->close(fd) != 0) return io_failure(fmt::format("flush file {} error: {}", text, errno_text(errno)));
    TOLM_INFO(kTarget, "write chunk {}, to file success! {}, during={}", chunk, text,
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return tolm_base::halvo_ok();
  }

  // Marks the chunk ready, then adds its file range to the tracker. It writes no bytes, so the
  // caller must know they are in the file.
  static Task<void> track(std::shared_ptr<Core> core, ChunkId chunk, size_t position) {
    const auto& l = *core->layout;
    if (position >= l.chunks.size() || l.chunks[position] != chunk) {
      co_return HalvoError(HalvoErrorCode::InvalidParam,
                           fmt::format("{} track: chunk {} is not at list position {}", core->text, chunk, position));
    }
    nd::NdcUpdateChunkStateRequest u{chunk, tolm_base::ChunkState::Ready, std::nullopt};
    auto st = co_await core->ndc->update_chunk_state(u);
    if (!st.ok()) {
      TOLM_ERROR(kTarget, "{} add {} to tracker failed for {}", core->text, chunk, st.error().to_string());
      co_return std::move(st).error();
    }
    const uint64_t begin = l.offsets[position];
    trk::TrackerAddPositionRequest add{
        chunk.to_string(),
        trk::TrackerPostion(trk::TrackerPostion::FileRange{{core->path_text, begin, begin + chunk.len()}}),
        trk::TrackerDirection::Store, 0};
    auto added = co_await core->tracker->add_position(add);
    // A range the tracker has already is where it should be.
    if (!added.ok() && added.error().code() != HalvoErrorCode::AlreadyExists) {
      TOLM_ERROR(kTarget, "{} add {} to tracker failed for {}", core->text, chunk, added.error().to_string());
      co_return std::move(added).error();
    }
    co_return tolm_base::halvo_ok();
  }

  // Does the file work first and the records after it. If recording fails at a later position, the
  // earlier ones stay recorded and the chunk counts as failed; the next attempt writes it again
  // and passes over the ranges the tracker reports as existing.
  static Task<void> write_chunk(std::shared_ptr<Core> core, ChunkId chunk, ChunkContent content) {
    // An empty chunk has no bytes to place, so neither the file nor the tracker is touched.
    if (chunk.len() == 0) co_return tolm_base::halvo_ok();
    const auto& positions = core->layout->index.at(chunk);
    // positions is captured by reference into the layout, which the captured core keeps alive.
    auto job = [core, chunk, content, &positions] { return core->write_file_blocking(chunk, content, positions); };
    HALVO_CO_CHECK(co_await tolm_asio::run_blocking(std::move(job)));
    // Recorded once the bytes are on the disk.
    for (size_t i : positions) HALVO_CO_CHECK(co_await track(core, chunk, i));
    co_return tolm_base::halvo_ok();
  }

  // The one consumer of the queue, so a writer's file work runs one request at a time. It holds
  // the core but no handle; a handle held here would keep the queue open and the loop from ending.
  static boost::asio::awaitable<void> run(std::shared_ptr<Core> core) {
    for (;;) {
      auto req = co_await core->receive();
      if (!req) {
        TOLM_ERROR(kTarget, "{} break write loop for receiving on a closed channel", core->text);
        co_return;
      }
      if (!req->content) {
        co_await finish_request(core, std::move(*req));
        co_return;
      }
      auto r = co_await write_chunk(core, req->chunk, *req->content);
      {
        // The sets are updated before the caller is woken, so a caller that sees a failure can
        // hand the chunk over again at once and is not taken for a repeat.
        std::lock_guard g(core->mu);
        if (r.ok()) {
          core->failed.erase(req->chunk);
        } else {
          // Handing it over again tries again.
          core->queued.erase(req->chunk);
          core->failed.insert(req->chunk);
        }
      }
      *req->result = std::move(r);
      req->waiters.wake();
    }
  }

  // Runs after the requests queued ahead of the finish, so the failed count covers them.
  // Afterwards the queue is closed and run returns.
  static boost::asio::awaitable<void> finish_request(std::shared_ptr<Core> core, Request req) {
    TOLM_INFO(kTarget, "{} finished", core->text);
    size_t failed = 0;
    {
      std::lock_guard g(core->mu);
      failed = core->failed.size();
      core->queued.clear();
      core->accepting = false;
    }
    HalvoResult<void> r;
    // With no chunks no write would ever create the file, so an empty one is made here. A list
    // that holds nothing but empty chunks is not empty itself and gets no file.
    if (core->layout->chunks.empty()) {
      auto create = [core]() -> HalvoResult<void> {
        const int fd = core->io->open(core->path_text.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) return io_failure(fmt::format("{} open file failed for {}", core->text, errno_text(errno)));
        core->io->close(fd);
        return tolm_base::halvo_ok();
      };
      r = co_await tolm_asio::run_blocking(std::move(create));
    }
    if (r.ok() && failed > 0) {
      r = HalvoError(HalvoErrorCode::IoError,
                     fmt::format("{} finished with {} chunks whose file work failed", core->text, failed));
      TOLM_ERROR(kTarget, "{}", r.error().msg());
    }
    // What was queued behind the finish is not written.
    core->close();
    *req.result = std::move(r);
    // This request left the queue in receive, so closing the queue did not cancel it and its
    // caller gets the result.
    req.waiters.wake();
  }
};

// The handles' share: when the last one goes, the queue closes and the task
// ends.
struct LocalChunkListWriter::Handle {
  explicit Handle(std::shared_ptr<Core> c) : core(std::move(c)) {}
  ~Handle() { core->close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  std::shared_ptr<Core> core;
};

LocalChunkListWriter::LocalChunkListWriter(boost::asio::any_io_executor executor, std::filesystem::path path,
                                           std::shared_ptr<const ChunkListLayout> layout, const nd::NdcStore& ndc,
                                           const trk::TrackerCache& tracker, std::shared_ptr<ChunkFileIo> io) {
  auto core = std::make_shared<Core>();
  core->path_text = path.string();
  core->path = std::move(path);
  core->layout = std::move(layout);
  core->ndc = ndc.clone_handle();
  core->tracker = tracker.clone_handle();
  core->io = io ? std::move(io) : ChunkFileIo::system();
  core->text = fmt::format("LocalChunkListWriter{{path:{}}}", core->path_text);
  boost::asio::co_spawn(executor, Core::run(core), boost::asio::detached);
  handle_ = std::make_shared<Handle>(std::move(core));
}

std::string LocalChunkListWriter::to_string() const { return handle_->core->text; }

// The copy shares the handle, and with it the queue and the set of chunks already handed over.
std::unique_ptr<chunk::ChunkSink> LocalChunkListWriter::clone_as_writer() const {
  return std::make_unique<LocalChunkListWriter>(*this);
}

// Returns once the chunk is flushed and recorded, or with the error of that attempt. The local
// copy of the handle keeps the queue open while the call waits, even if the writer object goes.
Task<void> LocalChunkListWriter::write(ChunkId chunk, ChunkContent content) {
  auto handle = handle_;
  auto& core = *handle->core;
  if (!core.layout->index.contains(chunk)) {
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         fmt::format("{} write: chunk {} is not in the file's chunk list", core.text, chunk));
  }
  if (content.size() != chunk.len()) {
    co_return HalvoError(HalvoErrorCode::InvalidData, fmt::format("{} write: content of {} bytes for a chunk of {}",
                                                                  core.text, content.size(), chunk.len()));
  }
  Request req{std::move(content), std::make_shared<HalvoResult<void>>(), StateWaiter(), chunk};
  auto result = req.result;
  StateWaiterReceiver done = req.waiters.new_waiter();
  {
    std::lock_guard g(core.mu);
    if (!core.accepting) co_return HalvoError(HalvoErrorCode::ErrorState, core.text + " finished");
    // Each chunk is written once a writer, however often it comes.
    if (!core.queued.insert(chunk).second) co_return tolm_base::halvo_ok();
  }
  if (!co_await core.send(std::move(req))) {
    co_return HalvoError(HalvoErrorCode::ErrorState, core.text + " not writting sending into a closed channel");
  }
  co_await types::async_wait(done);
  if (done.is_canceled()) co_return HalvoError(HalvoErrorCode::ErrorState, core.text + " finished");
  TOLM_DEBUG(kTarget, "chunk file writer notified to return, writer:{}, chunk:{}", core.text, chunk);
  co_return *result;
}

// Sends a request without content through the same queue, so writes queued earlier are handled
// first.
Task<void> LocalChunkListWriter::finish() {
  auto handle = handle_;
  auto& core = *handle->core;
  Request req{std::nullopt, std::make_shared<HalvoResult<void>>(), StateWaiter(), ChunkId()};
  auto result = req.result;
  StateWaiterReceiver done = req.waiters.new_waiter();
  {
    std::lock_guard g(core.mu);
    if (!core.accepting) co_return HalvoError(HalvoErrorCode::ErrorState, core.text + " not writting");
    if (core.finishing) co_return HalvoError(HalvoErrorCode::ErrorState, core.text + " has called finished");
    core.finishing = true;
  }
  if (!co_await core.send(std::move(req))) {
    co_return HalvoError(HalvoErrorCode::ErrorState, core.text + " not writting sending into a closed channel");
  }
  co_await types::async_wait(done);
  if (done.is_canceled()) co_return HalvoError(HalvoErrorCode::ErrorState, core.text + " not writting");
  co_return *result;
}

Task<void> LocalChunkListWriter::err(HalvoErrorCode) { co_return tolm_base::halvo_ok(); }

// Bypasses the queue and the finish state, and records the range without writing the file.
Task<void> LocalChunkListWriter::track_chunk_at(ChunkId chunk, size_t position) const {
  co_return co_await Core::track(handle_->core, chunk, position);
}

}  // namespace tolm_yro::ndn::utils
