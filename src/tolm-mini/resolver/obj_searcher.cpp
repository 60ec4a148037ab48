/*
 * Looks up an object by id in up to three places: the NOC store, the meta chain and a remote
 * searcher that can be set later. CompositeObjectSearcher tries them in that order and returns the
 * first success. Its flags choose the places; the store and chain searchers ignore the flags they
 * are given. An object that cannot be found is a NotFound error, not an empty result.
 */
#include "tolm_mini/resolver/obj_searcher.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_mini/resolver/object_check.h"

namespace tolm_mini::resolver {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
namespace asio = boost::asio;

asio::awaitable<HalvoResult<NONObjectInfo>> NocObjectSearcher::search(std::optional<ObjectId> owner,
                                                                     const ObjectId& id) {
  co_return co_await search_object(owner, id, 0);
}

asio::awaitable<HalvoResult<NONObjectInfo>> NocObjectSearcher::search_object(std::optional<ObjectId>,
                                                                            const ObjectId& id, uint32_t) {
  yro_store::noc::NocGetObjectRequest get;
  get.protocol = tolm_lib::NONInputProtocol::Native;
  get.source = local_device_id_;
  get.object_id = id;
  HALVO_CO_TRY(auto record, co_await noc_->get_object(get));
  // A row without raw bytes counts as not found, because the result is built from them.
  if (!record || !record->object_raw) co_return HalvoError(HalvoErrorCode::NotFound, std::string());
  co_return NONObjectInfo(id, std::move(*record->object_raw), std::move(record->object));
}

asio::awaitable<HalvoResult<NONObjectInfo>> MetaObjectSearcher::search(std::optional<ObjectId>, const ObjectId& id) {
  co_return co_await load_from_meta(id);
}

asio::awaitable<HalvoResult<NONObjectInfo>> MetaObjectSearcher::search_object(std::optional<ObjectId>,
                                                                             const ObjectId& id, uint32_t) {
  co_return co_await load_from_meta(id);
}

asio::awaitable<HalvoResult<NONObjectInfo>> MetaObjectSearcher::load_from_meta(const ObjectId& id) {
  auto got = co_await meta_->get_object(id);
  if (!got.ok()) {
    std::string text = fmt::format("load object from meta chain failed! obj={} err={}", id, got.error().to_string());
    TOLM_ERROR(kSearcherTarget, "{}", text);
    // The chain's error code is kept and only the text is widened, so callers can still react to
    // the cause.
    co_return HalvoError(got.error().code(), std::move(text));
  }
  if (!*got) {
    TOLM_WARN(kSearcherTarget, "load object from meta chain but not found! obj={}", id);
    co_return HalvoError(HalvoErrorCode::NotFound, std::string());
  }
  MetaObject found = std::move(**got);
  // Runs before the result is built: an object from the chain that fails the check for its kind
  // ends in an error and is not handed on.
  HALVO_CO_CHECK(co_await check_object_by_kind(*verifier_, id, found.object));
  co_return NONObjectInfo(id, std::move(found.object_raw), std::move(found.object));
}

bool RemoteSearcherSlot::set(std::shared_ptr<ObjectSearcher> searcher) {
  std::lock_guard lock(mu_);
  // Once a searcher is in place, further calls return false and leave it there.
  if (searcher_) return false;
  searcher_ = std::move(searcher);
  return true;
}

std::shared_ptr<ObjectSearcher> RemoteSearcherSlot::get() const {
  std::lock_guard lock(mu_);
  // Hands out a copy of the pointer, which keeps the searcher alive during a search that runs
  // after the lock is released.
  return searcher_;
}

asio::awaitable<HalvoResult<NONObjectInfo>> CompositeObjectSearcher::search(std::optional<ObjectId> owner,
                                                                           const ObjectId& id) {
  co_return co_await search_object(owner, id, kSearchNoc | kSearchMeta | kSearchRemote);
}

asio::awaitable<HalvoResult<NONObjectInfo>> CompositeObjectSearcher::search_object(std::optional<ObjectId> owner,
                                                                                  const ObjectId& id,
                                                                                  uint32_t flags) {
  // Each source's failure only sends the search on to the next one.
  if (flags & kSearchNoc) {
    auto r = co_await noc_->search(owner, id);
    if (r.ok()) co_return r;
  }
  if (flags & kSearchMeta) {
    auto r = co_await meta_->search(owner, id);
    if (r.ok()) co_return r;
  }
  if (flags & kSearchRemote) {
    // Both the slot and the searcher in it may be absent; the remote step is then skipped.
    if (auto remote = remote_ ? remote_->get() : nullptr) {
      auto r = co_await remote->search(owner, id);
      if (r.ok()) co_return r;
    }
  }
  std::string text = fmt::format("search object but not found: type={}, id={}, flags={}",
                                 tolm_base::objects::object_id::debug_name(id.obj_type_code()), id, flags);
  TOLM_WARN(kSearcherTarget, "{}", text);
  // The errors of the single places are dropped, so a store or chain fault also ends as NotFound
  // here.
  co_return HalvoError(HalvoErrorCode::NotFound, std::move(text));
}

}  // namespace tolm_mini::resolver
