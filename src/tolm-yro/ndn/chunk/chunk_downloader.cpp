/*
 * Drives the download of one chunk from Init through Downloading to Finished or Canceled, with
 * lock_ guarding the state. on_drain finds a source, builds a session and installs it, then
 * watch_session hands it to its channel and arranges for on_session_end to run on the host's
 * executor. Waiters move along with the state and are woken only after a final state is stored and
 * the lock released. Once Finished or Canceled, the state does not change again.
 */
#include "tolm_yro/ndn/chunk/chunk_downloader.h"

#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_base/log/log.h"
#include "tolm_yro/ndn/channel/channel.h"
#include "tolm_yro/ndn/channel/download_session.h"
#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro/types/state_waiter_async.h"

namespace tolm_yro::ndn::chunk {

using download::DownloadTaskState;
using tolm_base::HalvoErrorCode;

// Nothing is requested yet: the downloader stays in Init until on_drain finds a source.
std::shared_ptr<ChunkDownloader> ChunkDownloader::create(WeakNdnHost host, const ChunkId& chunk) {
  return std::shared_ptr<ChunkDownloader>(new ChunkDownloader(std::move(host), chunk, Init{}));
}

// Begins in the final state, so the reader is available at once, on_drain returns 0 and cancel has
// no effect.
std::shared_ptr<ChunkDownloader> ChunkDownloader::finished(WeakNdnHost host, const ChunkId& chunk,
                                                           std::shared_ptr<ChunkStore> reader) {
  return std::shared_ptr<ChunkDownloader>(new ChunkDownloader(std::move(host), chunk, Finished{std::move(reader)}));
}

ChunkDownloader::ChunkDownloader(WeakNdnHost host, const ChunkId& chunk, State state)
    : host_(std::move(host)), chunk_(chunk), state_(std::move(state)) {}

void ChunkDownloader::add_context(std::shared_ptr<download::DownloadContext> context) {
  if (context) contexts_.add_context(std::move(context));
}

// Init and Downloading both read as downloading with zero values, so a caller cannot tell from
// this whether a session exists.
DownloadTaskState ChunkDownloader::state() const {
  std::shared_lock guard(lock_);
  if (const auto* c = std::get_if<Canceled>(&state_)) return DownloadTaskState::error(c->code);
  if (std::holds_alternative<Finished>(state_)) return DownloadTaskState::finished();
  return DownloadTaskState::downloading(0, 0.0f);
}

std::shared_ptr<ChunkStore> ChunkDownloader::reader() const {
  std::shared_lock guard(lock_);
  const auto* f = std::get_if<Finished>(&state_);
  return f ? f->reader : nullptr;
}

// Copies the shared pointer out under the lock. The speed methods can then call the session
// without holding lock_, and it stays alive even if cancel drops it meanwhile.
std::shared_ptr<channel::DownloadSession> ChunkDownloader::session() const {
  std::shared_lock guard(lock_);
  const auto* d = std::get_if<Downloading>(&state_);
  return d ? d->session : nullptr;
}

std::shared_ptr<channel::DownloadSession> ChunkDownloader::session_for_test() const { return session(); }

// The waiter is registered under the same lock that guards state changes, so the end cannot slip
// in between the check and the registration. In a final state there is no receiver and the call
// returns at once.
boost::asio::awaitable<DownloadTaskState> ChunkDownloader::wait_finish() {
  std::optional<types::StateWaiterReceiver> receiver;
  {
    std::unique_lock guard(lock_);
    if (auto* i = std::get_if<Init>(&state_)) receiver = i->waiters.new_waiter();
    if (auto* d = std::get_if<Downloading>(&state_)) receiver = d->waiters.new_waiter();
  }
  // The lock is released before this point, because the coroutine may suspend here while
  // on_session_end or cancel needs the lock to finish.
  if (receiver) co_await types::async_wait(std::move(*receiver));
  co_return state();
}

// Returns the session's current speed while downloading and 0 otherwise, including on the call
// that starts the session. A failure to find a source, channel or session leaves the state in
// Init, so a later call tries again.
uint32_t ChunkDownloader::on_drain() {
  {
    std::shared_lock guard(lock_);
    if (const auto* d = std::get_if<Downloading>(&state_)) return d->session->cur_speed();
    if (!std::holds_alternative<Init>(state_)) return 0;
  }
  auto host = host_.lock();
  if (!host) return 0;
  auto sources = contexts_.sources(chunk_.object_id(), 1);
  if (sources.empty()) {
    TOLM_DEBUG(kDownloaderTarget, "ChunkDownloader{{chunk:{}}} no source in {} contexts", chunk_.to_string(),
               contexts_.len());
    return 0;
  }
  const auto& source = sources.front();
  auto channel = host->create_channel(source.target);
  if (!channel.ok()) {
    TOLM_ERROR(kDownloaderTarget, "ChunkDownloader{{chunk:{}}} no channel to {} for {}", chunk_.to_string(),
               source.target.to_string(), channel.error().to_string());
    return 0;
  }
  const channel::TempSeq session_id = host->chunk_manager().gen_session_id();
  auto made = channel::DownloadSession::create(*channel, chunk_, session_id, source.codec_desc, source.referer);
  if (!made.ok()) {
    TOLM_ERROR(kDownloaderTarget, "ChunkDownloader{{chunk:{}}} no session for {}", chunk_.to_string(),
               made.error().to_string());
    return 0;
  }
  bool installed = false;
  {
    std::unique_lock guard(lock_);
    // The lock was not held while the session was made, so a cancel or another on_drain may have
    // moved the state on. The new session is then dropped without being registered with the
    // channel.
    if (auto* i = std::get_if<Init>(&state_)) {
      // Those who began waiting in Init carry over and are woken when the session ends.
      types::StateWaiter waiters = std::move(i->waiters);
      state_ = Downloading{*made, std::move(waiters)};
      installed = true;
    }
  }
  if (installed) watch_session(*made);
  return 0;
}

void ChunkDownloader::watch_session(std::shared_ptr<channel::DownloadSession> session) {
  auto host = host_.lock();
  if (!host) return;
  // The result is null if the session has no channel or one of another type; that becomes an
  // ErrorState error below and ends the session.
  auto channel = std::dynamic_pointer_cast<channel::Channel>(session->channel());
  auto registered = channel ? channel->download(session)
                            : tolm_base::HalvoResult<void>(tolm_base::HalvoError(HalvoErrorCode::ErrorState,
                                                                                 "session without channel"));
  if (!registered.ok()) {
    // A session the channel does not run never ends on its own: end it, so
    // the tasks waiting on this downloader do not wait for ever.
    session->cancel_by_error(registered.error());
  } else if (host->is_closed() && channel) {
    // The part ended meanwhile: no tick ends the session any more.
    channel->close();
  }
  auto executor = host->executor();
  // The callback holds the downloader, so it outlives its other owners until the session ends. The
  // state passed in is ignored because on_session_end reads it from the session.
  session->wait_finish([self = shared_from_this(), session, executor](channel::DownloadSessionState) {
    // Off the thread that ended the session, which may hold its channel's
    // locks.
    boost::asio::post(executor, [self, session]() { self->on_session_end(session); });
  });
}

// Changes the state only if this session is still the installed one. After a cancel the state is
// already Canceled, so the code given there stays and the local waiters remain empty.
void ChunkDownloader::on_session_end(const std::shared_ptr<channel::DownloadSession>& session) {
  const auto end = session->state();
  types::StateWaiter waiters;
  if (end.tag == channel::DownloadSessionState::Tag::Finished) {
    auto content = session->take_chunk_content();
    std::unique_lock guard(lock_);
    if (auto* d = std::get_if<Downloading>(&state_); d && d->session == session) {
      waiters = std::move(d->waiters);
      if (content) {
        state_ = Finished{std::make_shared<ChunkContent>(std::move(*content))};
      } else {
        // A session that finished without content to take must not look like a success, so it ends
        // as Canceled with ErrorState.
        state_ = Canceled{HalvoErrorCode::ErrorState};
      }
    }
  } else {
    // A canceled session passes on its own code; an end with another tag becomes Failed.
    const HalvoErrorCode code =
        end.tag == channel::DownloadSessionState::Tag::Canceled ? end.code : HalvoErrorCode(HalvoErrorCode::Failed);
    std::unique_lock guard(lock_);
    if (auto* d = std::get_if<Downloading>(&state_); d && d->session == session) {
      waiters = std::move(d->waiters);
      state_ = Canceled{code};
    }
  }
  TOLM_INFO(kDownloaderTarget, "ChunkDownloader{{chunk:{}}} {} ended {}", chunk_.to_string(), session->to_string(),
            end.debug_string());
  // Runs after the guards above have gone out of scope and the new state is stored, so a woken
  // wait_finish can take the lock and read the final result.
  waiters.wake();
}

// The first ending wins: a downloader already finished or canceled keeps its state and code.
void ChunkDownloader::cancel(HalvoErrorCode code) {
  types::StateWaiter waiters;
  std::shared_ptr<channel::DownloadSession> session;
  {
    std::unique_lock guard(lock_);
    if (auto* i = std::get_if<Init>(&state_)) {
      waiters = std::move(i->waiters);
    } else if (auto* d = std::get_if<Downloading>(&state_)) {
      waiters = std::move(d->waiters);
      session = std::move(d->session);
    } else {
      return;
    }
    // Stored before the session is canceled, so the on_session_end that follows no longer finds
    // Downloading and cannot replace this code.
    state_ = Canceled{code};
  }
  if (session) session->cancel_by_error(tolm_base::HalvoError(code, "download canceled"));
  waiters.wake();
}

uint32_t ChunkDownloader::calc_speed(uint64_t now) {
  auto s = session();
  return s ? s->calc_speed(now) : 0;
}

uint32_t ChunkDownloader::cur_speed() const {
  auto s = session();
  return s ? s->cur_speed() : 0;
}

// Zero once the download has ended too, since the session goes away with the Downloading state.
uint32_t ChunkDownloader::history_speed() const {
  auto s = session();
  return s ? s->history_speed() : 0;
}

}  // namespace tolm_yro::ndn::chunk
