/*
 * Looks up device descriptions in an in-memory LRU cache, then in the NOC store, then through the
 * object searcher, and files what the search brings back into the first two. Descriptions that are
 * read from the store, found by search or offered for filing are accepted only when the id
 * computed from their desc equals the id they go under. cache_mu_ guards the map together with its
 * recency list, and kept_mu_ guards the sets and the zone check behind keeps_in_noc. The signature
 * checks at the end delegate to the verifier.
 */
#include "tolm_mini/resolver/device_manager.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"

namespace tolm_mini::resolver {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::ObjectTypeCode;
namespace asio = boost::asio;
namespace noc = yro_store::noc;

namespace {

// Logs the refusal of a description offered under another device's id.
bool filed_under_own_id(const DeviceId& id, const Device& device) {
  // The id is recomputed from the description, so the caller's id is only a claim to compare with.
  // A description whose id cannot be computed is refused too and logged as None.
  auto calc = tolm_base::device_id(device.desc);
  if (calc.ok() && *calc == id) return true;
  TOLM_ERROR(kDeviceManagerTarget, "add device but unmatch device_id! param_id={}, calc_id={}", id,
             calc.ok() ? calc->to_string() : std::string("None"));
  return false;
}

// The steady clock has an arbitrary epoch: these values suit the gaps between limited log lines,
// not a comparison with a device's update or sign times.
uint64_t device_manager_now_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// The later of the body's update time and the latest signature time, with a missing body counting
// as 0. A body updated at 50 and signed at 70 gives 70, so a new signature alone makes a
// description newer for cache_device.
uint64_t device_update_time(const Device& device) {
  const uint64_t body = device.body ? device.body->update_time : 0;
  return std::max(body, device.signs.latest_sign_time());
}

HalvoResult<std::shared_ptr<DeviceManager>> DeviceManager::create(std::shared_ptr<noc::NocStore> noc,
                                                                  std::shared_ptr<ObjectVerifier> verifier,
                                                                  std::shared_ptr<ObjectSearcher> searcher,
                                                                  Device local_device, size_t cache_capacity) {
  // Computed before local_device is moved into the constructor call. A description without a
  // computable id makes create fail here.
  HALVO_TRY(DeviceId local_id, tolm_base::device_id(local_device.desc));
  return std::make_shared<DeviceManager>(std::move(noc), std::move(verifier), std::move(searcher),
                                         std::move(local_device), local_id, cache_capacity);
}

// A capacity of 0 is raised to 1: cache_device evicts through lru_.back() once the size reaches
// the capacity, and with 0 it would do so on an empty list.
DeviceManager::DeviceManager(std::shared_ptr<noc::NocStore> noc, std::shared_ptr<ObjectVerifier> verifier,
                             std::shared_ptr<ObjectSearcher> searcher, Device local_device, DeviceId local_device_id,
                             size_t cache_capacity)
    : noc_(std::move(noc)),
      verifier_(std::move(verifier)),
      searcher_(std::move(searcher)),
      local_device_(std::move(local_device)),
      local_device_id_(local_device_id),
      capacity_(std::max<size_t>(cache_capacity, 1)) {}

Device DeviceManager::local_device() const {
  std::lock_guard lock(local_mu_);
  return local_device_.clone();
}

std::optional<Device> DeviceManager::get_cached_device(const DeviceId& id) {
  // The local id is answered from local_device_ before the cache is looked at, so a cached entry
  // under that id is not returned.
  if (id == local_device_id_) return local_device();
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::nullopt;
  // splice moves the node without invalidating iterators, so the lru iterator kept in the Entry
  // still points at this id once it is at the front.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.device.clone();
}

size_t DeviceManager::cached_len() const {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

// Returns true only when the cache changed: the id was new or the description strictly newer.
// add_device and add_transport_device stop on false, which spares the store a write.
bool DeviceManager::cache_device(const DeviceId& id, const Device& device) {
  // Asked before the cache's lock: the zone's check is the zone manager's.
  const bool kept = keeps_in_noc(id);
  std::lock_guard lock(cache_mu_);
  if (auto it = cache_.find(id); it != cache_.end()) {
    const uint64_t old_time = device_update_time(it->second.device);
    const uint64_t new_time = device_update_time(device);
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    // Equal times are refused as well: 100 against a cached 100 changes nothing, 101 replaces it.
    // The refused offer has still counted as a use of the entry.
    if (new_time <= old_time) return false;
    it->second.device = device.clone();
    if (kept) {
      TOLM_INFO(kDeviceManagerTarget, "replace old device in cache: {}, update {} -> {}", id, old_time, new_time);
    } else {
      TOLM_LIMITED_INFO(newer_stranger_lines_, device_manager_now_us(), kDeviceManagerTarget,
                        "replace old device in cache: {}, update {} -> {}", id, old_time, new_time);
    }
    return true;
  }
  // Evicts before inserting, so the size stays within the capacity. With capacity 2 and A used
  // longest ago, adding C drops A. The map entry goes first because its key is read from the list
  // node that pop_back destroys.
  if (cache_.size() >= capacity_) {
    cache_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(id);
  cache_.emplace(id, Entry{device.clone(), lru_.begin()});
  if (kept) {
    TOLM_INFO(kDeviceManagerTarget, "new device in cache: {}", id);
  } else {
    TOLM_LIMITED_INFO(new_stranger_lines_, device_manager_now_us(), kDeviceManagerTarget, "new device in cache: {}",
                      id);
  }
  return true;
}

// A store fault, an unreadable row and a row under the wrong id all come back as nullopt, so
// callers cannot tell them from a plain miss. id is a reference used after the suspension, so it
// must outlive the coroutine.
asio::awaitable<std::optional<Device>> DeviceManager::get_device_from_noc(const DeviceId& id) {
  if (auto cached = get_cached_device(id)) co_return cached;
  noc::NocGetObjectRequest get;
  get.protocol = tolm_lib::NONInputProtocol::Native;
  get.source = local_device_id_;
  get.object_id = id.object_id();
  auto record = co_await noc_->get_object(get);
  // A failing store reads as a miss: the search goes on to the meta chain.
  if (!record.ok()) co_return std::nullopt;
  if (!*record || !(*record)->object_raw) {
    TOLM_INFO(kDeviceManagerTarget, "get device from noc but not found: {}", id);
    co_return std::nullopt;
  }
  auto decoded = tolm_base::codec::raw::decode<Device>(*(*record)->object_raw);
  if (!decoded.ok()) {
    TOLM_ERROR(kDeviceManagerTarget, "decode device object from noc failed! id={}, {}", id,
               decoded.error().to_string());
    co_return std::nullopt;
  }
  // Rows of the meta chain's client are kept as fetched: a row under another
  // id is not this device.
  auto calc = tolm_base::device_id(decoded->first.desc);
  if (!calc.ok() || *calc != id) {
    TOLM_ERROR(kDeviceManagerTarget, "device in noc but unmatch device_id! param_id={}, calc_id={}", id,
               calc.ok() ? calc->to_string() : std::string("None"));
    co_return std::nullopt;
  }
  TOLM_DEBUG(kDeviceManagerTarget, "get device object from noc: {}", id);
  // Marked before caching, so that keeps_in_noc already answers true for this id when cache_device
  // picks its log line.
  mark_stored(id);
  cache_device(id, decoded->first);
  co_return std::move(decoded->first);
}

asio::awaitable<std::optional<Device>> DeviceManager::get_device(const DeviceId& id) {
  co_return co_await get_device_from_noc(id);
}

asio::awaitable<HalvoResult<Device>> DeviceManager::search_device(const DeviceId& id) {
  if (auto found = co_await get_device_from_noc(id)) co_return std::move(*found);
  TOLM_INFO(kDeviceManagerTarget, "will search device: {}", id);
  // The store is left out of the flags because get_device_from_noc has just asked it.
  auto searched = co_await searcher_->search_object(std::nullopt, id.object_id(), kSearchMeta | kSearchRemote);
  if (!searched.ok()) {
    std::string text =
        fmt::format("search target device but not found! targer={}, {}", id, searched.error().to_string());
    TOLM_ERROR(kDeviceManagerTarget, "{}", text);
    // Whatever error the searcher gave, callers see TargetNotFound; the cause survives only in the
    // text.
    co_return HalvoError(HalvoErrorCode::TargetNotFound, std::move(text));
  }
  NONObjectInfo info = std::move(*searched);
  const auto code = info.object ? info.object->obj_type_code() : info.object_id.obj_type_code();
  if (code != ObjectTypeCode::Device) {
    std::string text = fmt::format("unmatch object type, not device: {}, {}", id, tolm_base::objects::object_id::debug_name(code));
    TOLM_ERROR(kDeviceManagerTarget, "{}", text);
    co_return HalvoError(HalvoErrorCode::InvalidParam, std::move(text));
  }
  std::optional<Device> device;
  // A device the searcher already decoded is cloned; the raw bytes are decoded only when no such
  // object came along.
  if (const auto* standard = info.object ? info.object->standard() : nullptr) {
    if (const auto* d = std::get_if<Device>(&standard->value)) device = d->clone();
  }
  if (!device) {
    auto decoded = tolm_base::codec::raw::decode<Device>(info.object_raw);
    if (!decoded.ok()) {
      std::string text = fmt::format("decode device object error: {}, buf={}, {}", id,
                                     tolm_base::base::text::hex_encode(info.object_raw), decoded.error().to_string());
      TOLM_ERROR(kDeviceManagerTarget, "{}", text);
      co_return HalvoError(HalvoErrorCode::InvalidFormat, std::move(text));
    }
    device = std::move(decoded->first);
  }
  // A source that answers with another device's description must not have
  // it filed, nor returned, under the id asked for.
  auto calc = tolm_base::device_id(device->desc);
  if (!calc.ok() || *calc != id) {
    std::string text = fmt::format("search device but unmatch device_id! param_id={}, calc_id={}", id,
                                   calc.ok() ? calc->to_string() : std::string("None"));
    TOLM_ERROR(kDeviceManagerTarget, "{}", text);
    co_return HalvoError(HalvoErrorCode::Unmatch, std::move(text));
  }
  // A clone is filed because the original is returned below. add_device reports nothing back, so
  // the caller gets the device even when the store write fails.
  co_await add_device(id, device->clone());
  co_return std::move(*device);
}

asio::awaitable<void> DeviceManager::add_device(const DeviceId& id, Device device) {
  // The id check comes before anything is filed, and the cache's answer then gates the store
  // write: a description no newer than the cached copy goes no further.
  if (!filed_under_own_id(id, device)) co_return;
  if (!cache_device(id, device)) co_return;
  co_await put_to_noc(id, std::move(device));
}

asio::awaitable<void> DeviceManager::add_transport_device(const DeviceId& id, Device device) {
  if (!filed_under_own_id(id, device)) co_return;
  if (!cache_device(id, device)) co_return;
  // Unlike add_device, this path caches other ids too but writes to the store only those that are
  // known, already stored or zone members.
  if (!keeps_in_noc(id)) co_return;
  co_await put_to_noc(id, std::move(device));
}

void DeviceManager::keep_in_noc(const DeviceId& id) {
  std::lock_guard lock(kept_mu_);
  known_.insert(id);
}

// Called once a row was read back under the right id or an insert succeeded, so that later updates
// arriving through add_transport_device reach the store as well.
void DeviceManager::mark_stored(const DeviceId& id) {
  std::lock_guard lock(kept_mu_);
  stored_.insert(id);
}

void DeviceManager::set_zone_member_check(std::function<bool(const DeviceId&)> check) {
  std::lock_guard lock(kept_mu_);
  zone_member_ = std::move(check);
}

bool DeviceManager::is_zone_member(const DeviceId& id) const {
  // The function is copied under the lock and called outside it, so a check that calls back into
  // this class does not block on kept_mu_. With no check set, no id is a member.
  std::function<bool(const DeviceId&)> zone_member;
  {
    std::lock_guard lock(kept_mu_);
    zone_member = zone_member_;
  }
  return zone_member && zone_member(id);
}

bool DeviceManager::keeps_in_noc(const DeviceId& id) const {
  {
    // Released at the end of this block because is_zone_member takes kept_mu_ itself.
    std::lock_guard lock(kept_mu_);
    if (known_.contains(id) || stored_.contains(id)) return true;
  }
  return is_zone_member(id);
}

// Stricter than keeps_in_noc, as stored_ is not consulted: an id that merely has a row in the
// store gives true there and false here.
bool DeviceManager::vouched_for(const DeviceId& id) const {
  {
    std::lock_guard lock(kept_mu_);
    if (known_.contains(id)) return true;
  }
  return is_zone_member(id);
}

asio::awaitable<void> DeviceManager::put_to_noc(const DeviceId& id, Device device) {
  // Encoded first because device is moved into put.object below; both forms thus describe the same
  // device.
  auto raw = tolm_base::codec::raw::to_vec(device);
  if (!raw.ok()) co_return;
  noc::NocInsertObjectRequest put;
  put.protocol = tolm_lib::NONInputProtocol::Native;
  put.source = local_device_id_;
  put.object_id = id.object_id();
  put.object_raw = std::move(*raw);
  put.object = std::make_shared<AnyNamedObject>(AnyNamedObject{tolm_base::StandardObject{std::move(device)}});
  put.flags = 0;
  auto r = co_await noc_->insert_object(put);
  if (!r.ok()) {
    TOLM_ERROR(kDeviceManagerTarget, "insert device to noc failed: {}", id);
    co_return;
  }
  // A successful insert marks the id whatever its result, AlreadyExists included.
  mark_stored(id);
  switch (r->result) {
    case noc::NocInsertResult::AlreadyExists:
      TOLM_INFO(kDeviceManagerTarget, "device already in noc: {}", id);
      break;
    case noc::NocInsertResult::Merged:
      TOLM_INFO(kDeviceManagerTarget, "device already in noc and signs updated: {}", id);
      break;
    case noc::NocInsertResult::Accept:
    case noc::NocInsertResult::Updated:
      TOLM_INFO(kDeviceManagerTarget, "insert device to noc success: {}", id);
      break;
  }
}

// The signature checked is the owner's over the device's desc, not one made by the device itself.
// Without a device in hand, it is looked up through search_device first.
asio::awaitable<HalvoResult<void>> DeviceManager::verify_own_sign(const DeviceId& id, std::optional<Device> device) {
  if (!device) {
    HALVO_CO_TRY(Device found, co_await search_device(id));
    device = std::move(found);
  }
  const auto owner = device->desc.owner;
  // A device without an owner has no owner signature to check and passes, so ok from here does not
  // prove that one was verified.
  if (!owner) {
    TOLM_WARN(kDeviceManagerTarget, "device has no owner! device={}", id);
    co_return tolm_base::halvo_ok();
  }
  auto object = std::make_shared<const AnyNamedObject>(AnyNamedObject{tolm_base::StandardObject{std::move(*device)}});
  VerifyObjectRequest req{object, id.object_id(), SignerSource::owner(), tolm_lib::VerifySignType::Desc};
  auto r = co_await verifier_->verify_object(std::move(req));
  if (!r.ok()) {
    TOLM_ERROR(kDeviceManagerTarget, "verify device's desc sign by owner error! device={}, owner={}, {}", id, *owner,
               r.error().to_string());
    co_return std::move(r).error();
  }
  // The verifier's own errors were passed on above; a check that ran without a sufficient match
  // becomes InvalidSignature.
  if (!r->valid) {
    std::string text = fmt::format("verify device's desc sign by owner unmatch! device={}, owner={}", id, *owner);
    TOLM_ERROR(kDeviceManagerTarget, "{}", text);
    co_return HalvoError(HalvoErrorCode::InvalidSignature, std::move(text));
  }
  TOLM_INFO(kDeviceManagerTarget, "verify device's desc sign by owner success! device={}, owner={}", id, *owner);
  co_return tolm_base::halvo_ok();
}

asio::awaitable<HalvoResult<void>> DeviceManager::verify_object_body_sign(const ObjectId& id,
                                                                         std::shared_ptr<const AnyNamedObject> object) {
  // The object is its own signer here: the key comes from the object itself, and only the body
  // signatures are checked.
  VerifyObjectRequest req{std::move(object), id, SignerSource::own(), tolm_lib::VerifySignType::Body};
  auto r = co_await verifier_->verify_object(std::move(req));
  if (!r.ok()) {
    TOLM_ERROR(kDeviceManagerTarget, "verify object own's body sign by owner error! id={}, {}", id,
               r.error().to_string());
    co_return std::move(r).error();
  }
  if (!r->valid) {
    std::string text = fmt::format("verify object own's body sign unmatch! id={}", id);
    TOLM_ERROR(kDeviceManagerTarget, "{}", text);
    co_return HalvoError(HalvoErrorCode::InvalidSignature, std::move(text));
  }
  TOLM_INFO(kDeviceManagerTarget, "verify object own's body sign success! id={}", id);
  co_return tolm_base::halvo_ok();
}

}  // namespace tolm_mini::resolver
