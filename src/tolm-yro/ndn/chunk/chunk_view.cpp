/*
 * Tracks what is known about one chunk on this device and hands out its downloader, uploader and
 * readers accordingly. A view may start as Unknown; the store check turns that into Ready or
 * NotFound, a download makes it Pending, and the end of the download or a later store read settles
 * it again. State, cache, downloader and uploader sit behind one lock, which is released before a
 * coroutine here waits. ViewStoreReader leads reads back into the view, so the first successful
 * load fills the cache.
 */
#include "tolm_yro/ndn/chunk/chunk_view.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_base/log/log.h"
#include "tolm_yro/ndn/channel/channel.h"
#include "tolm_yro/ndn/channel/upload_session.h"
#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro/types/state_waiter_async.h"

namespace tolm_yro::ndn::chunk {

using download::DownloadTaskState;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

// The view must be owned by a shared_ptr, since start_download, start_upload and reader call
// shared_from_this. The log text is built once here, so later messages do not need the host to be
// alive.
std::shared_ptr<ChunkView> ChunkView::create(WeakNdnHost host, const ChunkId& chunk, ChunkState initial) {
  std::string local = "None";
  if (auto h = host.lock()) local = h->local_device_id().to_string();
  std::string text = "ChunkView:{local:" + local + ", chunk:" + chunk.to_string() + "}";
  return std::shared_ptr<ChunkView>(new ChunkView(std::move(host), chunk, initial, std::move(text)));
}

ChunkView::ChunkView(WeakNdnHost host, const ChunkId& chunk, ChunkState initial, std::string text)
    : host_(std::move(host)), chunk_(chunk), text_(std::move(text)) {
  state_.chunk_state = initial;
}

ChunkState ChunkView::state() const {
  std::shared_lock guard(lock_);
  return state_.chunk_state;
}

bool ChunkView::has_cache() const {
  std::shared_lock guard(lock_);
  return state_.cache.has_value();
}

std::shared_ptr<ChunkDownloader> ChunkView::downloader() const {
  std::shared_lock guard(lock_);
  return state_.downloader;
}

std::shared_ptr<ChunkUploader> ChunkView::uploader() const {
  std::shared_lock guard(lock_);
  return state_.uploader;
}

void ChunkView::on_store_checked(bool exists) {
  types::StateWaiter waiters;
  {
    std::unique_lock guard(lock_);
    // Only the first answer counts; a result that comes after the state is settled must not
    // overwrite it.
    if (state_.chunk_state != ChunkState::Unknown) return;
    state_.chunk_state = exists ? ChunkState::Ready : ChunkState::NotFound;
    waiters = state_.known.transfer();
  }
  // The waiters were moved out under the lock and are woken after its release, so a woken one can
  // take lock_ without blocking on this call.
  waiters.wake();
}

boost::asio::awaitable<void> ChunkView::wait_known() {
  std::optional<types::StateWaiterReceiver> receiver;
  {
    std::unique_lock guard(lock_);
    // The check and the registration share one lock. Otherwise on_store_checked could run between
    // them and the new waiter would miss its wake-up.
    if (state_.chunk_state == ChunkState::Unknown) receiver = state_.known.new_waiter();
  }
  if (receiver) co_await types::async_wait(std::move(*receiver));
}

// Joins the current downloader, creates one, or wraps a chunk that is already here in a finished
// one. While the state is Unknown it fails, so callers should let wait_known end first.
HalvoResult<std::shared_ptr<ChunkDownloader>> ChunkView::start_download(
    std::shared_ptr<download::DownloadContext> context) {
  std::shared_ptr<ChunkDownloader> downloader;
  bool fresh = false;
  {
    std::unique_lock guard(lock_);
    switch (state_.chunk_state) {
      case ChunkState::NotFound:
      case ChunkState::Pending:
        // A Pending view always holds its downloader; one without (which
        // nothing leaves) starts afresh rather than failing.
        if (state_.downloader && !(state_.chunk_state == ChunkState::NotFound &&
                                   state_.downloader->state().tag == DownloadTaskState::Tag::Error)) {
          // Later callers share this downloader, and their context is added to it below. A
          // NotFound view reuses it too, unless it ended in Error, in which case a new one is
          // made.
          downloader = state_.downloader;
        } else {
          TOLM_INFO(kViewTarget, "{} will create downloader", text_);
          downloader = ChunkDownloader::create(host_, chunk_);
          state_.downloader = downloader;
          state_.chunk_state = ChunkState::Pending;
          fresh = true;
        }
        break;
      case ChunkState::Ready: {
        std::shared_ptr<ChunkStore> reader;
        // A cached chunk is served from memory; without a cache the reader goes through load when
        // it is first asked. This downloader is not kept in state_, so the view stays Ready and
        // each such call makes its own.
        if (state_.cache) {
          reader = std::make_shared<ChunkContent>(*state_.cache);
        } else {
          reader = std::make_shared<ViewStoreReader>(shared_from_this());
        }
        downloader = ChunkDownloader::finished(host_, chunk_, std::move(reader));
        break;
      }
      default:
        return HalvoError(HalvoErrorCode::ErrorState, text_ + " start_download: the store check has not ended");
    }
  }
  downloader->add_context(std::move(context));
  // Only the call that created the downloader starts a waiter, so joining callers do not add a
  // second one.
  if (fresh) {
    if (auto host = host_.lock()) {
      boost::asio::co_spawn(host->executor(), wait_downloader(shared_from_this(), downloader),
                            boost::asio::detached);
    }
  }
  return downloader;
}

// Serves only a Ready chunk and tells apart, by error code, one that is absent, one still
// downloading and one not yet checked. The uploader is made on first use and shared by later
// sessions.
Task<std::shared_ptr<channel::UploadSession>> ChunkView::start_upload(channel::TempSeq session_id,
                                                                      channel::PieceSessionType piece_type,
                                                                      std::shared_ptr<channel::Channel> channel) {
  std::shared_ptr<ChunkUploader> uploader;
  {
    std::unique_lock guard(lock_);
    switch (state_.chunk_state) {
      case ChunkState::NotFound: co_return HalvoError(HalvoErrorCode::NotFound, "chunk not found");
      case ChunkState::Pending: co_return HalvoError(HalvoErrorCode::Pending, "chunk pending.");
      case ChunkState::Ready:
        if (!state_.uploader) {
          TOLM_LIMITED_INFO(channel->log_limits().session, channel->now(), kViewTarget, "{} will create uploader",
                            text_);
          state_.uploader = std::make_shared<ChunkUploader>(shared_from_this());
        }
        uploader = state_.uploader;
        break;
      default:
        co_return HalvoError(HalvoErrorCode::ErrorState, text_ + " start_upload: the store check has not ended");
    }
  }
  // Must be read before the next line moves the channel away.
  const tolm_base::DeviceId remote = channel->remote();
  auto session = channel::UploadSession::create(std::move(channel), session_id, piece_type, chunk_);
  // Fails only for a duplicate session. If the content cannot be read, add_session cancels the
  // session and returns ok, so the caller gets a session that has already been canceled.
  HALVO_CO_CHECK(co_await uploader->add_session(session, remote));
  co_return session;
}

// Null unless the chunk is Ready, which ChunkUploader turns into a "chunk not found" error on its
// session.
std::unique_ptr<ChunkStore> ChunkView::reader() {
  std::shared_lock guard(lock_);
  if (state_.chunk_state != ChunkState::Ready) return nullptr;
  if (state_.cache) return std::make_unique<ChunkContent>(*state_.cache);
  return std::make_unique<ViewStoreReader>(shared_from_this());
}

// Reads the whole chunk from the store and keeps it as the cache. The lock is taken only after the
// read, so several loads may run at once.
Task<ChunkContent> ChunkView::load() {
  auto host = host_.lock();
  if (!host) co_return HalvoError(HalvoErrorCode::ErrorState, text_ + " load: the stack is gone");
  auto got = co_await host->chunk_manager().store().get(chunk_);
  if (got.ok()) {
    std::unique_lock guard(lock_);
    state_.chunk_state = ChunkState::Ready;
    // Of several loads at once, the first to get here sets the cache and the others leave it in
    // place.
    if (!state_.cache) {
      TOLM_LIMITED_INFO(host->chunk_manager().views_log(), host->now(), kViewTarget, "{} store chunk cache", text_);
      state_.cache = *got;
    }
    co_return std::move(got);
  }
  TOLM_LIMITED_ERROR(host->chunk_manager().views_log(), host->now(), kViewTarget,
                     "{} read existing chunk failed for {}", text_, got.error().to_string());
  {
    std::unique_lock guard(lock_);
    // With a cache the chunk can still be served, so a failed read takes the view out of service
    // only when there is none.
    if (!state_.cache) {
      TOLM_LIMITED_INFO(host->chunk_manager().views_log(), host->now(), kViewTarget, "{} reset state to NotFound",
                        text_);
      state_.chunk_state = ChunkState::NotFound;
    }
  }
  co_return std::move(got);
}

// Both pointers are taken by value, which keeps the view and the downloader alive while the
// coroutine is suspended.
boost::asio::awaitable<void> ChunkView::wait_downloader(std::shared_ptr<ChunkView> self,
                                                        std::shared_ptr<ChunkDownloader> downloader) {
  TOLM_INFO(kViewTarget, "{} begin wait downloader finish", self->text_);
  const DownloadTaskState end = co_await downloader->wait_finish();
  std::optional<ChunkContent> content;
  if (end.tag == DownloadTaskState::Tag::Finished) {
    if (auto reader = downloader->reader()) {
      auto got = co_await reader->get(self->chunk_);
      if (got.ok()) content = std::move(*got);
    }
  }
  std::unique_lock guard(self->lock_);
  // While this coroutine waited, the view may have dropped this downloader or moved on to another.
  // The content is good for the chunk either way, but only the downloader that is still current
  // may be cleared or set the state to NotFound.
  const bool current = self->state_.downloader == downloader;
  if (content) {
    self->state_.chunk_state = ChunkState::Ready;
    if (!self->state_.cache) self->state_.cache = std::move(*content);
    if (current) self->state_.downloader.reset();
  } else if (current) {
    // A canceled download leaves nothing to wait for: the next task starts
    // a new one instead of finding this view Pending for ever.
    TOLM_INFO(kViewTarget, "{} downloader ended {}, reset state to NotFound", self->text_, end.debug_string());
    self->state_.chunk_state = ChunkState::NotFound;
    self->state_.downloader.reset();
  }
}

// A host that is gone counts as the chunk not being there.
boost::asio::awaitable<bool> ChunkView::store_exists(ChunkId chunk) {
  auto host = host_.lock();
  if (!host) co_return false;
  co_return co_await host->chunk_manager().store().exists(chunk);
}

void ChunkView::on_time_escape(uint64_t now) {
  std::shared_ptr<ChunkUploader> uploader;
  {
    std::unique_lock guard(lock_);
    // Downloaders and uploaders are created only in the other states, so there is nothing to clear
    // yet.
    if (state_.chunk_state == ChunkState::Unknown) return;
    if (state_.downloader && state_.downloader->state().ended()) {
      TOLM_INFO(kViewTarget, "{} remove downloader for finished/canceled", text_);
      state_.downloader.reset();
    }
    uploader = state_.uploader;
  }
  // The uploader takes its own lock here, after lock_ has been released.
  if (!uploader || uploader->on_time_escape(now)) return;
  auto host = host_.lock();  // taken before the lock, let go after it
  std::unique_lock guard(lock_);
  // lock_ was free in between, so the pointer is compared again to avoid dropping a newer
  // uploader.
  if (state_.uploader == uploader) {
    if (host) {
      TOLM_LIMITED_INFO(host->chunk_manager().views_log(), now, kViewTarget, "{} remove uploader for finished/canceled",
                        text_);
    }
    state_.uploader.reset();
  }
}

ViewStoreReader::ViewStoreReader(std::shared_ptr<ChunkView> view) : view_(std::move(view)) {}

// The clone shares the view, and with it the cache that a load fills.
std::unique_ptr<ChunkStore> ViewStoreReader::clone_as_reader() const { return std::make_unique<ViewStoreReader>(view_); }

boost::asio::awaitable<bool> ViewStoreReader::exists(ChunkId chunk) { co_return co_await view_->store_exists(chunk); }

Task<ChunkContent> ViewStoreReader::get(ChunkId chunk) {
  // load takes no id and returns the view's own chunk, so a request for another chunk has to be
  // refused here.
  if (chunk != view_->chunk()) {
    co_return HalvoError(HalvoErrorCode::InvalidParam, "ViewStoreReader::get/chunk error: " + chunk.to_string() +
                                                           " is not the view's " + view_->chunk().to_string());
  }
  co_return co_await view_->load();
}

}  // namespace tolm_yro::ndn::chunk
