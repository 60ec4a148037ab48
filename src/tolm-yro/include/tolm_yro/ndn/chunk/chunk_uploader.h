#pragma once
// ChunkUploader: the upload sessions that serve one chunk to remote devices.
// A view makes it on the first Interest it serves; each further Interest
// adds a session. A second session with the same id for the same chunk from
// the same remote is refused; each accepted one is started with the view's
// content, and the per-second upkeep forgets those no longer uploading, so
// the view can drop the uploader once none is left.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/objects/device.h"
#include "tolm_yro/ndn/chunk/chunk_store.h"

namespace tolm_yro::ndn::channel {
class UploadSession;
}

namespace tolm_yro::ndn::chunk {

inline constexpr std::string_view kUploaderTarget = "tolm_yro::ndn::chunk::upload";

class ChunkView;

class ChunkUploader {
 public:
  // The uploader holds its view weakly: the view holds it.
  explicit ChunkUploader(const std::shared_ptr<ChunkView>& view);

  // AlreadyExists "session exists" for a session it has; else the session
  // is listed and started with the view's content (a content that cannot be
  // read cancels the session with the read's error, which is the session's
  // own to answer).
  Task<void> add_session(std::shared_ptr<channel::UploadSession> session, tolm_base::DeviceId remote);
  // Keeps the sessions still uploading; whether any is left.
  bool on_time_escape(uint64_t now);
  size_t session_count() const;
  // ChunkUploader:{chunk:<id>}
  std::string to_string() const;

 private:
  struct Entry {
    std::shared_ptr<channel::UploadSession> session;
    tolm_base::DeviceId remote;
  };
  const std::weak_ptr<ChunkView> view_;
  const ChunkId chunk_;
  mutable std::shared_mutex lock_;
  std::vector<Entry> sessions_;
};

}  // namespace tolm_yro::ndn::chunk
