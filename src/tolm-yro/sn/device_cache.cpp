/*
 * Checks device bodies against the device's own key, and keeps devices in a bounded memory cache.
 * The two parts share no state: VerifiedBodies remembers digests of checks that passed, so a
 * repeated body costs a lookup instead of a signature check, while DeviceCache maps ids to
 * devices. Both pair a map with a list in order of use; the map entry holds the list iterator, and
 * eviction starts at the tail. A search that misses goes to the outer cache or, without one, to
 * the search hook, after the lock is released.
 */
#include "tolm_yro/sn/device_cache.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/log/log.h"

namespace tolm_yro::sn {

namespace {
// A missing body counts as time 0, so in add() it cannot displace a body with a later time.
uint64_t body_time(const Device& d) { return d.body ? d.body->update_time : 0; }
}  // namespace

namespace {

tolm_base::HalvoError no_valid_body_sign() {
  return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidInput,
                               "Device::body error: no signature of the device's own key verifies");
}

// Accepts a signature whose source is reference index 0. A source that yields no index is passed
// over, as is another index.
bool by_own_key(const tolm_base::crypto::Signature& s) {
  const uint8_t* ref = s.sign_source().as_ref_index();
  return ref != nullptr && *ref == 0;
}

// The digest of one check's whole input: the body's hash (fixed length),
// then the key's and the signature's encodings, each of which ends where
// its own fields say, so no two inputs share a digest's preimage.
tolm_base::HalvoResult<std::array<uint8_t, 32>> check_digest(const tolm_base::HashValue& hash,
                                                             const tolm_base::crypto::PublicKey& key,
                                                             const tolm_base::crypto::Signature& sign) {
  HALVO_TRY(auto key_bytes, tolm_base::codec::raw::to_vec(key));
  HALVO_TRY(auto sign_bytes, tolm_base::codec::raw::to_vec(sign));
  std::vector<uint8_t> input(hash.as_slice().begin(), hash.as_slice().end());
  input.insert(input.end(), key_bytes.begin(), key_bytes.end());
  input.insert(input.end(), sign_bytes.begin(), sign_bytes.end());
  const auto d = tolm_base::hash_data(input);
  std::array<uint8_t, 32> out{};
  std::copy(d.as_slice().begin(), d.as_slice().end(), out.begin());
  return out;
}

}  // namespace

// One verifying own-key signature is enough. A device without a body succeeds with nothing
// checked; a body without such a signature fails.
tolm_base::HalvoResult<void> verify_device_body(const Device& device) {
  if (!device.body) return {};
  HALVO_TRY(auto hash, device.body->raw_hash_value());
  if (const auto& signs = device.signs.body_signs()) {
    for (const auto& s : *signs) {
      if (by_own_key(s) && device.desc.public_key.verify(hash.as_slice(), s)) return {};
    }
  }
  return no_valid_body_sign();
}

