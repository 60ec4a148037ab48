/*
 * Keeps in memory which device belongs to which zone, and builds or changes zones as owners and
 * devices are found. One mutex guards the maps from device to zone id, owner to zone id and zone
 * id to zone, with a pointer to the local device's own zone. update_zone() merges under that lock
 * and writes a changed zone to the object store after releasing it. Devices whose search failed
 * are held apart, in a cache of stand-alone zones that expire when nobody asks for them.
 */
#include "tolm_mini/zone/zone_container.h"

#include <algorithm>

#include <fmt/core.h>

#include "tolm_base/base/time.h"
#include "tolm_base/log/log.h"

namespace tolm_mini::zone {

namespace asio = boost::asio;
namespace noc = yro_store::noc;
using tolm_base::AnyNamedObject;

namespace {

std::string optional_text(const std::optional<DeviceId>& d) {
  return d ? fmt::format("Some({})", *d) : std::string("None");
}

bool contains(const std::vector<DeviceId>& list, const DeviceId& d) {
  return std::find(list.begin(), list.end(), d) != list.end();
}

}  // namespace

ZoneClock default_zone_clock() {
  return [] { return tolm_base::halvo_time_now(); };
}

// An empty clock means the system time. The store may be null too, and then zones live in memory
// only.
ZoneContainer::ZoneContainer(std::shared_ptr<noc::NocStore> noc, DeviceId device_id, ZoneClock clock)
    : noc_(std::move(noc)), device_id_(device_id), clock_(clock ? std::move(clock) : default_zone_clock()) {}

// Goes from device to zone id to zone and returns a copy, so the caller can use it after the lock
// is gone.
std::optional<Zone> ZoneContainer::get_zone_by_device(const DeviceId& device) const {
  std::lock_guard lock(mu_);
  auto d = state_.devices.find(device);
  if (d == state_.devices.end()) return std::nullopt;
  auto z = state_.zones.find(d->second);
  if (z == state_.zones.end()) {
    TOLM_WARN(kContainerTarget, "get zone by device but not exists! device={}, zone={}", device, d->second);
    return std::nullopt;
  }
  return z->second;
}

// An empty result means the zone of member is not known here, while false means it is known and
// device is not in it. Callers must keep the two apart. No zone is copied.
std::optional<bool> ZoneContainer::is_zone_device_of(const DeviceId& member, const DeviceId& device) const {
  std::lock_guard lock(mu_);
  // The local device is asked about most directly through own_zone, which spares both map lookups.
  if (member == device_id_) {
    if (!state_.own_zone) return std::nullopt;
    return state_.own_zone->is_zone_device(device);
  }
  auto d = state_.devices.find(member);
  if (d == state_.devices.end()) return std::nullopt;
  auto z = state_.zones.find(d->second);
  if (z == state_.zones.end()) return std::nullopt;
  return z->second.is_zone_device(device);
}

// The same path as get_zone_by_device(), but only the owner id is copied out.
std::optional<ObjectId> ZoneContainer::owner_of_device(const DeviceId& device) const {
  std::lock_guard lock(mu_);
  auto d = state_.devices.find(device);
  if (d == state_.devices.end()) return std::nullopt;
  auto z = state_.zones.find(d->second);
  if (z == state_.zones.end()) {
    TOLM_WARN(kContainerTarget, "get zone by device but not exists! device={}, zone={}", device, d->second);
    return std::nullopt;
  }
  return z->second.owner();
}

// Call with mu_ held and after the zone has been put in state.zones: for the local device, a zone
// id not found there sets own_zone to null. The pointer leads to the map's own entry, so a changed
// zone written over the same key is seen through it.
void ZoneContainer::set_device_zone(State& state, const DeviceId& device, const ObjectId& zone_id) {
  if (device == device_id_) {
    auto z = state.zones.find(zone_id);
    state.own_zone = z == state.zones.end() ? nullptr : &z->second;
  }
  auto [it, inserted] = state.devices.try_emplace(device, zone_id);
  if (inserted) {
    TOLM_DEBUG(kContainerTarget, "new device->zone: {} -> {}", device, zone_id);
    return;
  }
  // Filing a device again under its present zone is normal and stays silent; only a real move is
  // warned about.
  if (it->second == zone_id) return;
  TOLM_WARN(kContainerTarget, "will replace device->zone: {}, zone {}->{}", device, it->second, zone_id);
  it->second = zone_id;
}

// The result is never below the stored time. With 100 stored and the clock at 90 it is 101; with
// 90 stored and the clock at 100 it is 100.
uint64_t ZoneContainer::next_update_time(uint64_t stored) const {
  const uint64_t now = clock_();
  if (stored <= now) return now;
  TOLM_WARN(kObjectTarget, "object body new time is older than current time! now={}, cur={}", now, stored);
  return stored + 1;
}

// Finds or makes the zone of an owner and files its devices. For an owner already held, ood_list
// is not read: only the work mode and the one device are merged. The changed flag tells the caller
// whether there is something to save and announce.
HalvoResult<ZoneUpdate> ZoneContainer::merge_zone(const ObjectId& owner, OODWorkMode work_mode,
                                                  std::vector<DeviceId> ood_list, std::optional<DeviceId> device) {
  std::lock_guard lock(mu_);
  if (auto o = state_.owners.find(owner); o != state_.owners.end()) {
    const ObjectId zone_id = o->second;
    // The work is done on a copy, so an error half way leaves the held zone as it was. The lookup
    // relies on owners and zones being filled together below.
    Zone copy = state_.zones.at(zone_id);
    bool changed = false;
    HALVO_TRY(OODWorkMode current, copy.ood_work_mode());
    if (current != work_mode) {
      HALVO_CHECK(copy.set_ood_work_mode(work_mode));
      changed = true;
    }
    if (device && !copy.is_zone_device(*device)) {
      TOLM_INFO(kContainerTarget, "will update zone device list: zone={}, device={}", zone_id, *device);
      HALVO_TRY(auto* list, copy.device_list_mut());
      list->push_back(*device);
      changed = true;
    }
    if (changed) {
      // Every change moves the body's time on, a work mode alone included:
      // the noc keeps a body only over an older one.
      auto& body = *copy.object_mut().body;
      body.update_time = next_update_time(body.update_time);
      state_.zones.insert_or_assign(zone_id, copy);
    }
    // Done even when the zone did not change, since a device may be on the zone's lists and not
    // yet filed in the device map.
    if (device) set_device_zone(state_, *device, zone_id);
    return ZoneUpdate{std::move(copy), zone_id, changed};
  }
  std::vector<DeviceId> known;
  // A device that is already an OOD is left out, so that it does not stand in both lists.
  if (device && !contains(ood_list, *device)) known.push_back(*device);
  // Kept for the loop below, as ood_list itself is moved into the new zone.
  const std::vector<DeviceId> oods = ood_list;
  HALVO_TRY(Zone zone, Zone::create(owner, work_mode, std::move(ood_list), known));
  zone.object_mut().body->update_time = clock_();
  HALVO_TRY(auto typed_id, zone.zone_id());
  const ObjectId zone_id = typed_id.object_id();
  TOLM_INFO(kContainerTarget, "will create new zone for owner={}, device={}, zone={}", owner, optional_text(device),
            zone_id);
  if (state_.zones.contains(zone_id)) {
    TOLM_ERROR(kContainerTarget, "create new zone but old already exists! zone_id={}", zone_id);
  }
  // The zone must be in the map before set_device_zone() runs, which looks it up to set own_zone.
  state_.zones.insert_or_assign(zone_id, zone);
  state_.owners.insert_or_assign(owner, zone_id);
  for (const auto& ood : oods) {
    // Anybody may list any device as an OOD of theirs; that must not make
    // this device a member of their zone.
    if (ood == device_id_ && device != device_id_) {
      // An unset device compares unequal to device_id_, so with no device named the local device
      // is left out here too.
      TOLM_WARN(kContainerTarget, "zone of another owner lists the current device, not filed: zone={}, device={}",
                zone_id, ood);
      continue;
    }
    set_device_zone(state_, ood, zone_id);
  }
  for (const auto& d : known) set_device_zone(state_, d, zone_id);
  return ZoneUpdate{std::move(zone), zone_id, true};
}

asio::awaitable<ZoneUpdate> ZoneContainer::update_zone(const ObjectId& owner, OODWorkMode work_mode,
                                                       std::vector<DeviceId> ood_list, std::optional<DeviceId> device) {
  auto merged = merge_zone(owner, work_mode, std::move(ood_list), device);
  // The caller hands a non-empty OOD list; a zone held here always has a
  // body. Neither fails, so a failure here is a broken invariant.
  if (!merged.ok()) {
    TOLM_ERROR(kContainerTarget, "update zone failed! owner={}, {}", owner, merged.error().to_string());
    // The process ends here, as no valid zone could be returned to the caller.
    std::abort();
  }
  // The lock was released when merge_zone() returned, so it is not held across this wait.
  if (merged->changed) co_await save_zone(merged->zone);
  co_return std::move(*merged);
}

// Failures are logged and go no further: the zone in memory stays in use even when the store did
// not take it.
asio::awaitable<void> ZoneContainer::save_zone(const Zone& zone) {
  if (!noc_) co_return;
  auto typed_id = zone.zone_id();
  auto raw = tolm_base::codec::raw::to_vec(zone.object());
  if (!typed_id.ok() || !raw.ok()) co_return;
  const ObjectId zone_id = typed_id->object_id();
  // The store wants both the bytes and a generic object, so the object is decoded from the very
  // bytes that are saved. They are moved into the request only afterwards.
  auto decoded = AnyNamedObject::raw_decode(*raw);
  if (!decoded.ok()) {
    TOLM_ERROR(kContainerTarget, "insert zone to noc error! zone={}, {}", zone_id, decoded.error().to_string());
    co_return;
  }
  noc::NocInsertObjectRequest put;
  put.protocol = tolm_lib::NONInputProtocol::Native;
  put.source = device_id_;
  put.object_id = zone_id;
  put.object_raw = std::move(*raw);
  put.object = std::make_shared<AnyNamedObject>(std::move(decoded->first));
  auto r = co_await noc_->insert_object(put);
  if (!r.ok()) {
    TOLM_ERROR(kContainerTarget, "insert zone to noc error! zone={}, {}", zone_id, r.error().to_string());
    co_return;
  }
  // Other results mean the store did not take this body, which is logged as an error.
  if (r->result == noc::NocInsertResult::Accept || r->result == noc::NocInsertResult::Updated) {
    TOLM_INFO(kContainerTarget, "insert zone to noc success! zone={}", zone_id);
  } else {
    TOLM_ERROR(kContainerTarget, "update zone to noc but alreay exist! zone={}, result={}", zone_id,
               noc::to_string(r->result));
  }
}

ZoneFailedCache::ZoneFailedCache(ZoneClock clock) : clock_(clock ? std::move(clock) : default_zone_clock()) {}

// Runs at the start of each public call, with mu_ held, so no timer is needed. An entry goes as
// soon as the full lifetime has passed since it was last touched.
void ZoneFailedCache::purge(uint64_t now) {
  std::erase_if(device_zones_, [now](const auto& kv) { return now - kv.second.touched >= kOrphanZoneLifetime; });
}

std::optional<Zone> ZoneFailedCache::get(const DeviceId& device) {
  std::lock_guard lock(mu_);
  const uint64_t now = clock_();
  purge(now);
  auto it = device_zones_.find(device);
  if (it == device_zones_.end()) return std::nullopt;
  // Each hit starts the lifetime anew, so a zone that is asked for often enough stays.
  it->second.touched = now;
  return it->second.zone;
}

// A device already in the cache keeps its zone, with its lifetime renewed, so repeated failures
// give the same zone and not a newer one.
HalvoResult<Zone> ZoneFailedCache::on_zone_failed(const DeviceId& device) {
  std::lock_guard lock(mu_);
  const uint64_t now = clock_();
  purge(now);
  if (auto it = device_zones_.find(device); it != device_zones_.end()) {
    TOLM_WARN(kFailedCacheTarget, "zone failed from device already in cache! id={}", device);
    it->second.touched = now;
    return it->second.zone;
  }
  // The device acts as its own owner and as the only OOD of the zone.
  HALVO_TRY(Zone zone, Zone::create(device.object_id(), OODWorkMode::Standalone, {device}, {}));
  zone.object_mut().body->update_time = now;
  HALVO_TRY(auto typed_id, zone.zone_id());
  TOLM_INFO(kFailedCacheTarget, "create new orphan zone for device={}, zone={}", device, typed_id.object_id());
  device_zones_.insert_or_assign(device, Entry{zone, typed_id.object_id(), now});
  return zone;
}

size_t ZoneFailedCache::len() {
  std::lock_guard lock(mu_);
  // Expired entries are dropped first, so they are not counted.
  purge(clock_());
  return device_zones_.size();
}

}  // namespace tolm_mini::zone
