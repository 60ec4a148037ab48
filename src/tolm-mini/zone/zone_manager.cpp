/*
 * Finds the zone a device belongs to and uses it to tell whether a request comes from this device,
 * its own zone or another. get_zone() tries the container, then the cache of failed searches, and
 * then starts one search per device that concurrent callers share. A search verifies the device,
 * follows owners up to an object with an OOD list, and hands the result to the container, telling
 * listeners of changes. What is learnt of the local device's zone is kept for the manager's life
 * and read without a lock on the request path.
 */
#include "tolm_mini/zone/zone_manager.h"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "resolver/one_shot.h"
#include "tolm_base/log/log.h"
#include "tolm_mini/resolver/object_check.h"

namespace tolm_mini::zone {

using tolm_base::DeviceCategory;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::ObjectTypeCode;
using tolm_lib::RequestSourceInfo;
namespace asio = boost::asio;
namespace noc = yro_store::noc;

namespace {

std::string_view mode_name(OODWorkMode m) { return m == OODWorkMode::ActiveStandby ? "ActiveStandby" : "Standalone"; }

std::string_view type_name(const ObjectId& id) { return tolm_base::objects::object_id::debug_name(id.obj_type_code()); }

std::string list_text(const std::vector<DeviceId>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].to_string();
  }
  return out + "]";
}

// Logs before building the error, because the text is moved into it.
HalvoError logged(HalvoErrorCode code, std::string text) {
  TOLM_ERROR(kZoneManagerTarget, "{}", text);
  return HalvoError(code, std::move(text));
}

}  // namespace

std::string_view to_string(ZoneRole role) {
  switch (role) {
    case ZoneRole::ActiveOOD:
      return "ActiveOOD";
    case ZoneRole::StandbyOOD:
      return "StandbyOOD";
    case ZoneRole::ReservedOOD:
      return "ReservedOOD";
    case ZoneRole::Device:
      break;
  }
  return "Device";
}

// The order of the list matters. With a list of A and B, A is active in either mode, B is standby
// under ActiveStandby and reserved under Standalone, and a device not listed, or any device when
// the list is empty, is a plain Device.
ZoneRole zone_role_of(const DeviceId& device, const std::vector<DeviceId>& ood_list, OODWorkMode work_mode) {
  if (!ood_list.empty() && ood_list.front() == device) return ZoneRole::ActiveOOD;
  if (std::find(ood_list.begin(), ood_list.end(), device) != ood_list.end()) {
    return work_mode == OODWorkMode::Standalone ? ZoneRole::ReservedOOD : ZoneRole::StandbyOOD;
  }
  return ZoneRole::Device;
}

// One running search for a device's zone and the callers waiting for it.
struct ZoneManager::Pending {
  // Guards the result and the waiters. get_zone() takes it while holding pending_mu_, so
  // pending_mu_ must never be taken with this one held.
  std::mutex mu;
  // Still empty when a waiter wakes means that the search ended without an outcome.
  std::optional<HalvoResult<Zone>> result;
  std::vector<std::shared_ptr<resolver::OneShot>> waiters;
};

// Builds a manager that is told its zone's owner instead of searching for it. It has no store,
// device manager, meta access or verifier, so the zone facts are published at once and the zone is
// put in the container, where membership checks will find it. The owner object itself is left
// unset.
ZoneManager::ZoneManager(DeviceId local_device, ObjectId zone)
    : container_(std::make_shared<ZoneContainer>(nullptr, local_device, nullptr)),
      failed_cache_(std::make_shared<ZoneFailedCache>(nullptr)),
      device_id_(local_device),
      told_owner_(zone) {
  auto info = std::make_shared<CurrentZoneInfo>();
  info->device_id = local_device;
  auto zone_id = tolm_core::zone::zone_id_of(zone);
  if (zone_id.ok()) info->zone_id = zone_id->object_id();
  info->zone_ood = local_device;
  info->zone_role = ZoneRole::ActiveOOD;
  info->owner_id = zone;
  store_current(std::move(info));
  (void)container_->merge_zone(zone, OODWorkMode::Standalone, {local_device}, local_device);
}

