#pragma once
// Which zone a sending device belongs to, as the request front asks it.
// Until zones are resolved from the devices' owners, this knows the local
// device and the devices it is told share its zone; every other device is
// taken to be of another zone, as a device not found locally is.

#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_lib/non/def.h"

namespace tolm_mini::zone {

using tolm_base::DeviceId;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;

class ZoneManager {
 public:
  // `zone` is the owner of the local device's zone (the device itself when
  // it has no owner).
  ZoneManager(DeviceId local_device, ObjectId zone) : local_(local_device), zone_(zone) {}

  void add_zone_device(DeviceId device);

  // The source of a request sent by `device` for `dec` (anonymous when
  // absent): its zone and category; the caller fills in the protocol.
  boost::asio::awaitable<HalvoResult<tolm_lib::RequestSourceInfo>> resolve_source_info(
      DeviceId device, std::optional<ObjectId> dec) const;

 private:
  DeviceId local_;
  ObjectId zone_;
  mutable std::mutex mu_;
  std::set<DeviceId> zone_devices_;
};

}  // namespace tolm_mini::zone
