#pragma once
// ChunkView: the stack's one record of one chunk: whether the local store
// holds it, the download under way, the cached content once known, and the
// uploader serving it. The chunk manager makes at most one per chunk and
// hands it to every task, handler and uploader that wants the chunk.
//
// States: Unknown only while the manager checks the store (others who find
// the view then wait for the answer); NotFound; Pending while a downloader
// of the view runs; Ready once the chunk can be read (from the cache, else
// from the store). A downloader that ends canceled leaves the view NotFound
// and is cleared, so the next task starts a new download.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/objects/chunk_id.h"
#include "tolm_yro/ndn/channel/packages.h"
#include "tolm_yro/ndn/chunk/chunk_content.h"
#include "tolm_yro/ndn/chunk/chunk_downloader.h"
#include "tolm_yro/ndn/chunk/chunk_uploader.h"
#include "tolm_yro/ndn/ndn_host.h"
#include "tolm_yro/types/state_waiter.h"

namespace tolm_yro::ndn::channel {
class Channel;
class UploadSession;
}

namespace tolm_yro::ndn::chunk {

using tolm_base::ChunkState;

inline constexpr std::string_view kViewTarget = "tolm_yro::ndn::chunk::view";

class ChunkView : public std::enable_shared_from_this<ChunkView> {
 public:
  static std::shared_ptr<ChunkView> create(WeakNdnHost host, const ChunkId& chunk, ChunkState initial);

  const ChunkId& chunk() const { return chunk_; }
  ChunkState state() const;
  // ChunkView:{local:<id>, chunk:<id>}
  const std::string& to_string() const { return text_; }

  // The manager's store check: an Unknown view becomes Ready or NotFound and
  // its waiters wake. Nothing for a view that left Unknown.
  void on_store_checked(bool exists);
  // Until the view has left Unknown.
  boost::asio::awaitable<void> wait_known();

  // NotFound (or Pending without a downloader): a new downloader, the view
  // Pending; Pending: the held one; Ready: one born finished over the cache
  // or the store. The context is added to it. ErrorState for an Unknown view.
  tolm_base::HalvoResult<std::shared_ptr<ChunkDownloader>> start_download(
      std::shared_ptr<download::DownloadContext> context);
  // NotFound "chunk not found", Pending "chunk pending.", ErrorState for
  // Unknown; Ready: an upload session added to the view's uploader.
  Task<std::shared_ptr<channel::UploadSession>> start_upload(channel::TempSeq session_id,
                                                             channel::PieceSessionType piece_type,
                                                             std::shared_ptr<channel::Channel> channel);
  // Ready only: the cache, else a reader whose get is load().
  std::unique_ptr<ChunkStore> reader();
  // The content from the manager's store; Ready and cached on success,
  // NotFound on failure unless a cache is held.
  Task<ChunkContent> load();
  // Whether the manager's store has the chunk.
  boost::asio::awaitable<bool> store_exists(ChunkId chunk);
  // Spawned with each new downloader: Ready with the content once it
  // finished, NotFound once it was canceled; the downloader is cleared.
  // The watcher holds the view until then.
  static boost::asio::awaitable<void> wait_downloader(std::shared_ptr<ChunkView> self,
                                                      std::shared_ptr<ChunkDownloader> downloader);
  // The per-second upkeep: drops an ended downloader and an uploader without
  // sessions.
  void on_time_escape(uint64_t now);

  bool has_cache() const;
  std::shared_ptr<ChunkDownloader> downloader() const;
  std::shared_ptr<ChunkUploader> uploader() const;

 private:
  struct State {
    std::shared_ptr<ChunkUploader> uploader;
    std::shared_ptr<ChunkDownloader> downloader;
    std::optional<ChunkContent> cache;
    ChunkState chunk_state = ChunkState::Unknown;
    types::StateWaiter known;  // waiters for the end of Unknown
  };

  ChunkView(WeakNdnHost host, const ChunkId& chunk, ChunkState initial, std::string text);

  const WeakNdnHost host_;
  const ChunkId chunk_;
  const std::string text_;
  mutable std::shared_mutex lock_;
  State state_;
};

// The reader a Ready view without a cache hands out: its get is the view's
// load, its exists the store's.
class ViewStoreReader final : public ChunkStore {
 public:
  explicit ViewStoreReader(std::shared_ptr<ChunkView> view);
  std::unique_ptr<ChunkStore> clone_as_reader() const override;
  boost::asio::awaitable<bool> exists(ChunkId chunk) override;
  Task<ChunkContent> get(ChunkId chunk) override;

 private:
  std::shared_ptr<ChunkView> view_;
};

}  // namespace tolm_yro::ndn::chunk
