/*
 * Keeps one shared ChunkView per chunk id and serves the Interests of other devices from these
 * views. The first caller for a chunk inserts the view and asks the store; later callers wait on
 * the view until that answer is in, and downloads and uploads start from it. recycle walks the map
 * in slices and removes views that nothing else holds. lock_ guards the view map and the
 * per-remote sets and is released before every co_await. The default event handler spawns a
 * coroutine per Interest, which refuses, drops or answers it, or puts an upload session on the
 * channel.
 */
#include "tolm_yro/ndn/chunk/chunk_manager.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tolm_base/log/log.h"
#include "tolm_yro/ndn/channel/channel.h"
#include "tolm_yro/ndn/channel/download_session.h"
#include "tolm_yro/ndn/channel/upload_session.h"
#include "tolm_yro/ndn/download/task_root.h"
#include "tolm_yro/ndn/utils/chunk_list_layout.h"

namespace tolm_yro::ndn::chunk {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
namespace nd = tolm_util::cache::ndc_store;

EmptyChunkWrapper::EmptyChunkWrapper(std::unique_ptr<ChunkStore> inner) : inner_(std::move(inner)) {}

std::unique_ptr<ChunkStore> EmptyChunkWrapper::clone_as_reader() const {
  // The clone is wrapped again, so a reader taken from it also answers for the empty chunk.
  return std::make_unique<EmptyChunkWrapper>(inner_->clone_as_reader());
}

boost::asio::awaitable<bool> EmptyChunkWrapper::exists(ChunkId chunk) {
  // A chunk of length zero has nothing to store, so it exists without the inner store being asked;
  // get follows the same rule and returns empty content.
  if (chunk.len() == 0) co_return true;
  co_return co_await inner_->exists(chunk);
}

Task<ChunkContent> EmptyChunkWrapper::get(ChunkId chunk) {
  if (chunk.len() == 0) co_return ChunkContent();
  co_return co_await inner_->get(chunk);
}

ChunkManager::ChunkManager(WeakNdnHost host, const tolm_base::DeviceId& local, std::unique_ptr<nd::NdcStore> ndc,
                           std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker,
                           std::unique_ptr<ChunkStore> store, ChunkManagerSettings settings)
    : host_(std::move(host)), text_("ChunkManager:{local:" + local.to_string() + "}"), settings_(settings),
      ndc_(std::move(ndc)), tracker_(std::move(tracker)),
      store_(std::make_unique<EmptyChunkWrapper>(std::move(store))),
      session_ids_(std::chrono::system_clock::now()) {}

// Returns a strong reference, or null if there is no view. While the caller holds it, the use
// count stays above what recycle accepts, and the view remains in the map.
std::shared_ptr<ChunkView> ChunkManager::find_view(const ChunkId& chunk) const {
  std::shared_lock guard(lock_);
  auto it = views_.find(chunk);
  return it == views_.end() ? nullptr : it->second;
}

size_t ChunkManager::view_count() const {
  std::shared_lock guard(lock_);
  return views_.size();
}

// Looks first under the shared lock, then creates the view with no lock held. Exactly one caller
// per map entry sees inserted set, and that caller owes the view its store check.
std::shared_ptr<ChunkView> ChunkManager::insert_view(const ChunkId& chunk, bool& inserted) {
  inserted = false;
  if (auto found = find_view(chunk)) return found;
  auto host = host_.lock();
  TOLM_LIMITED_INFO(views_log_, host ? host->now() : tolm_base::halvo_time_now(), kManagerTarget,
                    "{} will create chunk view of {}", text_, chunk.to_string());
  auto view = ChunkView::create(host_, chunk, ChunkState::Unknown);
  std::unique_lock guard(lock_);
  // Another caller may have inserted the chunk since the lookup. emplace then leaves the existing
  // entry alone, the view made here is discarded, and both callers share the first one.
  auto [it, fresh] = views_.emplace(chunk, view);
  inserted = fresh;
  return it->second;
}

boost::asio::awaitable<std::shared_ptr<ChunkView>> ChunkManager::create_view(ChunkId chunk) {
  bool inserted = false;
  auto view = insert_view(chunk, inserted);
  if (inserted) {
    // Callers that did not insert are suspended in wait_known until on_store_checked is called, so
    // this branch must always reach it.
    const bool exists = co_await store_->exists(chunk);
    view->on_store_checked(exists);
  } else {
    co_await view->wait_known();
  }
  co_return view;
}

Task<std::shared_ptr<ChunkDownloader>> ChunkManager::start_download(ChunkId chunk,
                                                                    std::shared_ptr<download::DownloadContext> context) {
  TOLM_INFO(kManagerTarget, "{} try start download", text_);
  // Checked before a view is made, so an oversized chunk id leaves nothing in the map. Without a
  // living host there is no limit to compare with and the check is skipped.
  if (auto host = host_.lock(); host && chunk.len() > host->ndn_config().max_chunk_len) {
    co_return HalvoError(HalvoErrorCode::OutOfLimit, "ChunkManager::start_download/chunk error: " +
                                                         chunk.to_string() + " of " + std::to_string(chunk.len()) +
                                                         " bytes past ndn.max_chunk_len " +
                                                         std::to_string(host->ndn_config().max_chunk_len));
  }
  auto view = co_await create_view(chunk);
  co_return view->start_download(std::move(context));
}

// Has three outcomes: a view, null with dropped false when the store lacks the chunk, and null
// with dropped true when the remote is at its bound. dropped is written through a reference, so
// the caller's variable must live until the coroutine has finished.
boost::asio::awaitable<std::shared_ptr<ChunkView>> ChunkManager::view_for_interest(ChunkId chunk,
                                                                                  tolm_base::DeviceId remote,
                                                                                  bool& dropped) {
  dropped = false;
  // A chunk that already has a view costs the remote nothing, even at its bound, since no new view
  // is made for it.
  if (auto found = find_view(chunk)) {
    co_await found->wait_known();
    co_return found;
  }
  {
    std::shared_lock guard(lock_);
    auto it = interest_views_.find(remote);
    // With a bound of 2, the third new chunk is dropped while the first two still have their
    // views.
    if (it != interest_views_.end() && it->second.size() >= settings_.max_interest_views_per_remote) {
      dropped = true;
      co_return nullptr;
    }
  }
  // The store first: a chunk this device does not have leaves no view.
  if (!co_await store_->exists(chunk)) co_return nullptr;
  auto view = co_await create_view(chunk);
  std::unique_lock guard(lock_);
  auto it = views_.find(chunk);
  // Counted only if the map still holds this very view, because recycle takes the entry out of the
  // sets together with the view.
  if (it != views_.end() && it->second == view) interest_views_[remote].insert(chunk);
  co_return view;
}

// Works in two phases: pick candidates under the shared lock, then check them again and erase
// under the exclusive one. Time ticks run between the two without lock_, so they do not block
// lookups.
void ChunkManager::recycle(uint64_t now) {
  // Lets one recycle run at a time. This also protects recycle_after_, which is written below
  // while lock_ is only held shared.
  std::lock_guard turn(recycle_lock_);
  std::vector<std::shared_ptr<ChunkView>> views;
  {
    std::shared_lock guard(lock_);
    // At least one view per call even if the slice is set to 0, and never more than the map holds.
    // So no view is taken twice in a round, and an empty map gives 0 and skips the loop.
    const size_t n = std::min<size_t>(views_.size(), std::max<uint32_t>(settings_.recycle_slice, 1));
    views.reserve(n);
    // upper_bound needs no entry for the remembered id, so the walk goes on at the right place
    // even if that view has since been erased.
    auto it = recycle_after_ ? views_.upper_bound(*recycle_after_) : views_.begin();
    while (views.size() < n) {
      if (it == views_.end()) it = views_.begin();
      views.push_back(it->second);
      ++it;
    }
    if (!views.empty()) recycle_after_ = views.back()->chunk();
  }
  std::vector<std::shared_ptr<ChunkView>> candidates;
  for (auto& v : views) {
    v->on_time_escape(now);
    // Two references are the map's and the one in this vector. Moving the pointer on to the
    // candidates leaves the count at two.
    if (v.use_count() == 2) candidates.push_back(std::move(v));
  }
  views.clear();
  if (candidates.empty()) return;
  if (between_recycle_phases_for_test) between_recycle_phases_for_test();
  // Declared outside the locked block so that it still holds the erased views when the lock is
  // released; their destructors run without lock_.
  std::vector<std::shared_ptr<ChunkView>> recycled;
  {
    std::unique_lock guard(lock_);
    for (auto& c : candidates) {
      auto it = views_.find(c->chunk());
      if (it == views_.end()) continue;
      // New references from the map need lock_, so under the exclusive lock a count of two, the
      // map's and the candidate's, means nobody else has the view.
      if (it->second == c && c.use_count() == 2) {
        views_.erase(it);
        recycled.push_back(std::move(c));
      }
      // Otherwise the view was taken meanwhile, or another stands under its
      // id: the map keeps what it holds.
    }
    for (const auto& r : recycled) {
      for (auto it = interest_views_.begin(); it != interest_views_.end();) {
        // Frees the slot in the set of every remote that had asked for the chunk, so those remotes
        // can have new views again. Sets left empty are removed, which keeps the map from growing
        // with each device ever seen.
        it->second.erase(r->chunk());
        it = it->second.empty() ? interest_views_.erase(it) : std::next(it);
      }
    }
  }
  for (const auto& r : recycled) {
    TOLM_LIMITED_INFO(views_log_, now, kManagerTarget, "{} recycle {}", text_, r->to_string());
  }
}

void ChunkManager::cancel_downloads(HalvoErrorCode code) {
  std::vector<std::shared_ptr<ChunkView>> views;
  {
    std::shared_lock guard(lock_);
    // Copies the pointers so that cancel runs with lock_ released and may itself lead back into
    // the manager. The copies also keep the views out of recycle's reach meanwhile.
    for (const auto& [id, v] : views_) views.push_back(v);
  }
  for (const auto& v : views) {
    if (auto d = v->downloader()) d->cancel(code);
  }
}

Task<void> ChunkManager::track_chunk(ChunkId chunk) {
  nd::NdcInsertChunkRequest req{chunk, ChunkState::Unknown, 0, std::nullopt, std::nullopt};
  auto r = co_await ndc_->insert_chunk(req);
  if (!r.ok()) {
    TOLM_ERROR(kManagerTarget, "record file chunk to ndc error! chunk={}, {}", chunk.to_string(),
               r.error().to_string());
  }
  co_return r;
}

Task<void> ChunkManager::track_file(tolm_base::File file) {
  // The layout and the file id are both worked out before the first insert, so a file without a
  // usable chunk list records nothing.
  HALVO_CO_TRY(auto layout, utils::ChunkListLayout::from_file(file));
  HALVO_CO_TRY(auto file_id, file.calculate_id());
  for (const auto& chunk : layout->chunks) {
    nd::NdcInsertChunkRequest req{chunk, ChunkState::Unknown, 0, std::nullopt,
                                  std::vector<nd::ChunkRefObject>{
                                      {file_id, tolm_util::cache::named_data_cache::ChunkObjectRelation::FileBody}}};
    // Inserts go one by one and the first failure ends the loop; chunks recorded before it stay
    // recorded.
    auto r = co_await ndc_->insert_chunk(req);
    if (!r.ok()) {
      TOLM_ERROR(kManagerTarget, "record file chunk to ndc error! file={}, chunk={}, {}", file_id.to_string(),
                 chunk.to_string(), r.error().to_string());
      co_return r;
    }
    TOLM_INFO(kManagerTarget, "insert chunk of file to ndc, chunk:{}, file:{}", chunk.to_string(),
              file_id.to_string());
  }
  co_return tolm_base::halvo_ok();
}

void DefaultNdnEventHandler::on_newly_interest(const channel::Interest& interest,
                                               const std::shared_ptr<channel::Channel>& channel) {
  auto host = host_.lock();
  if (!host) return;
  // handle_interest takes its arguments by value, so the spawned coroutine owns copies of the
  // Interest and the channel pointer and does not depend on this call's references. If the host is
  // already gone, the Interest is passed over without an answer.
  boost::asio::co_spawn(host->executor(), handle_interest(host_, interest, channel), boost::asio::detached);
}

HalvoResult<std::shared_ptr<channel::DownloadSession>> DefaultNdnEventHandler::on_unknown_piece_data(
    const channel::PieceData&, const std::shared_ptr<channel::Channel>&) {
  return HalvoError(HalvoErrorCode::Interrupted, "no session downloading");
}

namespace {

// The plain refusal: session, chunk and code, with the redirect fields left empty.
void answer(channel::Channel& channel, const channel::Interest& interest, HalvoErrorCode code) {
  channel.send_resp_interest(
      channel::RespInterest{interest.session_id, interest.chunk, code, std::nullopt, std::nullopt, std::nullopt});
}

}  // namespace

boost::asio::awaitable<void> DefaultNdnEventHandler::handle_interest(WeakNdnHost weak, channel::Interest interest,
                                                                     std::shared_ptr<channel::Channel> channel) {
  auto host = weak.lock();
  if (!host || host->is_closed()) co_return;
  // This reference stays valid across the suspensions below because host is a strong pointer held
  // until the coroutine ends.
  ChunkManager& manager = host->chunk_manager();
  // Served only on the channel it came on: an Interest that names another
  // sender would have this device push a chunk to a third one.
  if (interest.from && *interest.from != channel->remote()) {
    TOLM_LIMITED_ERROR(channel->log_limits().interest, host->now(), kManagerTarget,
                       "{} refuse {} from {}: it names {} as its sender", manager.to_string(), interest.to_string(),
                       channel->remote().to_string(), interest.from->to_string());
    // Unlike the other refusals this one names the local device and returns the referer and the
    // sender the Interest claimed.
    channel->send_resp_interest(channel::RespInterest{interest.session_id, interest.chunk,
                                                      HalvoErrorCode::NotConnected, host->local_device_id(),
                                                      interest.referer, interest.from});
    co_return;
  }
  if (interest.chunk.len() > host->ndn_config().max_chunk_len) {
    answer(*channel, interest, HalvoErrorCode::OutOfLimit);
    co_return;
  }
  TOLM_LIMITED_INFO(channel->log_limits().interest, host->now(), kManagerTarget,
                    "{} try start upload type: {} to: {}", manager.to_string(), interest.prefer_type.debug_string(),
                    channel->remote().to_string());
  bool dropped = false;
  auto view = co_await manager.view_for_interest(interest.chunk, channel->remote(), dropped);
  if (!view) {
    // At the bound the remote gets no answer, only a debug line here; NotFound would be wrong,
    // since the store was never asked.
    if (dropped) {
      TOLM_DEBUG(kManagerTarget, "{} drop {}: the views of {} are at their bound", manager.to_string(),
                 interest.to_string(), channel->remote().to_string());
    } else {
      answer(*channel, interest, HalvoErrorCode::NotFound);
    }
    co_return;
  }
  auto session = co_await view->start_upload(interest.session_id, interest.prefer_type, channel);
  if (!session.ok()) {
    TOLM_LIMITED_ERROR(channel->log_limits().interest, host->now(), kManagerTarget, "{} failed start upload for {}",
                       manager.to_string(), session.error().to_string());
    // A second Interest of a session that is being set up: the first one's
    // session answers it; an error here would cancel the requester's.
    if (session.error().code() != HalvoErrorCode::AlreadyExists) answer(*channel, interest, session.error().code());
    co_return;
  }
  (void)host->task_root().upload()->add(std::nullopt, download::upload_task_of(*session));
  (void)channel->upload(*session);
  if (host->is_closed()) {
    // The part ended meanwhile and may have closed its channels before this
    // one had the session: a session and its channel hold each other, and
    // no tick ends them any more.
    channel->close();
    co_return;
  }
  (void)(*session)->on_interest(interest);
}

}  // namespace tolm_yro::ndn::chunk
