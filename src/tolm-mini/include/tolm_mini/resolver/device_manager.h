#pragma once
// The object stack's directory of Device objects: which description belongs
// to a device id, from memory, then the noc, and only when both miss from
// the searcher (the meta chain). A found device must carry the id it was
// searched for, and is kept in memory and in the noc. The memory cache is
// bounded: past its capacity the least recently used device goes (it stays
// in the noc).

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/objects/named_objects.h"
#include "tolm_mini/resolver/obj_searcher.h"
#include "tolm_mini/resolver/obj_verifier.h"
#include "tolm_mini/yro_store/noc.h"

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
  // the cached one.
  bool cache_device(const DeviceId& id, const Device& device);
  boost::asio::awaitable<std::optional<Device>> get_device_from_noc(const DeviceId& id);
  size_t cached_len() const;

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
  mutable std::mutex local_mu_;
  Device local_device_;
  DeviceId local_device_id_;
  size_t capacity_;
  // Recency changes on every hit, so lookups take the lock exclusively.
  mutable std::mutex cache_mu_;
  std::unordered_map<DeviceId, Entry> cache_;
  // Most recently used first.
  std::list<DeviceId> lru_;
};

}  // namespace tolm_mini::resolver