// The raw pointer lets readers skip both the lock and the reference count, which works only
// because current_kept_ holds on to every info ever published. The pointer is taken before info is
// moved into that list.
void ZoneManager::store_current(std::shared_ptr<const CurrentZoneInfo> info) const {
  std::lock_guard lock(current_mu_);
  current_zone_.store(info.get(), std::memory_order_release);
  current_kept_.push_back(std::move(info));
}

// Has an effect only on a manager that was told its owner. It goes straight to the container, so
// listeners are not called.
void ZoneManager::add_zone_device(DeviceId device) {
  if (told_owner_) (void)container_->merge_zone(*told_owner_, OODWorkMode::Standalone, {device_id_}, device);
}

std::shared_ptr<ZoneManager> ZoneManager::create(std::shared_ptr<noc::NocStore> noc,
                                                 std::shared_ptr<resolver::ExternalDeviceCache> device_manager,
                                                 std::shared_ptr<resolver::MetaAccess> meta,
                                                 std::shared_ptr<resolver::ObjectVerifier> verifier,
                                                 DeviceId device_id, ZoneClock clock) {
  return std::make_shared<ZoneManager>(std::move(noc), std::move(device_manager), std::move(meta),
                                       std::move(verifier), device_id, std::move(clock));
}

ZoneManager::ZoneManager(std::shared_ptr<noc::NocStore> noc,
                         std::shared_ptr<resolver::ExternalDeviceCache> device_manager,
                         std::shared_ptr<resolver::MetaAccess> meta,
                         std::shared_ptr<resolver::ObjectVerifier> verifier, DeviceId device_id, ZoneClock clock)
    : noc_(noc),
      device_manager_(std::move(device_manager)),
      container_(std::make_shared<ZoneContainer>(noc, device_id, clock)),
      meta_(std::move(meta)),
      verifier_(std::move(verifier)),
      failed_cache_(std::make_shared<ZoneFailedCache>(clock)),
      device_id_(device_id) {}

// Listeners cannot be taken off again, so whatever one captures must last as long as the manager
// may call it.
void ZoneManager::on_zone_changed(std::function<void(const Zone&)> listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(std::move(listener));
}

