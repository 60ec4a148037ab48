#pragma once
// The object stack's directory of Device objects: which description belongs
// to a device id, from memory, then the noc, and only when both miss from
// the searcher (the meta chain). A found device must carry the id it was
// searched for, and is kept in memory and in the noc. The memory cache is
// bounded: past its capacity the least recently used device goes (it stays
// in the noc).
//
// The noc keeps only the devices the stack has a reason to keep: those it
// looked up, the known peers it was given, and the members of its zone. A
// description the transport learns from anybody else (every handshake's
// sender) stays in the bounded memory caches: rows for strangers would
// grow the table for ever.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/objects/named_objects.h"
#include "tolm_mini/resolver/obj_searcher.h"
#include "tolm_mini/resolver/obj_verifier.h"
#include "tolm_mini/yro_store/noc.h"
#include "tolm_yro/types/log_limiter.h"

namespace tolm_mini::resolver {

using tolm_base::Device;

inline constexpr std::string_view kDeviceManagerTarget = "tolm_mini::resolver::device_manager";
inline constexpr size_t kDefaultDeviceCacheCapacity = 10000;

// What the transport and the zone manager use of the device manager.
class ExternalDeviceCache {
 public:
  virtual ~ExternalDeviceCache() = default;
  virtual boost::asio::awaitable<void> add_device(const DeviceId& id, Device device) = 0;
  virtual boost::asio::awaitable<std::optional<Device>> get_device(const DeviceId& id) = 0;
  virtual boost::asio::awaitable<HalvoResult<Device>> search_device(const DeviceId& id) = 0;
  virtual boost::asio::awaitable<HalvoResult<void>> verify_own_sign(const DeviceId& id,
                                                                    std::optional<Device> device) = 0;
  virtual boost::asio::awaitable<HalvoResult<void>> verify_object_body_sign(
      const ObjectId& id, std::shared_ptr<const AnyNamedObject> object) = 0;
  virtual std::shared_ptr<ExternalDeviceCache> clone_handle() = 0;
};

// The larger of the body's update time and the latest signature time.
uint64_t device_update_time(const Device& device);

class DeviceManager final : public ExternalDeviceCache, public std::enable_shared_from_this<DeviceManager> {
 public:
  [[nodiscard]] static HalvoResult<std::shared_ptr<DeviceManager>> create(std::shared_ptr<yro_store::noc::NocStore> noc,
                                               std::shared_ptr<ObjectVerifier> verifier,
                                               std::shared_ptr<ObjectSearcher> searcher, Device local_device,
                                               size_t cache_capacity = kDefaultDeviceCacheCapacity);

  Device local_device() const;
  const DeviceId& local_device_id() const { return local_device_id_; }
  std::optional<Device> get_cached_device(const DeviceId& id);
  // True when the cache changed: a new entry, or a copy strictly newer than
  // the cached one. The line that says so is written for a device the noc
  // keeps; a stranger's passes a limiter (each handshake makes one).
  bool cache_device(const DeviceId& id, const Device& device);
  boost::asio::awaitable<std::optional<Device>> get_device_from_noc(const DeviceId& id);
  size_t cached_len() const;

  // A description the transport learnt (a handshake's sender, an entry of a
  // configured list): cached as add_device does, written to the noc only
  // when keeps_in_noc(id).
  boost::asio::awaitable<void> add_transport_device(const DeviceId& id, Device device);
  // The known peers: the noc keeps their descriptions, whoever hands a
  // newer one over.
  void keep_in_noc(const DeviceId& id);
  // Whether a device is of the stack's zone, asked by add_transport_device;
  // set once the zone manager is made. It must not call back into this
  // manager.
  void set_zone_member_check(std::function<bool(const DeviceId&)> check);
  // A known peer, a device with a row in the noc (one this manager wrote
  // or read), or a member of the zone.
  bool keeps_in_noc(const DeviceId& id) const;
  // A known peer or a member of the zone: who the request front keeps
  // room for.
  bool vouched_for(const DeviceId& id) const;

  boost::asio::awaitable<void> add_device(const DeviceId& id, Device device) override;
  boost::asio::awaitable<std::optional<Device>> get_device(const DeviceId& id) override;
  boost::asio::awaitable<HalvoResult<Device>> search_device(const DeviceId& id) override;
  boost::asio::awaitable<HalvoResult<void>> verify_own_sign(const DeviceId& id,
                                                            std::optional<Device> device) override;
  boost::asio::awaitable<HalvoResult<void>> verify_object_body_sign(
      const ObjectId& id, std::shared_ptr<const AnyNamedObject> object) override;
  std::shared_ptr<ExternalDeviceCache> clone_handle() override { return shared_from_this(); }

  DeviceManager(std::shared_ptr<yro_store::noc::NocStore> noc, std::shared_ptr<ObjectVerifier> verifier,
                std::shared_ptr<ObjectSearcher> searcher, Device local_device, DeviceId local_device_id,
                size_t cache_capacity);

 private:
  struct Entry {
    Device device;
    std::list<DeviceId>::iterator lru;
  };

  std::shared_ptr<yro_store::noc::NocStore> noc_;
  std::shared_ptr<ObjectVerifier> verifier_;
  std::shared_ptr<ObjectSearcher> searcher_;
  void mark_stored(const DeviceId& id);
  bool is_zone_member(const DeviceId& id) const;
  boost::asio::awaitable<void> put_to_noc(const DeviceId& id, Device device);

  mutable std::mutex local_mu_;
  Device local_device_;
  DeviceId local_device_id_;
  size_t capacity_;
  // Recency changes on every hit, so lookups take the lock exclusively.
  mutable std::mutex cache_mu_;
  std::unordered_map<DeviceId, Entry> cache_;
  // Most recently used first.
  std::list<DeviceId> lru_;
  // The known peers, and the ids with a row in the noc: as many as the
  // rows the stack chose to keep, none a stranger made.
  mutable std::mutex kept_mu_;
  std::unordered_set<DeviceId> known_;
  std::unordered_set<DeviceId> stored_;
  std::function<bool(const DeviceId&)> zone_member_;
  tolm_yro::types::LogLimiter new_stranger_lines_;
  tolm_yro::types::LogLimiter newer_stranger_lines_;
};

}  // namespace tolm_mini::resolver
