#pragma once
// ChunkDownloader: the one download of one chunk, shared by every task that
// wants it. It keeps the contexts of all of them, takes a source from them
// when a task drains it, opens the channel to that source and runs one
// download session there. When the session ends it is Finished, with a
// reader of the content, or Canceled with the session's code, and wakes who
// waits. A downloader can be born Finished over a local reader, so a task
// treats local and remote chunks alike.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tolm_yro/ndn/chunk/chunk_store.h"
#include "tolm_yro/ndn/download/download_context.h"
#include "tolm_yro/ndn/download/download_task.h"
#include "tolm_yro/ndn/ndn_host.h"
#include "tolm_yro/types/state_waiter.h"

namespace tolm_yro::ndn::channel {
class DownloadSession;
}

namespace tolm_yro::ndn::chunk {

inline constexpr std::string_view kDownloaderTarget = "tolm_yro::ndn::chunk::downloader";

class ChunkDownloader : public std::enable_shared_from_this<ChunkDownloader> {
 public:
  static std::shared_ptr<ChunkDownloader> create(WeakNdnHost host, const ChunkId& chunk);
  static std::shared_ptr<ChunkDownloader> finished(WeakNdnHost host, const ChunkId& chunk,
                                                   std::shared_ptr<ChunkStore> reader);

  const ChunkId& chunk() const { return chunk_; }
  void add_context(std::shared_ptr<download::DownloadContext> context);
  // Init and Downloading: Downloading(0, 0); Canceled: Error(code).
  download::DownloadTaskState state() const;
  // Set once Finished.
  std::shared_ptr<ChunkStore> reader() const;
  // The state once the download has ended (Finished or Error).
  boost::asio::awaitable<download::DownloadTaskState> wait_finish();
  // In Init: takes one source and starts a session on its channel (0);
  // Downloading: the session's current speed; else 0.
  uint32_t on_drain();
  uint32_t calc_speed(uint64_t now);
  uint32_t cur_speed() const;
  uint32_t history_speed() const;

  // Ends a download that has not ended, Canceled with `code`, and its
  // session with it (the part's teardown: a downloader without a source
  // would otherwise hold its waiters for ever).
  void cancel(tolm_base::HalvoErrorCode code);
  size_t context_count() const { return contexts_.len(); }
  // The running session, if any (tests).
  std::shared_ptr<channel::DownloadSession> session_for_test() const;

 private:
  struct Init {
    types::StateWaiter waiters;
  };
  struct Downloading {
    std::shared_ptr<channel::DownloadSession> session;
    types::StateWaiter waiters;
  };
  struct Canceled {
    tolm_base::HalvoErrorCode code;
  };
  struct Finished {
    std::shared_ptr<ChunkStore> reader;
  };
  using State = std::variant<Init, Downloading, Canceled, Finished>;

  ChunkDownloader(WeakNdnHost host, const ChunkId& chunk, State state);
  std::shared_ptr<channel::DownloadSession> session() const;
  void watch_session(std::shared_ptr<channel::DownloadSession> session);
  void on_session_end(const std::shared_ptr<channel::DownloadSession>& session);

  const WeakNdnHost host_;
  const ChunkId chunk_;
  download::MultiDownloadContext contexts_;
  mutable std::shared_mutex lock_;
  State state_;
};

}  // namespace tolm_yro::ndn::chunk
