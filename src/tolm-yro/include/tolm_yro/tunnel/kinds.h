#pragma once
// What a tunnel container needs of the net listener and of the two tunnel
// kinds beyond `Tunnel`: the stack's own endpoints, making a UDP or TCP
// tunnel for an endpoint pair, and the few kind-specific calls incoming
// traffic makes (a UDP box or raw data, an accepted TCP connection, a
// reverse connect). The stack holds one; tests install fake tunnels through
// it, and the stack's own forwards to the UDP and TCP tunnels.

#include <memory>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_yro/history/mix_aes_key.h"
#include "tolm_yro/protocol/package_box.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/tunnel/tunnel.h"
#include "tolm_yro/types/endpoint_pair.h"

namespace tolm_yro::interface {
struct AcceptInterface;
}

namespace tolm_yro::tunnel {

class TunnelContainer;
using types::EndpointPair;

class TunnelKinds {
 public:
  virtual ~TunnelKinds() = default;

  // The current net listener's endpoints: every interface's local endpoint
  // and every known outer endpoint.
  virtual std::vector<Endpoint> local_endpoints() const = 0;
  // The local endpoint of every UDP interface, in the listener's order (the
  // builders pair them with a remote's endpoints).
  virtual std::vector<Endpoint> udp_local_endpoints() const { return {}; }
  // A new UDP tunnel over the UDP interface whose local endpoint is
  // pair.local; NotFound "udp interface not found" when there is none.
  [[nodiscard]] virtual HalvoResult<DynamicTunnel> new_udp_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                                                  const EndpointPair& pair,
                                                                  const ProxyType& proxy) = 0;
  [[nodiscard]] virtual HalvoResult<DynamicTunnel> new_tcp_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                                                  const EndpointPair& pair) = 0;

  // A box that arrived on a UDP tunnel's pair; the tunnel takes its packages.
  [[nodiscard]] virtual HalvoResult<void> udp_on_package_box(const DynamicTunnel& tunnel,
                                                             protocol::PackageBox&& box) = 0;
  // A valid receipt of raw data under `key` (no exchange, no timestamp),
  // `received` bytes as it arrived.
  [[nodiscard]] virtual HalvoResult<void> udp_active(const DynamicTunnel& tunnel, const history::MixAesKey& key,
                                                     size_t received) = 0;
  // An accepted connection for a TCP tunnel, with the packages of its first box.
  [[nodiscard]] virtual HalvoResult<void> tcp_accept_interface(
      const DynamicTunnel& tunnel, const interface::AcceptInterface& iface,
      const std::vector<protocol::DynamicPackage>& packages) = 0;
  [[nodiscard]] virtual HalvoResult<void> tcp_connect(const DynamicTunnel& tunnel) = 0;
};

// The stack's own: the net manager's endpoints and interfaces, UdpTunnel and
// TcpTunnel. Without a net manager it has no endpoints and makes no tunnel.
std::shared_ptr<TunnelKinds> make_stack_tunnel_kinds(stack::WeakYroStack stack);

}  // namespace tolm_yro::tunnel
