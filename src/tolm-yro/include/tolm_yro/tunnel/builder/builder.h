#pragma once
// What a tunnel container holds of the one builder that tries to make its
// remote reachable while it is Connecting, and the factory the container
// makes its own builders with (the stack's is StackBuilderFactory of
// tunnel_builders.h; tests install a recording one).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/package_box.h"

namespace tolm_yro::tunnel {
class TunnelContainer;
struct BuildTunnelParams;
}  // namespace tolm_yro::tunnel

namespace tolm_yro::tunnel::builder {

using tolm_base::DeviceId;
using tolm_base::HalvoResult;

using tolm_base::Endpoint;

// What an accepting builder starts from: the caller's box as a super node
// relayed it, the caller's active proxies, and the endpoint that super node
// was reached on (which says whether the caller can be on this host or
// link, see types::called_endpoints).
struct CallerStart {
  protocol::PackageBox box;
  std::vector<DeviceId> active_pn_list;
  Endpoint relayed_from;
};

enum class BuilderKind : uint8_t { ConnectStream, AcceptStream, ConnectTunnel, AcceptTunnel };

class TunnelBuilder {
 public:
  virtual ~TunnelBuilder() = default;
  virtual BuilderKind kind() const = 0;
  virtual std::string to_string() const = 0;
  // An SnCalled for the container's remote while this (connect) builder
  // runs.
  [[nodiscard]] virtual HalvoResult<void> on_called(const protocol::SnCalled& called,
                                                    const protocol::PackageBox& caller_box) = 0;
  // A proxy's answer for the container's remote.
  [[nodiscard]] virtual HalvoResult<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) = 0;
  // Starts the build. The container (or the stream manager) calls it right
  // after installing the builder, with its lock released: accepting
  // builders run theirs as detached work, connect builders begin on the
  // calling thread. Connect builders get no caller; accepting builders get
  // the relayed call's.
  virtual void spawn_build(const std::optional<CallerStart>& caller) = 0;
};
using TunnelBuilderRef = std::shared_ptr<TunnelBuilder>;

class BuilderFactory {
 public:
  virtual ~BuilderFactory() = default;
  virtual TunnelBuilderRef connect_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                          const BuildTunnelParams& params) = 0;
  // For an SnCalled whose SynTunnel has `sequence`.
  virtual TunnelBuilderRef accept_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                         protocol::TempSeq sequence) = 0;
};

}  // namespace tolm_yro::tunnel::builder
