#pragma once
// Building a tunnel through a proxy device that relays UDP: the builder of
// a remote's container makes one ProxyBuilder and asks it to try each proxy
// it knows. Per proxy a SynProxyTunnel sends SynProxy (every
// tunnel.syn_resend_interval, for at most tunnel.udp.connect_timeout, then
// the proxy's keys are reset) until the proxy's AckProxy names a relay
// endpoint; a UDP tunnel to that endpoint, marked with the proxy, is then
// built like a direct one by a SynUdpTunnel with the builder's first box.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/protocol/package_box.h"
#include "tolm_yro/tunnel/builder/action.h"
#include "tolm_yro/tunnel/tunnel.h"

namespace tolm_yro::tunnel {
class TunnelContainer;
}

namespace tolm_yro::tunnel::builder {

using tolm_base::DeviceId;
using tolm_base::HalvoErrorCode;

inline constexpr std::string_view kProxyTarget = "tolm_yro::tunnel::builder::proxy";

class SynProxyTunnel final : public std::enable_shared_from_this<SynProxyTunnel> {
 public:
  struct Init {};
  struct SynProxyState {
    types::TempSeq sequence;
    SharedBox first_box;
  };
  struct SynTunnelState {};
  struct Canceled {
    HalvoErrorCode code;
  };
  using State = std::variant<Init, SynProxyState, SynTunnelState, Canceled>;

  SynProxyTunnel(std::shared_ptr<TunnelContainer> container, interface::UdpInterface iface, Endpoint proxy_endpoint,
                 ProxyType proxy);

  // SynProxyTunnel{tunnel:<container>, proxy:<proxy>}
  std::string to_string() const;
  const ProxyType& proxy() const { return proxy_; }
  const Endpoint& proxy_endpoint() const { return proxy_endpoint_; }
  State state() const;

  // Init -> SynProxy, then the resend loop on the scheduler; ErrorState
  // "tunnel's not init" in another state.
  [[nodiscard]] HalvoResult<void> start(SharedBox first_box, Device proxy_device, uint64_t remote_timestamp,
                                        types::TempSeq sequence);
  [[nodiscard]] HalvoResult<void> on_ack_proxy(const protocol::AckProxy& ack);
  // SynProxy boxes sent so far.
  uint32_t sends() const;

 private:
  void resend_step(std::shared_ptr<const protocol::PackageBox> box, types::TempSeq sequence, uint64_t deadline);

  std::shared_ptr<TunnelContainer> container_;
  interface::UdpInterface iface_;
  Endpoint proxy_endpoint_;
  ProxyType proxy_;
  DeviceId proxy_id_;
  std::string text_;
  mutable std::shared_mutex mu_;
  State state_;
  uint32_t sends_ = 0;
};
using SynProxyTunnelRef = std::shared_ptr<SynProxyTunnel>;

class ProxyBuilder final : public std::enable_shared_from_this<ProxyBuilder> {
 public:
  using Done = std::function<void(HalvoResult<void>)>;

  // The local interface is the first IPv4 UDP interface that knows its
  // outer endpoint; the sequence is that of the first box's SynTunnel.
  static std::shared_ptr<ProxyBuilder> create(const std::shared_ptr<TunnelContainer>& container,
                                              uint64_t remote_timestamp, SharedBox first_box);

  // ProxyBuilder{tunnel:<container>}
  std::string to_string() const;
  // Starts the try of one proxy; `done` runs once (maybe later, after the
  // proxy's description was searched).
  void syn_proxy(const ProxyType& proxy, Done done);
  [[nodiscard]] HalvoResult<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& sender);

  std::vector<SynProxyTunnelRef> actions() const;
  const std::optional<interface::UdpInterface>& local_interface() const { return iface_; }
  types::TempSeq sequence() const { return sequence_; }

  ProxyBuilder(std::shared_ptr<TunnelContainer> container, uint64_t remote_timestamp,
               std::optional<interface::UdpInterface> iface, SharedBox first_box, types::TempSeq sequence);

 private:
  void with_device(const ProxyType& proxy, std::optional<Device> device, Done done);

  std::shared_ptr<TunnelContainer> container_;
  uint64_t remote_timestamp_;
  std::optional<interface::UdpInterface> iface_;
  SharedBox first_box_;
  types::TempSeq sequence_;
  std::string text_;
  mutable std::shared_mutex mu_;
  std::vector<SynProxyTunnelRef> actions_;
};
using ProxyBuilderRef = std::shared_ptr<ProxyBuilder>;

}  // namespace tolm_yro::tunnel::builder
