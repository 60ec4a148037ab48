#pragma once
// The TCP tunnel on the real stack and tunnel container: what the stack's
// TunnelKinds calls for the TCP side. The container is the tunnel's owner
// (held only while the tunnel can still report), the stack its host (held
// weakly: once it is gone the tunnel's tasks end).

#include <memory>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_yro/protocol/dynamic_package.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/tunnel/tcp.h"
#include "tolm_yro/tunnel/tunnel.h"
#include "tolm_yro/types/endpoint_pair.h"

namespace tolm_yro::tunnel {

class TunnelContainer;

namespace tcp_kinds {

// A new TCP tunnel of `container` for `pair`.
[[nodiscard]] HalvoResult<DynamicTunnel> new_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                                    const types::EndpointPair& pair);
// An accepted connection with the packages of its first box, for a TCP tunnel.
[[nodiscard]] HalvoResult<void> accept_interface(const DynamicTunnel& tunnel, const interface::AcceptInterface& iface,
                                                 const std::vector<protocol::DynamicPackage>& packages);
[[nodiscard]] HalvoResult<void> connect(const DynamicTunnel& tunnel);

// The container as a TCP tunnel's owner, and the stack as its host.
std::shared_ptr<TcpTunnelOwner> owner_of(const std::shared_ptr<TunnelContainer>& container);
[[nodiscard]] HalvoResult<std::shared_ptr<TcpTunnelStack>> host_of(const stack::WeakYroStack& stack);

}  // namespace tcp_kinds
}  // namespace tolm_yro::tunnel
