#pragma once
// ChunkManager: the registry of chunk views of one stack (one view per chunk
// the stack downloads, uploads or was asked about), with the stack's three
// stores (named-data cache, tracker, chunk store behind EmptyChunkWrapper),
// the source of download session ids and the recycling of views nobody holds.
// DefaultNdnEventHandler answers a new Interest by serving the chunk from its
// view.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_util/cache/ndc_store.h"
#include "tolm_util/cache/tracker_cache.h"
#include "tolm_yro/types/log_limiter.h"
#include "tolm_yro/ndn/channel/ndn_event_handler.h"
#include "tolm_yro/ndn/chunk/chunk_store.h"
#include "tolm_yro/ndn/chunk/chunk_view.h"
#include "tolm_yro/ndn/download/download_context.h"
#include "tolm_yro/ndn/ndn_host.h"
#include "tolm_yro/types/temp_seq.h"

namespace tolm_yro::ndn::chunk {

inline constexpr std::string_view kManagerTarget = "tolm_yro::ndn::chunk::manager";

// A store in which the chunk of length 0 always exists, as empty content,
// without asking the store it wraps.
class EmptyChunkWrapper final : public ChunkStore {
 public:
  explicit EmptyChunkWrapper(std::unique_ptr<ChunkStore> inner);
  std::unique_ptr<ChunkStore> clone_as_reader() const override;
  boost::asio::awaitable<bool> exists(ChunkId chunk) override;
  Task<ChunkContent> get(ChunkId chunk) override;

 private:
  std::unique_ptr<ChunkStore> inner_;
};

struct ChunkManagerSettings {
  // Views the default handler keeps for the Interests of one remote, for
  // chunks no task or earlier Interest had a view of; past it a new such
  // Interest is dropped unanswered (the requester resends it within its
  // Interest time-out, once recycling has made room).
  uint32_t max_interest_views_per_remote = 64;
  // Views one recycle looks at, going on from where the last one stopped:
  // a tick costs a bounded slice of the map, not the whole of it, and a map
  // of n views is gone through once every n / recycle_slice ticks.
  uint32_t recycle_slice = 4096;
};

class ChunkManager : public std::enable_shared_from_this<ChunkManager> {
 public:
  ChunkManager(WeakNdnHost host, const tolm_base::DeviceId& local,
               std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> ndc,
               std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker,
               std::unique_ptr<ChunkStore> store, ChunkManagerSettings settings = {});

  tolm_util::cache::ndc_store::NdcStore& ndc() const { return *ndc_; }
  tolm_util::cache::tracker_cache::TrackerCache& tracker() const { return *tracker_; }
  // The store as wrapped.
  ChunkStore& store() const { return *store_; }
  // Never 0.
  channel::TempSeq gen_session_id() { return session_ids_->generate(); }
  // ChunkManager:{local:<id>}
  const std::string& to_string() const { return text_; }
  // The lines views write as remotes' Interests make, load and drop them.
  types::LogLimiter& views_log() const { return views_log_; }

  // The view of the chunk, made if there is none; a new view is checked
  // against the store, and whoever finds it meanwhile waits for that.
  boost::asio::awaitable<std::shared_ptr<ChunkView>> create_view(ChunkId chunk);
  std::shared_ptr<ChunkView> find_view(const ChunkId& chunk) const;
  // OutOfLimit for a chunk longer than ndn.max_chunk_len, before anything
  // is made.
  Task<std::shared_ptr<ChunkDownloader>> start_download(ChunkId chunk,
                                                       std::shared_ptr<download::DownloadContext> context);
  // Gives the next recycle_slice views (all, in a smaller map) the time,
  // then drops those of them nobody else holds, checked again under the
  // map's write lock.
  void recycle(uint64_t now);
  size_t view_count() const;
  // Ends every download under way (the part's teardown).
  void cancel_downloads(tolm_base::HalvoErrorCode code);

  // Records the chunk in the named-data cache (Unknown, no references).
  Task<void> track_chunk(ChunkId chunk);
  // Records every chunk of the file, the file as its referencing object.
  // InvalidFormat without a body, NotSupport without an inline chunk list.
  Task<void> track_file(tolm_base::File file);

  // The handler's view of a chunk for an Interest of `remote`: an existing
  // view, or a new one only when the store has the chunk and the remote is
  // under its bound; none otherwise (`dropped` tells the bound apart).
  boost::asio::awaitable<std::shared_ptr<ChunkView>> view_for_interest(ChunkId chunk, tolm_base::DeviceId remote,
                                                                       bool& dropped);

  // Runs between the two phases of recycle (tests).
  std::function<void()> between_recycle_phases_for_test;

  void set_session_id_for_test(uint32_t next) {
    session_ids_.emplace(types::TempSeqGenerator::starting_at_for_test(next));
  }

 private:
  std::shared_ptr<ChunkView> insert_view(const ChunkId& chunk, bool& inserted);

  const WeakNdnHost host_;
  const std::string text_;
  mutable types::LogLimiter views_log_;
  const ChunkManagerSettings settings_;
  std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> ndc_;
  std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker_;
  std::unique_ptr<ChunkStore> store_;
  std::optional<types::TempSeqGenerator> session_ids_;  // always set
  mutable std::shared_mutex lock_;
  std::map<ChunkId, std::shared_ptr<ChunkView>> views_;
  // One recycle at a time, and where the next one starts: after this chunk.
  std::mutex recycle_lock_;
  std::optional<ChunkId> recycle_after_;
  // Chunks whose views were made for a remote's Interests, while in the map.
  std::map<tolm_base::DeviceId, std::set<ChunkId>> interest_views_;
};

// Serves a new Interest on the channel it came on, from the chunk's view.
// An Interest that names another device as its sender is answered
// NotConnected and served nowhere; an unknown chunk is answered NotFound and
// leaves no view.
class DefaultNdnEventHandler final : public channel::NdnEventHandler {
 public:
  explicit DefaultNdnEventHandler(WeakNdnHost host) : host_(std::move(host)) {}

  void on_newly_interest(const channel::Interest& interest, const std::shared_ptr<channel::Channel>& channel) override;
  // Interrupted "no session downloading".
  tolm_base::HalvoResult<std::shared_ptr<channel::DownloadSession>> on_unknown_piece_data(
      const channel::PieceData& piece, const std::shared_ptr<channel::Channel>& channel) override;

  // The body of on_newly_interest, awaitable (tests, fuzzing).
  static boost::asio::awaitable<void> handle_interest(WeakNdnHost host, channel::Interest interest,
                                                      std::shared_ptr<channel::Channel> channel);

 private:
  WeakNdnHost host_;
};

}  // namespace tolm_yro::ndn::chunk
