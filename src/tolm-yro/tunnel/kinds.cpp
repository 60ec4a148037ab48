/*
 * Makes UDP and TCP tunnels for a container and passes packages, activation and connects on to
 * them, using whatever interfaces the stack is listening on at that moment. UDP work is done here
 * on a UdpTunnel, while TCP work is forwarded to tcp_kinds. Calls that need interfaces fetch the
 * listener afresh and cache nothing, so they follow the stack's present state.
 */
#include "tolm_yro/tunnel/kinds.h"

#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/tcp_kinds.h"
#include "tolm_yro/tunnel/udp.h"

namespace tolm_yro::tunnel {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

class StackTunnelKinds final : public TunnelKinds {
 public:
  explicit StackTunnelKinds(stack::WeakYroStack stack) : stack_(std::move(stack)) {}

  std::vector<Endpoint> local_endpoints() const override {
    auto listener = current_listener();
    // No listener gives an empty list, so a check against it finds no remote to be ourselves.
    if (!listener) return {};
    // Every interface's own endpoint (IPv6 ones included) and the outer
    // ones: a pair toward any of them would be a tunnel to ourselves.
    std::vector<Endpoint> out = listener->endpoints();
    for (const auto& u : listener->udp()) out.push_back(u.local());
    for (const auto& t : listener->tcp()) out.push_back(t.local());
    return out;
  }

  // Narrower than local_endpoints: TCP interfaces and outer endpoints are left out.
  std::vector<Endpoint> udp_local_endpoints() const override {
    std::vector<Endpoint> out;
    auto listener = current_listener();
    if (!listener) return out;
    for (const auto& u : listener->udp()) out.push_back(u.local());
    return out;
  }

  HalvoResult<DynamicTunnel> new_udp_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                            const EndpointPair& pair, const ProxyType& proxy) override {
    auto listener = current_listener();
    if (listener) {
      for (const auto& iface : listener->udp()) {
        // Only the local side picks the interface, and the first match wins; the remote is just
        // passed on.
        if (iface.local().eq(pair.local)) return DynamicTunnel(UdpTunnel::create(container, iface, pair.remote, proxy));
      }
    }
    // Also reached when the stack or its listener is gone, not just when no interface matches.
    return HalvoError(HalvoErrorCode::NotFound, "udp interface not found");
  }

  HalvoResult<DynamicTunnel> new_tcp_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                            const EndpointPair& pair) override {
    return tcp_kinds::new_tunnel(container, pair);
  }

  HalvoResult<void> udp_on_package_box(const DynamicTunnel& tunnel, protocol::PackageBox&& box) override {
    auto udp = tunnel_as<UdpTunnel>(tunnel);
    // The box is not yet moved from here, so on NotMatch the caller still has it intact.
    if (!udp) return HalvoError(HalvoErrorCode::NotMatch, "tunnel not udp");
    return udp->on_package_box(std::move(box));
  }

  HalvoResult<void> udp_active(const DynamicTunnel& tunnel, const history::MixAesKey& key,
                               size_t received) override {
    auto udp = tunnel_as<UdpTunnel>(tunnel);
    if (!udp) return HalvoError(HalvoErrorCode::NotMatch, "tunnel not udp");
    // Recorded before activation, so the received amount counts even if active() fails.
    udp->on_raw_data_received(received);
    auto r = udp->active(key, false, std::nullopt);
    if (!r.ok()) return std::move(r).error();
    return {};
  }

  HalvoResult<void> tcp_accept_interface(const DynamicTunnel& tunnel, const interface::AcceptInterface& iface,
                                         const std::vector<protocol::DynamicPackage>& packages) override {
    return tcp_kinds::accept_interface(tunnel, iface, packages);
  }
  HalvoResult<void> tcp_connect(const DynamicTunnel& tunnel) override { return tcp_kinds::connect(tunnel); }

 private:
  // The locked pointer keeps the stack alive while the listener is fetched; an expired stack or
  // absent net manager gives nullopt.
  std::optional<interface::NetListener> current_listener() const {
    auto s = stack_.lock();
    if (!s || !s->net_manager()) return std::nullopt;
    return s->net_manager()->listener();
  }

  // Weak, so this object never keeps the stack alive.
  stack::WeakYroStack stack_;
};

}  // namespace

std::shared_ptr<TunnelKinds> make_stack_tunnel_kinds(stack::WeakYroStack stack) {
  return std::make_shared<StackTunnelKinds>(std::move(stack));
}

}  // namespace tolm_yro::tunnel
