#include "tolm_yro/tunnel/tunnel.h"

namespace tolm_yro::tunnel {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

std::string TunnelState::to_string() const {
  switch (kind_) {
    case Kind::Connecting:
      return "Connecting";
    case Kind::Active:
      return "Active(" + std::to_string(remote_timestamp_) + ")";
    case Kind::Dead:
      break;
  }
  return "Dead";
}

std::string ProxyType::to_string() const {
  switch (kind_) {
    case Kind::None:
      break;
    case Kind::Active:
      return "Active(" + proxy_.to_string() + ")";
    case Kind::Passive:
      return "Passive(" + proxy_.to_string() + ")";
  }
  return "None";
}

HalvoResult<size_t> Tunnel::send_packages(std::span<protocol::DynamicPackage> packages) {
  size_t sent = 0;
  std::optional<HalvoError> first_failure;
  for (auto& p : packages) {
    auto r = send_package(std::move(p));
    if (r.ok()) {
      ++sent;
    } else if (!first_failure) {
      first_failure = std::move(r).error();
    }
  }
  if (sent == 0 && first_failure) return std::move(*first_failure);
  return sent;
}

DeviceId TunnelOwner::local_device_id() const {
  auto id = tolm_base::device_id(local_device().desc);
  return id ? *id : DeviceId();
}

HalvoResult<ActiveTunnel> wrap_active(const DynamicTunnel& tunnel) {
  TunnelState s = tunnel->state();
  if (!s.is_active()) return HalvoError(HalvoErrorCode::ErrorState, "tunnel's dead");
  return ActiveTunnel{tunnel, s.remote_timestamp()};
}

}  // namespace tolm_yro::tunnel
