#pragma once
// The stack's cache of device descriptions, keyed by device id. Every part
// of the transport that needs another device's description (to encrypt for
// it, to know its endpoints, super nodes and proxies) looks it up here; the
// stack adds every description it learns. An optional outer store (the
// object stack's) is told of every new description and asked on a search
// that misses in memory.
//
// Memory is bounded: past the capacity the least recently used entry goes,
// except the pinned ones (the super nodes of the stack's list). A stored
// description is never replaced by one whose body is older, so a replayed
// old description cannot take back endpoints or super nodes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "tolm_base/objects/named_objects.h"

namespace tolm_yro::sn {

using tolm_base::DeviceId;
using tolm_base::objects::object_impl::Device;

inline constexpr std::string_view kDeviceCacheTarget = "tolm_yro::finder::device_cache";
inline constexpr size_t kDefaultDeviceCacheCapacity = 10000;

// The second-level store, implemented outside the transport.
class OuterDeviceCache {
 public:
  using SearchDone = std::function<void(std::optional<Device>)>;
  virtual ~OuterDeviceCache() = default;
  // Both may answer later, on any thread.
  virtual void add(const DeviceId& id, const Device& device) = 0;
  virtual void search(const DeviceId& id, SearchDone done) = 0;
  virtual std::unique_ptr<OuterDeviceCache> clone() const = 0;
};

// A description a remote hands over counts only when its body, if it has
// one, carries a signature of the desc's own key over the body's hash:
// otherwise anybody could pass off endpoints and super nodes as the
// device's. InvalidInput when none verifies.
[[nodiscard]] tolm_base::HalvoResult<void> verify_device_body(const Device& device);

inline constexpr size_t kDefaultVerifiedBodyCapacity = 4096;

// The body signatures that verified, remembered so a description handed
// over again (every resent SYN, every new tunnel of a known device) costs
// no second public-key check. An entry is the digest of everything the
// check reads: the desc's key, the body's hash and the signature's time and
// bytes; a description with other bytes under the same id is checked
// afresh. Bounded: past the capacity the least recently used entry goes.
// Failures are not remembered. Safe from any thread.
class VerifiedBodies {
 public:
  explicit VerifiedBodies(size_t capacity = kDefaultVerifiedBodyCapacity);
  // The result of verify_device_body, without its public-key work when the
  // same key, body and signature verified before.
  [[nodiscard]] tolm_base::HalvoResult<void> verify(const Device& device);
  size_t len() const;

 private:
  using Digest = std::array<uint8_t, 32>;
  bool seen(const Digest& d);
  void remember(const Digest& d);

  size_t capacity_;
  mutable std::mutex mu_;
  // Most recently used first.
  std::list<Digest> lru_;
  std::map<Digest, std::list<Digest>::iterator> index_;
};

class DeviceCache {
 public:
  using SearchDone = std::function<void(std::optional<Device>)>;
  // Looks a device up elsewhere; calls `done` once, on any thread.
  using SearchHook = std::function<void(const DeviceId&, SearchDone done)>;

  explicit DeviceCache(size_t capacity = kDefaultDeviceCacheCapacity,
                       std::unique_ptr<OuterDeviceCache> outer = nullptr);

  // Stores the device under `id` when `id` is the one computed from its
  // desc; otherwise logs "add device but unmatch device_id! param_id=,
  // calc_id=" and stores nothing (false). A device whose body is older than
  // the stored one's is not stored (still true). The outer store is told of
  // what was stored.
  bool add(const DeviceId& id, const Device& device);
  // A known peer, a device the stack was opened with: stored as add()
  // stores it, and its description kept beside the ones that come later
  // and take its place in get(). A device's own description names only its
  // LAN endpoints: without the peer file's, a device met once is dialled on
  // those alone after it restarts.
  bool add_known(const DeviceId& id, const Device& device);
  // The known peer's description of `id` as the stack was opened with it.
  std::optional<Device> known_peer(const DeviceId& id) const;
  // A copy from memory; never asks the outer store.
  std::optional<Device> get(const DeviceId& id) const;
  // Drops the entry (and its pin) from memory; the outer store is not told.
  void remove(const DeviceId& id);
  // The cached device, else the outer store's (or the hook's) answer, else
  // none; `done` runs once (inline when memory has the device or there is
  // nothing to ask). What the outer store finds is not put into memory.
  void search(const DeviceId& id, SearchDone done) const;

  // Pinned entries are never evicted for room.
  void pin(const DeviceId& id);
  void set_outer(std::unique_ptr<OuterDeviceCache> outer);
  void set_search_hook(SearchHook hook);
  size_t len() const;
  size_t capacity() const { return capacity_; }
  // verify_device_body through the stack's memo of verified bodies.
  [[nodiscard]] tolm_base::HalvoResult<void> verify_body(const Device& device) const {
    return verified_.verify(device);
  }
  const VerifiedBodies& verified_bodies() const { return verified_; }

 private:
  struct Entry {
    Device device;
    std::list<DeviceId>::iterator lru;
  };
  void touch(const Entry& e) const;
  void evict_locked();

  size_t capacity_;
  mutable std::mutex mu_;
  std::map<DeviceId, Entry> devices_;
  // Most recently used first.
  mutable std::list<DeviceId> lru_;
  std::set<DeviceId> pinned_;
  // As many as the stack was opened with.
  std::map<DeviceId, Device> known_;
  std::shared_ptr<OuterDeviceCache> outer_;
  SearchHook hook_;
  mutable VerifiedBodies verified_;
};

}  // namespace tolm_yro::sn
