// The proxy manager of a made stack, over the routes the making gives it:
// the device cache and the tunnel containers.

#include <gtest/gtest.h>

#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/pn/client/proxy_manager.h"
#include "tolm_yro/sn/device_cache.h"

namespace tolm_yro::pn::client {
namespace {

using protocol::test::secp_identity;
using protocol::test::secp_identity2;
using stack::test::ep;
using tolm_base::HalvoErrorCode;

TEST(ProxyManagerTest, ListsAndDeviceCache) {
  auto t = stack::test::make_test_stack(secp_identity(), {ep("udp", "127.0.0.1:8000")});
  auto& pm = t.stack->proxy_manager();
  // A passive proxy joins the active list too, and repeats are kept: one passive and one active
  // add of the same device read back as one passive and two active entries.
  pm.add_passive_proxy(secp_identity2().device);
  pm.add_active_proxy(secp_identity2().device);
  EXPECT_EQ(pm.passive_proxies(), std::vector<DeviceId>{secp_identity2().id});
  EXPECT_EQ(pm.active_proxies(), (std::vector<DeviceId>{secp_identity2().id, secp_identity2().id}));
  // The manager reaches the cache through the add route that YroStack::create gives it, so this
  // covers that wiring as well.
  EXPECT_TRUE(t.stack->device_cache().get(secp_identity2().id).has_value());
}

TEST(ProxyManagerTest, Boxes) {
  auto t = stack::test::make_test_stack(secp_identity(), {ep("udp", "127.0.0.1:8000")});
  auto& pm = t.stack->proxy_manager();
  const auto local = ep("udp", "127.0.0.1:8000");
  const auto from = ep("udp", "127.0.0.3:1");
  auto box_of = [&](std::vector<protocol::DynamicPackage> ps) {
    protocol::PackageBox b(secp_identity().id, protocol::test::counting_pair(1));
    b.append(std::move(ps));
    return b;
  };
  protocol::AckProxy ack;
  // The container is found by this id: the box's own remote is secp_identity, for which no
  // container is made.
  ack.to_peer_id = secp_identity2().id;
  struct Case {
    std::vector<protocol::DynamicPackage> packages;
    HalvoErrorCode code;
    std::string msg;
  };
  // Three refusals: nothing behind the Exchange, a package the manager does not take, and an
  // answer for a peer without a container.
  const Case refused[] = {
      {{protocol::Exchange{}}, HalvoErrorCode::InvalidInput, "package box without package"},
      {{protocol::SynProxy{}}, HalvoErrorCode::InvalidInput, "package box with first package SynProxy"},
      {{ack}, HalvoErrorCode::NotFound, "tunnel not exists"},
  };
  for (const auto& k : refused) {
    auto r = pm.on_package(box_of(k.packages), local, from);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), k.code);
    EXPECT_EQ(r.error().msg(), k.msg);
  }
  // Looking a container up for the refused answer must not make one.
  EXPECT_EQ(t.manager().statistic(), "TunnelCount: 0");

  // With a connecting container, the answer reaches its builder, through the stack's dispatch too.
  auto c = t.container_for(secp_identity2());
  (void)c->build_send(protocol::AckAckTunnel{}, tunnel::BuildTunnelParams{secp_identity2().device.desc, {}, {}}, false);
  // First straight into the manager, then below through the stack behind a leading Exchange, which
  // routing skips; the builder's count of 2 shows that both arrived.
  ASSERT_TRUE(pm.on_package(box_of({ack}), local, from).ok());
  auto iface = interface::UdpInterface::bind(ep("udp", "127.0.0.1:0"), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(iface.ok());
  ASSERT_TRUE(t.stack->on_udp_package_box(box_of({protocol::Exchange{}, ack}), *iface, from).ok());
  EXPECT_EQ(t.builders->made[0]->ack_proxies, 2);
}

}  // namespace
}  // namespace tolm_yro::pn::client