// The list is copied under the lock and called without it, so a listener may add another without a
// deadlock.
void ZoneManager::emit_changed(const Zone& zone) const {
  std::vector<std::function<void(const Zone&)>> listeners;
  {
    std::lock_guard lock(listeners_mu_);
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(zone);
}

asio::awaitable<HalvoResult<RequestSourceInfo>> ZoneManager::resolve_source_info(DeviceId source,
                                                                                std::optional<ObjectId> dec) const {
  // Once known, the current zone is read without a further coroutine: this
  // runs for every request the stack takes.
  const CurrentZoneInfo* info = current_zone_.load(std::memory_order_acquire);
  // Only the first requests get here; a failure to find the own zone fails the request and is
  // tried again on the next one.
  if (!info) {
    HALVO_CO_TRY(auto found, co_await current_zone_info());
    info = found.get();  // kept by the manager for its life
  }
  RequestSourceInfo out;
  ObjectId zone_owner = info->owner_id;
  // The three classes are tested from narrowest to widest: this device, its zone, any other zone.
  // The dec is passed through unchanged in each.
  if (source == device_id_) {
    out = RequestSourceInfo::new_local_dec(dec);
  } else {
    // The own zone is in the container once it has been found: a known
    // device is told apart without a copy of the zone.
    std::optional<bool> in_zone = container_->is_zone_device_of(device_id_, source);
    // Empty means that the own zone is not in the container, which is different from a source
    // known to be outside it.
    if (!in_zone) {
      HALVO_CO_TRY(Zone own, co_await get_zone(device_id_, std::nullopt));
      in_zone = own.is_zone_device(source);
    }
    if (*in_zone) {
      out = RequestSourceInfo::new_zone_dec(dec);
    } else {
      out = RequestSourceInfo::new_other_zone_dec(dec);
      // A zone already held answers from memory. The device manager is asked only when the source
      // is in none, and no search for its zone is started here.
      if (auto owner = container_->owner_of_device(source)) {
        zone_owner = *owner;
      } else {
        std::optional<tolm_base::Device> device;
        if (device_manager_) device = co_await device_manager_->get_device(source);
        if (!device) {
          TOLM_WARN(kZoneManagerTarget, "get device from local but not found! now will treat as other zone! {}", source);
          // With no device object, or one without an owner, the source's own id serves as the zone
          // owner, so the request is still classed and not refused.
          zone_owner = source.object_id();
        } else if (device->desc.owner) {
          zone_owner = *device->desc.owner;
        } else {
          TOLM_WARN(kZoneManagerTarget, "source device has not owner, now will treat as orphan zone! {}", source);
          zone_owner = source.object_id();
        }
      }
    }
  }
  // Set last, because each branch above replaces the whole of out.
  out.zone.device = source;
  out.zone.zone = zone_owner;
  co_return out;
}

// The first info built is returned from then on, while a failure is not kept and the next call
// starts over. The lock is not held across the waits, so two early callers may both build one;
// both stay valid and later readers get the newer.
asio::awaitable<HalvoResult<std::shared_ptr<const CurrentZoneInfo>>> ZoneManager::current_zone_info() const {
  {
    std::lock_guard lock(current_mu_);
    if (!current_kept_.empty()) co_return current_kept_.back();
  }
  HALVO_CO_TRY(Zone zone, co_await get_zone(device_id_, std::nullopt));
  auto info = std::make_shared<CurrentZoneInfo>();
  info->device_id = device_id_;
  HALVO_CO_TRY(auto zone_id, zone.zone_id());
  info->zone_id = zone_id.object_id();
  HALVO_CO_TRY(info->zone_ood, zone.ood());
  HALVO_CO_TRY(info->ood_work_mode, zone.ood_work_mode());
  HALVO_CO_TRY(auto oods, zone.ood_list());
  info->zone_role = zone_role_of(device_id_, oods, info->ood_work_mode);
  info->owner_id = zone.owner();
  // The zone owner equals the local device's id only when the device stands as its own owner.
  if (info->owner_id == device_id_.object_id() && device_manager_) {
    // An ownerless OOD owns its zone: the owner is the local device itself,
    // which the device manager holds whether or not any store does.
    auto local = co_await device_manager_->get_device(device_id_);
    if (local) info->owner = std::make_shared<const AnyNamedObject>(AnyNamedObject{tolm_base::StandardObject{std::move(*local)}});
  }
  // Covers the ordinary owner, and also a local device that the device manager did not return.
  if (!info->owner) {
    HALVO_CO_TRY(info->owner, co_await get_object(info->owner_id));
  }
  TOLM_INFO(kZoneManagerTarget, "current zone rule: rule={}, ood_work_mode={}", to_string(info->zone_role),
            mode_name(info->ood_work_mode));
  std::shared_ptr<const CurrentZoneInfo> shared = std::move(info);
  store_current(shared);
  co_return shared;
}

// Reads an object from the local store, or from the chain when the store has none, and returns it
// only after its check has passed. Without meta access or a verifier nothing is read at all, so a
// caller never gets an object that was not checked.
asio::awaitable<HalvoResult<std::shared_ptr<const AnyNamedObject>>> ZoneManager::get_object(const ObjectId& id) const {
  if (!meta_ || !verifier_) co_return HalvoError(HalvoErrorCode::NotFound, fmt::format("object not found from meta: {}", id));
  bool flushed = false;
  for (;;) {
    std::vector<uint8_t> bytes;
    noc::NocGetObjectRequest get;
    get.protocol = tolm_lib::NONInputProtocol::Native;
    get.source = device_id_;
    get.object_id = id;
    // Starts as a successful miss, so having no store behaves like a store without the object. A
    // store error also falls through to the chain.
    HalvoResult<std::optional<noc::NocObjectData>> stored(std::nullopt);
    if (noc_) stored = co_await noc_->get_object(get);
    if (stored.ok() && *stored && (*stored)->object_raw) {
      TOLM_DEBUG(kZoneManagerTarget, "get object from noc: {}", id);
      bytes = std::move(*(*stored)->object_raw);
    } else {
      HALVO_CO_TRY(auto from_meta, co_await meta_->get_object(id));
      if (!from_meta) co_return logged(HalvoErrorCode::NotFound, fmt::format("object not found from meta: {}", id));
      TOLM_DEBUG(kZoneManagerTarget, "get object from meta: {}", id);
      bytes = std::move(from_meta->object_raw);
    }
    auto decoded = AnyNamedObject::raw_decode(bytes);
    // Bytes that do not decode end the call at once; the second attempt below is only for objects
    // that decode and then fail their check.
    if (!decoded.ok()) {
      TOLM_ERROR(kZoneManagerTarget, "decode raw data from meta chain failed! obj={} err={}", id,
                 decoded.error().to_string());
      co_return std::move(decoded).error();
    }
    auto object = std::make_shared<const AnyNamedObject>(std::move(decoded->first));
    auto checked = co_await resolver::check_object_by_kind(*verifier_, id, object);
    if (checked.ok()) co_return object;
    // A copy that fails its check may be stale: one fresh read from the
    // chain, then the check's verdict stands.
    if (!flushed) {
      // Set before the attempt, so the loop runs twice at most.
      flushed = true;
      auto f = co_await meta_->flush_object(id);
      // Another pass is made only when the flush reports true. That pass asks the store first
      // again, then the chain.
      if (f.ok() && *f) continue;
    }
    co_return std::move(checked).error();
  }
}

// Returns the zone of a device, searching only when neither the container nor the failed cache has
// it. The caller may pass the device object to spare its lookup. Concurrent calls for one device
// wait on the first and share its result, errors included.
asio::awaitable<HalvoResult<Zone>> ZoneManager::get_zone(const DeviceId& device_id, std::optional<tolm_base::Device> device) const {
  if (auto zone = container_->get_zone_by_device(device_id)) co_return std::move(*zone);
  if (auto orphan = failed_cache_->get(device_id)) {
    TOLM_WARN(kZoneManagerTarget, "get orphan zone: device={}", device_id);
    co_return std::move(*orphan);
  }
  // Made before the lock is taken, because this may suspend and a mutex must not be held across
  // that.
  auto me = co_await resolver::OneShot::make();
  std::shared_ptr<Pending> pending;
  bool runner = false;
  {
    // Joining happens under the same lock that the finishing search needs to remove its entry. A
    // waiter is therefore either on the list before the entry goes, and gets woken, or finds no
    // entry and starts a search.
    std::lock_guard lock(pending_mu_);
    auto& slot = pending_[device_id];
    if (!slot) {
      slot = std::make_shared<Pending>();
      runner = true;
    } else {
      std::lock_guard plock(slot->mu);
      slot->waiters.push_back(me);
    }
    pending = slot;
  }
  if (!runner) {
    // The wake-up carries no value; the outcome is read from the shared record, which stays alive
    // through this caller's own pointer.
    co_await me->wait();
    {
      std::lock_guard plock(pending->mu);
      if (pending->result) co_return *pending->result;
    }
    // The search we waited for was dropped before it finished.
    co_return co_await search_zone(device_id, std::move(device));
  }
  // However this search ends (a result, or the task dropped), the device
  // leaves the table before the waiters are woken.
  struct Publish {
    // A bare pointer, so the manager must outlive every search that is running.
    const ZoneManager* self;
    DeviceId id;
    std::shared_ptr<Pending> pending;
    void operator()(std::optional<HalvoResult<Zone>> result) {
      {
        std::lock_guard lock(self->pending_mu_);
        // The entry is erased only if it still belongs to this search, never one made by another.
        if (auto it = self->pending_.find(id); it != self->pending_.end() && it->second == pending) {
          self->pending_.erase(it);
        }
      }
      std::vector<std::shared_ptr<resolver::OneShot>> waiters;
      {
        std::lock_guard plock(pending->mu);
        pending->result = std::move(result);
        // The waiters are taken out under the lock and woken after it, so a woken caller does not
        // run into a held mutex. The result has to be stored before the first of them is woken.
        waiters.swap(pending->waiters);
      }
      for (auto& w : waiters) w->set();
    }
  };
  // Its destructor also runs when the coroutine is destroyed while suspended or left by an
  // exception. Waiters then get an empty result and search for themselves, where otherwise they
  // would wait for ever.
  struct Guard {
    Publish publish;
    bool done = false;
    ~Guard() {
      if (!done) publish(std::nullopt);
    }
  } guard{Publish{this, device_id, pending}};
  auto result = co_await search_zone(device_id, std::move(device));
  // Cleared for the destructor first, so that it does not publish an empty result after the real
  // one.
  guard.done = true;
  guard.publish(result);
  co_return result;
}

asio::awaitable<HalvoResult<Zone>> ZoneManager::search_zone(const DeviceId& device_id,
                                                           std::optional<tolm_base::Device> device) const {
  auto found = co_await search_zone_ood(device_id, std::move(device));
  if (found.ok()) {
    ZoneUpdate update =
        co_await container_->update_zone(found->owner, found->work_mode, std::move(found->ood_list), device_id);
    // Listeners hear of a new or altered zone, not of a search that confirmed what was held. They
    // run before this search returns, and so before its waiters are woken.
    if (update.changed) emit_changed(update.zone);
    co_return std::move(update.zone);
  }
  std::string text = fmt::format("search zone ood failed! device={}, {}", device_id, found.error().to_string());
  TOLM_ERROR(kZoneManagerTarget, "{}", text);
  // The code is NotFound whatever went wrong; the first cause survives only in the text.
  HalvoError e2(HalvoErrorCode::NotFound, std::move(text));
  if (device_id == device_id_) {
    // The own device never gets an orphan zone, not even from the cache: a
    // failed search of it is the caller's error, every time.
    TOLM_ERROR(kZoneManagerTarget, "current stack's device not support orphan zone! device={}, {}", device_id,
               e2.to_string());
    co_return e2;
  }
  // Later calls for this device find the zone in the failed cache and do not search again until it
  // expires there.
  co_return failed_cache_->on_zone_failed(device_id);
}

// Finds the owner, work mode and OOD list that define the device's zone, without touching the
// container.
asio::awaitable<HalvoResult<ZoneManager::OwnerFound>> ZoneManager::search_zone_ood(const DeviceId& device_id,
                                                                                   std::optional<tolm_base::Device> device) const {
  TOLM_DEBUG(kZoneManagerTarget, "will search zone for device: {}", device_id);
  if (!device_manager_) co_return HalvoError(HalvoErrorCode::NotFound, "no device manager");
  if (!device) {
    HALVO_CO_TRY(tolm_base::Device found, co_await device_manager_->search_device(device_id));
    device = std::move(found);
  }
  // The check takes its device by move, and the object is still needed below, so it gets a clone.
  std::optional<tolm_base::Device> to_verify(device->clone());
  // The owner field decides the zone, so the signature is checked before that field is used, also
  // for a device object passed in by the caller.
  auto verified = co_await device_manager_->verify_own_sign(device_id, std::move(to_verify));
  if (!verified.ok()) {
    TOLM_ERROR(kZoneManagerTarget, "verify device owner failed! device={}", device_id);
    co_return std::move(verified).error();
  }
  if (!device->desc.owner) {
    const DeviceCategory category = tolm_base::objects::object_impl::category(device->desc);
    if (category == DeviceCategory::OOD) {
      TOLM_INFO(kZoneManagerTarget, "ood device without owner: device={}", device_id);
      // An OOD without an owner forms a zone by itself: its own id as owner and itself as the only
      // OOD.
      co_return OwnerFound{device_id.object_id(), OODWorkMode::Standalone, {device_id}};
    }
    const std::string outcome = category == DeviceCategory::Unknown
                                    ? std::string("Err(unknown device category)")
                                    : fmt::format("Ok({})", tolm_base::objects::device::debug_name(category));
    // Any other device without an owner has nothing to lead to a zone, so the search fails here.
    co_return logged(HalvoErrorCode::NotFound,
                     fmt::format("device category not specified or invalid: device={} category={}", device_id, outcome));
  }
  co_return co_await walk_owners(device_id, *device->desc.owner);
}

// Climbs from owner to owner until it meets a People or SimpleGroup object, whose OOD list settles
// the zone. If a device is owned by X and X by a person P, the walk reads X and then P, and P
// becomes the zone owner. Each object on the way is fetched through get_object() and so has passed
// its check.
asio::awaitable<HalvoResult<ZoneManager::OwnerFound>> ZoneManager::walk_owners(const DeviceId& device_id,
                                                                               ObjectId owner) const {
  // Owners are named by whoever made the objects: a cycle or an endless
  // chain must end the walk, not the process.
  std::set<ObjectId> visited;
  bool flushed = false;
  for (;;) {
    TOLM_INFO(kZoneManagerTarget, "will search owner: type={}, {}", type_name(owner), owner);
    // Tested before the object is read: kMaxOwnerDepth objects may be visited, and the next one
    // ends the walk. An object that names itself as owner is caught on the second round.
    if (visited.contains(owner) || visited.size() >= kMaxOwnerDepth) {
      co_return logged(HalvoErrorCode::NotFound,
                       fmt::format("owner chain loops or goes past {} objects: device={}, owner={}", kMaxOwnerDepth,
                                   device_id, owner));
    }
    visited.insert(owner);
    HALVO_CO_TRY(auto object, co_await get_object(owner));
    const ObjectTypeCode code = object->obj_type_code();
    if (code == ObjectTypeCode::People || code == ObjectTypeCode::SimpleGroup) {
      auto list = object->ood_list();
      if (!list.ok()) {
        TOLM_WARN(kZoneManagerTarget, "get ood_list from owner object failed! owner={} {}", owner,
                  list.error().to_string());
        co_return std::move(list).error();
      }
      if (list->empty()) {
        std::string text = fmt::format("get ood list from people/simple_group ood_list empty: owner={}, owner_type={}",
                                       owner, type_name(owner));
        TOLM_ERROR(kZoneManagerTarget, "{}", text);
        // An empty list may come from a stale copy, so one refresh is allowed, and one only for
        // the whole walk.
        if (!flushed) {
          flushed = true;
          // meta_ needs no test here, because get_object() returns an object only when it is set.
          auto f = co_await meta_->flush_object(owner);
          if (f.ok() && *f) {
            // Without this the repeated round would find the owner already visited and report a
            // loop.
            visited.erase(owner);
            continue;
          }
        }
        co_return HalvoError(HalvoErrorCode::NotFound, std::move(text));
      }
      auto mode = object->ood_work_mode();
      // A work mode that cannot be read does not fail the search; it counts as Standalone.
      const OODWorkMode work_mode = mode.ok() ? *mode : OODWorkMode::Standalone;
      TOLM_DEBUG(kZoneManagerTarget, "get ood list from owner object ood_list: owner={}, work_mode={}, list={}", owner,
                 mode_name(work_mode), list_text(*list));
      co_return OwnerFound{owner, work_mode, std::move(*list)};
    }
    // An object of another type only passes the walk on to its owner. With no owner the chain ends
    // without an OOD list, which is reported as UnSupport and not as NotFound.
    auto next = object->owner();
    if (!next) {
      co_return logged(HalvoErrorCode::UnSupport,
                       fmt::format("unsupport owner object type: obj={} type={}", owner, type_name(owner)));
    }
    owner = *next;
  }
}

}  // namespace tolm_mini::zone
