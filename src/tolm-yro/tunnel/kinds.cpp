#include "tolm_yro/tunnel/kinds.h"

namespace tolm_yro::tunnel {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {
HalvoError unbuilt(const char* what) { return HalvoError(HalvoErrorCode::NotSupport, std::string(what) + " not built"); }
}  // namespace

HalvoResult<DynamicTunnel> UnbuiltTunnelKinds::new_udp_tunnel(const std::shared_ptr<TunnelContainer>&,
                                                              const EndpointPair&, const ProxyType&) {
  return HalvoError(HalvoErrorCode::NotFound, "udp interface not found");
}
HalvoResult<DynamicTunnel> UnbuiltTunnelKinds::new_tcp_tunnel(const std::shared_ptr<TunnelContainer>&,
                                                              const EndpointPair&) {
  return unbuilt("tcp tunnel");
}
HalvoResult<void> UnbuiltTunnelKinds::udp_on_package_box(const DynamicTunnel&, const protocol::PackageBox&) {
  return unbuilt("udp tunnel");
}
HalvoResult<void> UnbuiltTunnelKinds::udp_active(const DynamicTunnel&, const history::MixAesKey&) {
  return unbuilt("udp tunnel");
}
HalvoResult<void> UnbuiltTunnelKinds::tcp_accept_interface(const DynamicTunnel&, const interface::AcceptInterface&,
                                                           const std::vector<protocol::DynamicPackage>&) {
  return unbuilt("tcp tunnel");
}
HalvoResult<void> UnbuiltTunnelKinds::tcp_connect(const DynamicTunnel&) { return unbuilt("tcp tunnel"); }

}  // namespace tolm_yro::tunnel
