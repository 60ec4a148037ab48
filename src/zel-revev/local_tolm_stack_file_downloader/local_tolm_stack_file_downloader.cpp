/*
 * Downloads chunks by creating a transfer task on the stack, asking for its state once a second
 * until it ends or the deadline passes, and then deleting it. The task must not outlive the
 * download: the normal way out awaits the deletion, while a cancelled or destroyed download leaves
 * it to a guard that spawns it separately. Tasks are created under the contract id as requester
 * key, and release_leftovers uses that key to delete what an earlier run left behind.
 */
#include "zel_revev/local_tolm_stack_file_downloader/local_tolm_stack_file_downloader.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "tolm_base/base/time.h"
#include "tolm_base/log/log.h"

namespace zel_revev::local_tolm_stack_file_downloader {

namespace asio = boost::asio;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_lib::TransTaskState;

namespace {

class SystemDownloadClock final : public DownloadClock {
 public:
  uint64_t now() const override { return tolm_base::halvo_time_now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    // A cancelled wait ends with an error in ec instead of an exception, so the sleep just returns
    // early and the caller must look at its cancellation state itself.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

// Writes "<scope> complete" once, however the download ends: also when its
// frame is destroyed before it returns.
struct CompleteLog {
  std::string scope;
  ~CompleteLog() { TOLM_INFO(kLogHelperTarget, "{} complete", scope); }
};

// Deletes the task in a task of its own unless disarmed: the path of a
// download whose caller gave up (cancelled, or its frame destroyed). The
// removal must not depend on the abandoned caller, so it is spawned.
struct TaskRemover {
  asio::any_io_executor ex;
  std::shared_ptr<tolm_lib::TransRequestorInterface> trans;
  tolm_lib::TransDeleteTaskOutputRequest req;
  bool armed = true;

  void spawn_now() {
    if (!armed) return;
    armed = false;
    // Copies, because this object may be in its destructor and gone before the coroutine runs.
    // co_spawn keeps the lambda, and with it the captures, until the coroutine ends.
    auto trans_copy = trans;
    auto req_copy = req;
    auto remove = [trans_copy, req_copy]() -> asio::awaitable<void> {
      auto r = co_await trans_copy->delete_task(req_copy);
      if (r.ok()) {
        TOLM_INFO(kTarget, "transfer task {} of an abandoned download deleted", req_copy.task_id);
      } else {
        TOLM_WARN(kTarget, "transfer task {} of an abandoned download not deleted: {}", req_copy.task_id,
                  r.error().to_string());
      }
    };
    asio::co_spawn(ex, std::move(remove), asio::detached);
  }
  // Clearing armed before the spawn makes this harmless after an explicit spawn_now(): the task is
  // removed once, not twice.
  ~TaskRemover() { spawn_now(); }
};

// With throwing switched off in download(), a cancellation shows up only when asked for, so this
// is called after the waits it may have cut short.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::shared_ptr<DownloadClock> system_download_clock() { return std::make_shared<SystemDownloadClock>(); }

// Lists at most 50 ids to keep log lines and error texts bounded. A longer list is cut without a
// mark, so 60 chunks read the same as their first 50.
std::string chunk_list_text(const std::vector<tolm_base::ChunkId>& chunks) {
  std::string text = "[";
  const size_t n = std::min<size_t>(chunks.size(), 50);
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ", ";
    text += chunks[i].debug_string();
  }
  text += "]";
  return text;
}

LocalTolmStackFileDownloader::LocalTolmStackFileDownloader(std::shared_ptr<tolm_lib::SharedTolmStackInterface> stack,
                                                           tolm_base::ObjectId dec_id,
                                                           std::shared_ptr<DownloadClock> clock)
    : stack_(std::move(stack)), dec_id_(dec_id), clock_(std::move(clock)) {}

tolm_lib::NDNOutputRequestCommon LocalTolmStackFileDownloader::common() const {
  tolm_lib::NDNOutputRequestCommon c;
  c.dec_id = dec_id_;
  c.level = tolm_lib::NDNAPILevel::NDC;
  return c;
}

asio::awaitable<HalvoResult<void>> LocalTolmStackFileDownloader::download(std::vector<tolm_base::ChunkId> chunks,
                                                                         std::vector<tolm_base::ObjectId> sources,
                                                                         uint32_t chunk_size, uint64_t deadline,
                                                                         tolm_base::ObjectId contract_id) {
  // The caller's cancellation is looked at, not thrown: every way out must
  // pass the removal of the task.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Must be built before chunks is moved into the request below. The log scope and the error texts
  // share it.
  const std::string list = chunk_list_text(chunks);
  CompleteLog complete{fmt::format("[{}:{}] download chunks {}", __FILE__, __LINE__, list)};
  TOLM_INFO(kLogHelperTarget, "{} start", complete.scope);

  auto trans = stack_->trans();
  tolm_lib::LocalTransCreateTaskOutputRequest create;
  create.common = common();
  create.chunk_list = std::move(chunks);
  create.device_list = std::move(sources);
  // The chunk size as four bytes, highest first: 4194304 is 0x00400000 and gives 00 40 00 00.
  create.chunk_params = {static_cast<uint8_t>(chunk_size >> 24), static_cast<uint8_t>(chunk_size >> 16),
                         static_cast<uint8_t>(chunk_size >> 8), static_cast<uint8_t>(chunk_size)};
  create.context_id = std::nullopt;
  create.auto_start = true;
  create.requester_key = contract_id;
  auto created = co_await trans->create_task(std::move(create));
  // No task exists yet, so there is nothing to remove, and the guard is set up only after this
  // return.
  if (!created.ok()) co_return std::move(created).error();
  const std::string task_id = std::move(*created);

  tolm_lib::TransDeleteTaskOutputRequest del;
  del.common = common();
  del.task_id = task_id;
  del.requester_key = contract_id;
  auto ex = co_await asio::this_coro::executor;
  // From here on, leaving the frame in any way deletes the task unless the guard is disarmed. Keep
  // awaits out of the gap between the creation's check and this line: a frame destroyed there
  // would leave the task behind.
  TaskRemover remover{ex, trans, del};
  const auto aborted = [&list] { return HalvoError(HalvoErrorCode::Aborted, "download " + list + " cancelled."); };

  std::optional<HalvoError> failure;
  bool timed_out = false;
  for (;;) {
    // A cancellation during the sleep is seen here on the next round. Returning leaves the guard
    // armed, and its destructor spawns the deletion.
    if (co_await cancelled()) co_return aborted();
    tolm_lib::TransGetTaskStateOutputRequest query;
    query.common = common();
    query.task_id = task_id;
    auto state = co_await trans->get_task_state(std::move(query));
    if (!state.ok()) {
      failure = std::move(state).error();
      break;
    }
    if (state->kind == TransTaskState::Kind::Finished) break;
    if (state->kind == TransTaskState::Kind::Stopped) {
      std::string text = "download " + list + " task abnormal exit.";
      TOLM_ERROR(kTarget, "{}", text);
      failure = HalvoError(HalvoErrorCode::Failed, std::move(text));
      break;
    }
    if (state->kind == TransTaskState::Kind::Faulted) {
      std::string text = "download " + list + " failed." + state->fault.to_string();
      TOLM_ERROR(kTarget, "{}", text);
      failure = HalvoError(state->fault, std::move(text));
      break;
    }
    // Looked at after the state, so a task found finished counts as a success even past the
    // deadline. The comparison is strict: at exactly the deadline the loop waits one more round.
    if (clock_->now() > deadline) {
      timed_out = true;
      break;
    }
    co_await clock_->sleep(std::chrono::seconds(1));
  }

  // A query cut short by cancellation may have ended the loop as a failure. Checking first makes
  // the caller get Aborted, with the deletion left to the guard.
  if (co_await cancelled()) co_return aborted();
  auto deleted = co_await trans->delete_task(del);
  if (!deleted.ok() && co_await cancelled()) {
    // The delete itself was cut short: done again on its own.
    remover.spawn_now();
    co_return aborted();
  }
  // Disarmed even if the deletion failed for a reason other than cancellation: it is reported or
  // logged below, not tried again.
  remover.armed = false;
  // Order of precedence: the download's own failure hides a failed deletion, which is then just
  // logged. A failed deletion in turn outranks the timeout, and turns a finished download into an
  // error.
  if (failure) {
    if (!deleted.ok()) {
      TOLM_WARN(kTarget, "transfer task {} not deleted: {}", task_id, deleted.error().to_string());
    }
    co_return std::move(*failure);
  }
  if (!deleted.ok()) co_return std::move(deleted).error();
  if (timed_out) co_return HalvoError(HalvoErrorCode::Timeout, "");
  co_return tolm_base::halvo_ok();
}

// Selects by contract, not by task id, since the ids of an earlier run are not known here. A
// download still running for this contract uses the same key, so call this before starting one.
asio::awaitable<HalvoResult<void>> LocalTolmStackFileDownloader::release_leftovers(tolm_base::ObjectId contract_id) {
  tolm_lib::TransDeleteRequesterTasksOutputRequest req;
  req.common = common();
  req.requester_key = contract_id;
  HALVO_CO_TRY(size_t n, co_await stack_->trans()->delete_requester_tasks(std::move(req)));
  if (n > 0) {
    TOLM_INFO(kTarget, "contract {}: {} transfer tasks an earlier run left deleted", contract_id.to_string(), n);
  }
  co_return tolm_base::halvo_ok();
}

}  // namespace zel_revev::local_tolm_stack_file_downloader
