/*
 * Shared pieces for all tunnel kinds: state and proxy texts, default batch sends built on the
 * single-item sends, and the check that turns a tunnel into an ActiveTunnel. The batch calls go
 * through the virtual send_package and send_raw_data, so each implementation gets them from its
 * own single send.
 */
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

namespace {

// Sends each item alone: how many went; none of a non-empty list is the
// first failure.
template <class Items, class Send>
HalvoResult<size_t> send_each(Items& items, Send send) {
  // With three items of which the second fails, the result is 2 and the error is dropped; an empty
  // list gives 0, not an error.
  size_t sent = 0;
  std::optional<HalvoError> first_failure;
  for (auto& item : items) {
    auto r = send(item);
    if (r.ok()) {
      ++sent;
    } else if (!first_failure) {
      first_failure = std::move(r).error();
    }
  }
  if (sent == 0 && first_failure) return std::move(*first_failure);
  return sent;
}

}  // namespace

HalvoResult<size_t> Tunnel::send_packages(std::span<protocol::DynamicPackage> packages) {
  // Each package is moved out of the caller's span, including those whose send fails.
  return send_each(packages, [this](protocol::DynamicPackage& p) { return send_package(std::move(p)); });
}

HalvoResult<size_t> Tunnel::send_raw_data_list(std::span<const std::span<uint8_t>> bufs) {
  return send_each(bufs, [this](std::span<uint8_t> buf) { return send_raw_data(buf); });
}

DeviceId TunnelOwner::local_device_id() const {
  auto id = tolm_base::device_id(local_device().desc);
  return id ? *id : DeviceId();
}

HalvoResult<ActiveTunnel> wrap_active(const DynamicTunnel& tunnel) {
  // Read once, so the timestamp belongs to the same state that was checked.
  TunnelState s = tunnel->state();
  if (!s.is_active()) return HalvoError(HalvoErrorCode::ErrorState, "tunnel's dead");
  return ActiveTunnel{tunnel, s.remote_timestamp()};
}

}  // namespace tolm_yro::tunnel
