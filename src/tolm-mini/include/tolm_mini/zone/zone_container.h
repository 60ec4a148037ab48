#pragma once
// What the zone manager learns of zones: every zone found so far, by zone
// id, owner and device, merged with new knowledge (a work mode, a further
// device) and written to the noc when it changed; and, for an hour after
// their last use, the orphan zones of devices whose zone search failed.
// Both live in memory only and start empty.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_core/zone/zone.h"
#include "tolm_mini/yro_store/noc.h"

namespace tolm_mini::zone {

using tolm_base::DeviceId;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
using tolm_base::OODWorkMode;
using tolm_core::zone::Zone;

inline constexpr std::string_view kContainerTarget = "tolm_mini::zone::zone_container";
inline constexpr std::string_view kFailedCacheTarget = "tolm_mini::zone::failed_cache";
inline constexpr std::string_view kObjectTarget = "tolm_base::objects::object";
inline constexpr uint64_t kOrphanZoneLifetime = 3'600'000'000ull;

// Microseconds since 1601-01-01; tests move it by hand.
using ZoneClock = std::function<uint64_t()>;
ZoneClock default_zone_clock();

struct ZoneUpdate {
  Zone zone;
  ObjectId zone_id;
  bool changed = false;
};

class ZoneContainer {
 public:
  // Without a noc nothing is written (a manager told its zone by hand).
  ZoneContainer(std::shared_ptr<yro_store::noc::NocStore> noc, DeviceId device_id, ZoneClock clock);

  std::optional<Zone> get_zone_by_device(const DeviceId& device) const;
  // Whether `device` belongs to the zone `member` is filed under, without a
  // copy of the zone; none when `member` has no zone here.
  std::optional<bool> is_zone_device_of(const DeviceId& member, const DeviceId& device) const;
  // The owner of the zone `device` is filed under.
  std::optional<ObjectId> owner_of_device(const DeviceId& device) const;
  // The zone of `owner` after merging what a search found. The OOD list
  // counts only for a new zone. A changed zone is written to the noc
  // before this returns (its failure is logged, not passed on). The own
  // device is filed under a zone only by an update made for it: another
  // owner's OOD list that names it does not move it out of its zone.
  boost::asio::awaitable<ZoneUpdate> update_zone(const ObjectId& owner, OODWorkMode work_mode,
                                                 std::vector<DeviceId> ood_list, std::optional<DeviceId> device);
  // update_zone without the noc write; its result tells whether one is due.
  [[nodiscard]] HalvoResult<ZoneUpdate> merge_zone(const ObjectId& owner, OODWorkMode work_mode,
                                                   std::vector<DeviceId> ood_list, std::optional<DeviceId> device);
  boost::asio::awaitable<void> save_zone(const Zone& zone);

 private:
  struct State {
    std::unordered_map<ObjectId, Zone> zones;
    std::unordered_map<ObjectId, ObjectId> owners;
    std::unordered_map<DeviceId, ObjectId> devices;
    // The own device's zone in `zones` (whose entries are never removed, so
    // the pointer stays good): every request asks about it.
    const Zone* own_zone = nullptr;
  };
  void set_device_zone(State& state, const DeviceId& device, const ObjectId& zone_id);
  // Now, or the stored time plus one when that is later (C5).
  uint64_t next_update_time(uint64_t stored) const;

  std::shared_ptr<yro_store::noc::NocStore> noc_;
  mutable std::mutex mu_;
  State state_;
  DeviceId device_id_;
  ZoneClock clock_;
};

class ZoneFailedCache {
 public:
  explicit ZoneFailedCache(ZoneClock clock);
  // The orphan zone, its hour restarted; none once expired.
  std::optional<Zone> get(const DeviceId& device);
  // The device's orphan zone, made on its first failure (or after its entry
  // expired).
  [[nodiscard]] HalvoResult<Zone> on_zone_failed(const DeviceId& device);
  size_t len();

 private:
  struct Entry {
    Zone zone;
    ObjectId zone_id;
    uint64_t touched = 0;
  };
  void purge(uint64_t now);

  std::mutex mu_;
  std::unordered_map<DeviceId, Entry> device_zones_;
  ZoneClock clock_;
};

}  // namespace tolm_mini::zone
