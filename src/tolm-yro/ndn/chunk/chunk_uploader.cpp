/*
 * Feeds the upload sessions of one chunk. A session is first listed under the lock, then the
 * content is read through the view and handed to it to start. A periodic call drops the sessions
 * that are not uploading and tells the owner whether the uploader is still needed. The view is
 * held weakly, because the view itself owns its uploader.
 */
#include "tolm_yro/ndn/chunk/chunk_uploader.h"

#include <mutex>

#include "tolm_base/log/log.h"
#include "tolm_yro/ndn/channel/upload_session.h"
#include "tolm_yro/ndn/chunk/chunk_view.h"

namespace tolm_yro::ndn::chunk {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

ChunkUploader::ChunkUploader(const std::shared_ptr<ChunkView>& view) : view_(view), chunk_(view->chunk()) {}

std::string ChunkUploader::to_string() const { return "ChunkUploader:{chunk:" + chunk_.to_string() + "}"; }

Task<void> ChunkUploader::add_session(std::shared_ptr<channel::UploadSession> session, tolm_base::DeviceId remote) {
  TOLM_LIMITED_INFO(session->log_limits().session, session->now(), kUploaderTarget, "{} try add new session {}",
                    to_string(), session->to_string());
  {
    // The search and the insertion share one lock, so two calls with the same session id, chunk
    // and remote cannot both get in. The lock ends with this block and is not held across the
    // co_await below.
    std::unique_lock guard(lock_);
    for (const auto& e : sessions_) {
      if (e.session->session_id() == session->session_id() && e.session->chunk() == session->chunk() &&
          e.remote == remote) {
        TOLM_LIMITED_INFO(session->log_limits().session, session->now(), kUploaderTarget,
                          "session {} exists in {}, ignore it", session->to_string(), to_string());
        co_return HalvoError(HalvoErrorCode::AlreadyExists, "session exists");
      }
    }
    sessions_.push_back(Entry{session, std::move(remote)});
  }
  auto view = view_.lock();
  std::unique_ptr<ChunkStore> reader = view ? view->reader() : nullptr;
  if (!reader) {
    // A missing or unreadable chunk is reported to the session itself; the call still returns ok.
    // Only a duplicate is an error to the caller.
    session->cancel_by_error(HalvoError(HalvoErrorCode::NotFound, "chunk not found"));
    co_return tolm_base::halvo_ok();
  }
  auto content = co_await reader->get(chunk_);
  if (!content.ok()) {
    session->cancel_by_error(content.error());
    co_return tolm_base::halvo_ok();
  }
  session->start(*content);
  co_return tolm_base::halvo_ok();
}

// Returns false once no session is left, which ChunkView takes as leave to drop this uploader.
bool ChunkUploader::on_time_escape(uint64_t) {
  std::unique_lock guard(lock_);
  std::vector<Entry> kept;
  kept.reserve(sessions_.size());
  for (auto& e : sessions_) {
    if (e.session->state().tag == channel::UploadSessionState::Tag::Uploading) kept.push_back(std::move(e));
  }
  sessions_ = std::move(kept);
  return !sessions_.empty();
}

size_t ChunkUploader::session_count() const {
  std::shared_lock guard(lock_);
  return sessions_.size();
}

}  // namespace tolm_yro::ndn::chunk
