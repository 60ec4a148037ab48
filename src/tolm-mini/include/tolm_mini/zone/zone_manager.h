#pragma once
// Which zone a sending device belongs to, as the request front asks it:
// the stack's own device, a device of its zone, or a device of another
// zone. Underneath, the zone of a device: found from the owner its desc
// names (through further owned objects up to a People or SimpleGroup whose
// body lists the zone's OODs), kept in the zone container, written to the
// noc; a device whose zone cannot be found gets an orphan zone for an hour
// (never the own device: its failure is the caller's error). Concurrent
// searches for one device are merged into one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_lib/non/def.h"
#include "tolm_mini/resolver/device_manager.h"
#include "tolm_mini/resolver/meta_access.h"
#include "tolm_mini/resolver/obj_verifier.h"
#include "tolm_mini/zone/zone_container.h"

namespace tolm_mini::zone {

using tolm_base::AnyNamedObject;

inline constexpr std::string_view kZoneManagerTarget = "tolm_mini::zone::zone_manager";
// Owned objects followed from a device to the People or SimpleGroup that
// lists its zone's OODs.
inline constexpr size_t kMaxOwnerDepth = 8;

enum class ZoneRole : uint8_t { ActiveOOD = 0, StandbyOOD = 1, ReservedOOD = 2, Device = 3 };
std::string_view to_string(ZoneRole role);
// The role of `device` in a zone with these OODs and work mode.
ZoneRole zone_role_of(const DeviceId& device, const std::vector<DeviceId>& ood_list, OODWorkMode work_mode);

struct CurrentZoneInfo {
  DeviceId device_id;
  ObjectId zone_id;
  DeviceId zone_ood;
  ZoneRole zone_role = ZoneRole::Device;
  OODWorkMode ood_work_mode = OODWorkMode::Standalone;
  ObjectId owner_id;
  // None for a manager told its zone by hand.
  std::shared_ptr<const AnyNamedObject> owner;
};

class ZoneManager {
 public:
  // A manager told its zone (`zone`: the owner of the local device's zone,
  // the device itself when it has no owner) and, through add_zone_device,
  // the zone's further devices; it looks nothing up, so every other device
  // is of another zone. For the local object stack and tests.
  ZoneManager(DeviceId local_device, ObjectId zone);
  void add_zone_device(DeviceId device);

  // The manager of the object stack.
  static std::shared_ptr<ZoneManager> create(std::shared_ptr<yro_store::noc::NocStore> noc,
                                             std::shared_ptr<resolver::ExternalDeviceCache> device_manager,
                                             std::shared_ptr<resolver::MetaAccess> meta,
                                             std::shared_ptr<resolver::ObjectVerifier> verifier, DeviceId device_id,
                                             ZoneClock clock = nullptr);
  ZoneManager(std::shared_ptr<yro_store::noc::NocStore> noc,
              std::shared_ptr<resolver::ExternalDeviceCache> device_manager,
              std::shared_ptr<resolver::MetaAccess> meta, std::shared_ptr<resolver::ObjectVerifier> verifier,
              DeviceId device_id, ZoneClock clock);

  // The source of a request sent by `device` for `dec` (anonymous when
  // absent): its zone and category; the caller fills in the protocol. A
  // device of another zone costs at most a container and a device lookup.
  boost::asio::awaitable<HalvoResult<tolm_lib::RequestSourceInfo>> resolve_source_info(
      DeviceId device, std::optional<ObjectId> dec) const;
  boost::asio::awaitable<HalvoResult<std::shared_ptr<const CurrentZoneInfo>>> current_zone_info() const;
  boost::asio::awaitable<HalvoResult<Zone>> get_zone(const DeviceId& device_id, std::optional<tolm_base::Device> device) const;
  // From the noc, else the meta chain; checked by kind (see
  // resolver/object_check.h), with one refresh from the chain when the
  // check fails.
  boost::asio::awaitable<HalvoResult<std::shared_ptr<const AnyNamedObject>>> get_object(const ObjectId& id) const;

  // Called with every new or changed zone.
  void on_zone_changed(std::function<void(const Zone&)> listener);

  const ZoneContainer& container() const { return *container_; }
  ZoneFailedCache& failed_cache() const { return *failed_cache_; }

 private:
  struct OwnerFound {
    ObjectId owner;
    OODWorkMode work_mode = OODWorkMode::Standalone;
    std::vector<DeviceId> ood_list;
  };
  struct Pending;

  boost::asio::awaitable<HalvoResult<OwnerFound>> search_zone_ood(const DeviceId& device_id,
                                                                  std::optional<tolm_base::Device> device) const;
  boost::asio::awaitable<HalvoResult<OwnerFound>> walk_owners(const DeviceId& device_id, ObjectId owner) const;
  boost::asio::awaitable<HalvoResult<Zone>> search_zone(const DeviceId& device_id, std::optional<tolm_base::Device> device) const;
  void emit_changed(const Zone& zone) const;

  std::shared_ptr<yro_store::noc::NocStore> noc_;
  std::shared_ptr<resolver::ExternalDeviceCache> device_manager_;
  std::shared_ptr<ZoneContainer> container_;
  // The info is stored once (or a few times by racing first calls, the
  // last winning) and never dropped: every info stored is kept, so the
  // published pointer is read on each request without a lock or a count.
  void store_current(std::shared_ptr<const CurrentZoneInfo> info) const;
  mutable std::mutex current_mu_;
  mutable std::vector<std::shared_ptr<const CurrentZoneInfo>> current_kept_;
  mutable std::atomic<const CurrentZoneInfo*> current_zone_{nullptr};
  std::shared_ptr<resolver::MetaAccess> meta_;
  std::shared_ptr<resolver::ObjectVerifier> verifier_;
  mutable std::mutex listeners_mu_;
  std::vector<std::function<void(const Zone&)>> listeners_;
  std::shared_ptr<ZoneFailedCache> failed_cache_;
  mutable std::mutex pending_mu_;
  mutable std::unordered_map<DeviceId, std::shared_ptr<Pending>> pending_;
  DeviceId device_id_;
  // Only for a manager told its zone.
  std::optional<ObjectId> told_owner_;
};

}  // namespace tolm_mini::zone