VerifiedBodies::VerifiedBodies(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

tolm_base::HalvoResult<void> VerifiedBodies::verify(const Device& device) {
  if (!device.body) return {};
  HALVO_TRY(auto hash, device.body->raw_hash_value());
  const auto& signs = device.signs.body_signs();
  if (!signs) return no_valid_body_sign();
  // Every candidate's digest first, so a remembered one spares all checks.
  std::vector<std::pair<const tolm_base::crypto::Signature*, std::optional<Digest>>> candidates;
  for (const auto& s : *signs) {
    if (!by_own_key(s)) continue;
    auto d = check_digest(hash, device.desc.public_key, s);
    if (d.ok() && seen(*d)) return {};
    // A signature whose digest could not be made is still checked below, but its success is not
    // remembered.
    candidates.emplace_back(&s, d.ok() ? std::optional<Digest>(*d) : std::nullopt);
  }
  for (const auto& [s, d] : candidates) {
    if (device.desc.public_key.verify(hash.as_slice(), *s)) {
      // Failures are not stored, so a signature that did not verify is checked anew on the next
      // call.
      if (d) remember(*d);
      return {};
    }
  }
  return no_valid_body_sign();
}

bool VerifiedBodies::seen(const Digest& d) {
  std::lock_guard lock(mu_);
  auto it = index_.find(d);
  if (it == index_.end()) return false;
  // splice relinks the node and leaves its iterator valid, so index_ needs no update.
  lru_.splice(lru_.begin(), lru_, it->second);
  return true;
}

void VerifiedBodies::remember(const Digest& d) {
  std::lock_guard lock(mu_);
  // verify() holds no lock between seen() and this call, so another thread may have stored the
  // same digest meanwhile. A second list node for it would have no index entry.
  auto it = index_.find(d);
  if (it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(d);
  index_.emplace(d, lru_.begin());
  while (index_.size() > capacity_) {
    // The map entry goes first, because its key is read from the node that pop_back() destroys.
    // With capacity 2 and A used more recently than B, adding C drops B.
    index_.erase(lru_.back());
    lru_.pop_back();
  }
}

size_t VerifiedBodies::len() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

DeviceCache::DeviceCache(size_t capacity, std::unique_ptr<OuterDeviceCache> outer)
    : capacity_(capacity == 0 ? 1 : capacity), outer_(std::move(outer)) {}

void DeviceCache::touch(const Entry& e) const { lru_.splice(lru_.begin(), lru_, e.lru); }

void DeviceCache::evict_locked() {
  // Walks from the least recently used end; pinned entries stay even when
  // they alone exceed the capacity.
  auto it = lru_.end();
  // Needs mu_ held. With capacity 2, use order C, B, A and A pinned, the walk passes over A and
  // drops B.
  while (devices_.size() > capacity_ && it != lru_.begin()) {
    --it;
    if (pinned_.count(*it) != 0) continue;
    devices_.erase(*it);
    it = lru_.erase(it);
  }
}

// Returns false when the id does not match the description. An older body is turned away but still
// gives true: with 200 stored, a device of time 100 changes nothing and is not passed to the outer
// cache. Equal times replace the stored device.
bool DeviceCache::add(const DeviceId& id, const Device& device) {
  auto calc = tolm_base::device_id(device.desc);
  if (!calc.ok() || !(*calc == id)) {
    TOLM_ERROR(kDeviceCacheTarget, "add device but unmatch device_id! param_id={}, calc_id={}", id.to_string(),
               calc.ok() ? calc->to_string() : std::string("none"));
    return false;
  }
  std::shared_ptr<OuterDeviceCache> outer;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(id);
    if (it != devices_.end()) {
      touch(it->second);
      if (body_time(device) < body_time(it->second.device)) {
        TOLM_DEBUG(kDeviceCacheTarget, "keep newer device {}, update_time {} > {}", id.to_string(),
                   body_time(it->second.device), body_time(device));
        return true;
      }
      it->second.device = device;
    } else {
      lru_.push_front(id);
      devices_.emplace(id, Entry{device, lru_.begin()});
      evict_locked();
    }
    outer = outer_;
  }
  // Called through a copied pointer without mu_, so the outer cache may call back in, and a
  // concurrent set_outer() cannot destroy it during the call.
  if (outer) outer->add(id, device);
  return true;
}

bool DeviceCache::add_known(const DeviceId& id, const Device& device) {
  if (!add(id, device)) return false;
  std::lock_guard lock(mu_);
  // known_ lies outside the capacity and eviction. It takes the device as given, even where add()
  // kept a newer one, and remove() does not clear it.
  known_.insert_or_assign(id, device);
  return true;
}

std::optional<Device> DeviceCache::known_peer(const DeviceId& id) const {
  std::lock_guard lock(mu_);
  auto it = known_.find(id);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

std::optional<Device> DeviceCache::get(const DeviceId& id) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  touch(it->second);
  return it->second.device;
}

void DeviceCache::remove(const DeviceId& id) {
  std::lock_guard lock(mu_);
  // The pin is lifted even when no device is cached under the id.
  pinned_.erase(id);
  auto it = devices_.find(id);
  if (it == devices_.end()) return;
  lru_.erase(it->second.lru);
  devices_.erase(it);
}

// On a hit, or with neither outer cache nor hook, done runs before this returns. A device found by
// the outer cache or the hook is not stored here by this method.
void DeviceCache::search(const DeviceId& id, SearchDone done) const {
  auto found = get(id);
  if (found) {
    done(std::move(found));
    return;
  }
  std::shared_ptr<OuterDeviceCache> outer;
  SearchHook hook;
  {
    std::lock_guard lock(mu_);
    outer = outer_;
    hook = hook_;
  }
  if (outer) {
    outer->search(id, std::move(done));
  } else if (hook) {
    hook(id, std::move(done));
  } else {
    done(std::nullopt);
  }
}

// The id need not be cached yet: a pin set ahead protects the entry from the moment add() inserts
// it.
void DeviceCache::pin(const DeviceId& id) {
  std::lock_guard lock(mu_);
  pinned_.insert(id);
}

void DeviceCache::set_outer(std::unique_ptr<OuterDeviceCache> outer) {
  std::lock_guard lock(mu_);
  outer_ = std::move(outer);
}

void DeviceCache::set_search_hook(SearchHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

size_t DeviceCache::len() const {
  std::lock_guard lock(mu_);
  return devices_.size();
}

}  // namespace tolm_yro::sn
