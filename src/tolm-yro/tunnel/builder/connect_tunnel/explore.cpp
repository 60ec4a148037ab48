#include "tolm_yro/tunnel/builder/tunnel_builders.h"
#include "tolm_yro/tunnel/kinds.h"

namespace tolm_yro::tunnel::builder {

std::vector<BuildTunnelActionRef> explore_tunnel_pairs(const stack::YroStack& stack,
                                                       const std::shared_ptr<TunnelContainer>& container,
                                                       const Device& remote, const SharedBox& box,
                                                       bool static_wan_only, bool send_now) {
  return explore_tunnel_pairs(stack, container, usable_endpoints(remote, &stack.device_cache()), box,
                              static_wan_only, send_now, nullptr);
}

std::vector<BuildTunnelActionRef> explore_tunnel_pairs(const stack::YroStack& stack,
                                                       const std::shared_ptr<TunnelContainer>& container,
                                                       const std::vector<Endpoint>& remotes, const SharedBox& box,
                                                       bool static_wan_only, bool send_now,
                                                       const SendBudgetRef& budget) {
  std::vector<BuildTunnelActionRef> actions;
  if (remotes.empty()) return actions;
  const auto interval = container->config().syn_resend_interval;
  const auto scheduler = stack.scheduler();
  auto& kinds = stack.tunnel_kinds();
  std::vector<std::shared_ptr<SynUdpTunnel>> held;

  // Every local UDP interface with every remote UDP endpoint of its IP
  // version, before any TCP pair; without a first box there is nothing to
  // send on them.
  for (const Endpoint& local : box ? kinds.udp_local_endpoints() : std::vector<Endpoint>{}) {
    for (const Endpoint& r : remotes) {
      if (!r.is_udp()) continue;
      if (local.addr().ip.is_v4() != r.addr().ip.is_v4()) continue;
      if (static_wan_only && !r.is_static_wan()) continue;
      auto made = container->create_tunnel(EndpointPair{local, r}, ProxyType::none());
      if (!made.ok() || !made->second) continue;
      auto action = SynUdpTunnel::create(made->first, box, interval, scheduler, send_now, budget);
      if (send_now) held.push_back(action);
      actions.push_back(std::move(action));
    }
  }
  // TCP pairs do not depend on the listeners: one per remote endpoint, from
  // the unspecified address of its family.
  for (const Endpoint& r : remotes) {
    if (!r.is_tcp()) continue;
    if (static_wan_only && !r.is_static_wan()) continue;
    auto made = container->create_tunnel(EndpointPair{Endpoint::default_tcp(r), r}, ProxyType::none());
    if (!made.ok() || !made->second) continue;
    (void)kinds.tcp_connect(made->first);
    actions.push_back(std::make_shared<ConnectTunnel>(made->first));
  }
  // Every tunnel is made before the first answer can come back on one.
  for (const auto& a : held) a->start();
  return actions;
}

}  // namespace tolm_yro::tunnel::builder
