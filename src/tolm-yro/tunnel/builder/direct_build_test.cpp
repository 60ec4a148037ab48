// Direct builds on loopback with real UDP interfaces and the stack's own
// builders: a known remote reached through build_send, the first box
// resent on the manual clock while nobody answers, and what a SynUdpTunnel
// does on a tunnel that is already Active.
#include <gtest/gtest.h>

#include "tunnel/builder/loopback_rig.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"
#include "tolm_yro/tunnel/udp.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using protocol::test::secp_identity;
using protocol::test::secp_identity2;
using test::device_with;
using test::ep;
using test::open_peer;
using test::pump_until;
using test::SilentSocket;
using test::some_package;

TEST(DirectBuildTest, AKnownWanRemoteGoesActiveThroughBuildSend) {
  auto a = open_peer(secp_identity());
  auto b = open_peer(secp_identity2());
  auto c = a->manager().create_container(b->id->device);
  ASSERT_TRUE(c.ok());
  const Device b_known = device_with(*b->id, {test::in_area(b->local(), tolm_base::base::endpoint::EndpointArea::Wan)});
  BuildTunnelParams params{b->id->device.desc, std::nullopt, b_known};
  auto sent = (*c)->build_send(some_package(), params, false);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().code(), tolm_base::HalvoErrorCode::Pending);
  ASSERT_TRUE(pump_until({a.get(), b.get()}, [&] {
    auto cb = b->manager().container_of(a->id->id);
    return (*c)->state().is_active() && cb && cb->state().is_active();
  }));
  // The container of a builder that succeeded sends at once.
  EXPECT_TRUE((*c)->build_send(some_package(), params, false).ok());
}

// With no super node to call, a known remote's LAN endpoints are dialled:
// they are all a device's own description names.
TEST(DirectBuildTest, AKnownLanRemoteGoesActiveWhenThereIsNoSuperNode) {
  auto a = open_peer(secp_identity());
  auto b = open_peer(secp_identity2());
  auto c = a->manager().create_container(b->id->device);
  ASSERT_TRUE(c.ok());
  const Device b_known = device_with(*b->id, {test::in_area(b->local(), tolm_base::base::endpoint::EndpointArea::Lan)});
  BuildTunnelParams params{b->id->device.desc, std::nullopt, b_known};
  ASSERT_FALSE((*c)->build_send(some_package(), params, false).ok());
  ASSERT_TRUE(pump_until({a.get(), b.get()}, [&] {
    auto cb = b->manager().container_of(a->id->id);
    return (*c)->state().is_active() && cb && cb->state().is_active();
  }));
}

TEST(DirectBuildTest, TheFirstBoxIsResentEveryIntervalUntilTheTunnelGivesUp) {
  auto a = open_peer(secp_identity());
  SilentSocket silent;
  auto c = a->manager().create_container(secp_identity2().device);
  ASSERT_TRUE(c.ok());
  const Endpoint there = test::wan("udp", "127.0.0.1:" + std::to_string(silent.port));
  BuildTunnelParams params{secp_identity2().device.desc, std::nullopt, device_with(secp_identity2(), {there})};
  ASSERT_FALSE((*c)->build_send(some_package(), params, false).ok());
  a->scheduler->run_due();  // the build and the first send
  EXPECT_EQ(silent.drain(), 2u);  // the first box and the ping behind it
  const auto& config = a->stack->config().tunnel;
  ASSERT_EQ(config.syn_resend_interval, 200ms);
  a->scheduler->advance(199ms);
  EXPECT_EQ(silent.drain(), 0u);
  a->scheduler->advance(1ms);
  EXPECT_EQ(silent.drain(), 1u);
  a->scheduler->advance(800ms);
  EXPECT_EQ(silent.drain(), 4u);
  // The tunnel's own connecting limit ends it; nothing is sent after.
  a->scheduler->advance(config.udp_connect_timeout);
  const size_t rest = silent.drain();
  EXPECT_GE(rest, 19u);
  EXPECT_LE(rest, 21u);
  a->scheduler->advance(2s);
  EXPECT_EQ(silent.drain(), 0u);
}

TEST(DirectBuildTest, ASynOnAnActiveTunnelTakesANewKeyOrSendsNothing) {
  auto a = open_peer(secp_identity());
  SilentSocket silent;
  auto c = a->manager().create_container(secp_identity2().device);
  ASSERT_TRUE(c.ok());
  const Endpoint there = ep("udp", "127.0.0.1:" + std::to_string(silent.port));
  auto made = (*c)->create_tunnel(EndpointPair{a->local(), there}, ProxyType::none());
  ASSERT_TRUE(made.ok());
  auto udp = tunnel_as<UdpTunnel>(made->first);
  ASSERT_TRUE(udp);
  const auto old_key = protocol::test::counting_pair(10);
  ASSERT_TRUE(udp->active(old_key, false, 5).ok());

  struct Case {
    history::MixAesKey key;
    bool replaced;
  };
  for (const auto& k : {Case{old_key, false}, Case{protocol::test::counting_pair(40), true}}) {
    auto box = std::make_shared<protocol::PackageBox>(secp_identity2().id, k.key);
    auto action = SynUdpTunnel::create(made->first, box, 200ms, a->stack->scheduler());
    EXPECT_EQ(action->resending(), !k.replaced);
    a->scheduler->run_due();
    a->scheduler->advance(1s);
    EXPECT_EQ(action->sends(), 0u);
    ASSERT_TRUE(udp->key().has_value());
    EXPECT_TRUE(udp->key()->same_key(k.key));
  }
  EXPECT_EQ(silent.drain(), 0u);
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
