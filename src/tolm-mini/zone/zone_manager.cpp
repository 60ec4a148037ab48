#include "tolm_mini/zone/zone_manager.h"

namespace tolm_mini::zone {

void ZoneManager::add_zone_device(DeviceId device) {
  std::lock_guard lock(mu_);
  zone_devices_.insert(device);
}

boost::asio::awaitable<HalvoResult<tolm_lib::RequestSourceInfo>> ZoneManager::resolve_source_info(
    DeviceId device, std::optional<ObjectId> dec) const {
  bool in_zone = false;
  {
    std::lock_guard lock(mu_);
    in_zone = zone_devices_.contains(device);
  }
  tolm_lib::RequestSourceInfo source;
  if (device == local_) {
    source = tolm_lib::RequestSourceInfo::new_local_dec(dec);
  } else if (in_zone) {
    source = tolm_lib::RequestSourceInfo::new_zone_dec(dec);
  } else {
    source = tolm_lib::RequestSourceInfo::new_other_zone_dec(dec);
  }
  source.zone.device = device;
  if (device == local_ || in_zone) source.zone.zone = zone_;
  co_return source;
}

}  // namespace tolm_mini::zone
