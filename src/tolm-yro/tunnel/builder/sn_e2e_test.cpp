// A build all the way through the test super node: the caller knows only a
// LAN endpoint of the callee, so it calls it through the SN; the callee's
// accepting builder answers on the caller's endpoints and both containers
// turn Active. Real loopback sockets, clocks moved by hand, bounded waits.
#include <gtest/gtest.h>

#include "tolm_yro_testing/sn_rig.h"
#include "tunnel/builder/builder_test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"
#include "tolm_yro/tunnel/manager.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using protocol::test::make_identity;
using test::device_with;
using testing_sn::ClientStack;
using testing_sn::Slot;
using testing_sn::TestSn;

struct SnE2e : ::testing::Test {
  Identity a_id = make_identity(81);
  Identity b_id = make_identity(82);
  Identity sn_id = make_identity(83);
  std::shared_ptr<TestSn> sn = std::make_shared<TestSn>(sn_id, std::vector<std::string_view>{"127.0.0.1:0"});
  // Each stack announces the LAN endpoint it bound: a builder at its start
  // never dials one.
  ClientStack a{a_id, {"127.0.0.1:0"}, {.announce_udp = true}};
  ClientStack b{b_id, {"127.0.0.1:0"}, {.announce_udp = true}};
  std::string b_at = b.udp_at();

  template <class P>
  ::testing::AssertionResult pump_both(P pred, std::chrono::milliseconds limit = 3000ms) {
    return testing_sn::pump_both(a, b, pred, limit);
  }
};

TEST_F(SnE2e, ALanOnlyRemoteIsReachedThroughTheSnAndItsAcceptingBuilder) {
  // The caller learns no endpoint of the callee from the SN either: only
  // the callee's answer on the caller's endpoints can join them.
  TestSn::Behaviour quiet;
  quiet.callee = device_with(a_id, {});
  sn->set(quiet);
  sn->start();
  // The callee keeps itself online at the SN.
  auto set = a.client().reset_sn_list({sn->device()});
  auto online = std::make_shared<Slot<HalvoResult<sn::SnStatus>>>();
  set->wait_online([online](HalvoResult<sn::SnStatus> r) { online->set(std::move(r)); });
  ASSERT_TRUE(pump_both([&] { return online->has(); }));
  ASSERT_TRUE(online->get().ok());

  ASSERT_TRUE(b.stack->device_cache().add(sn->id(), sn->device()));
  auto c = b.stack->tunnel_manager().create_container(a.stack->local_desc());
  ASSERT_TRUE(c.ok());
  tolm_base::log::ScopedCapture capture;
  BuildTunnelParams params{a_id.device.desc, std::vector<DeviceId>{sn->id()}, a.stack->local_desc()};
  ASSERT_FALSE((*c)->build_send(protocol::DynamicPackage(protocol::PingTunnel{}), params, false).ok());
  ASSERT_TRUE(pump_both([&] {
    auto ca = a.stack->tunnel_manager().container_of(b_id.id);
    return (*c)->state().is_active() && ca && ca->state().is_active();
  })) << "B " << (*c)->state().to_string();
  EXPECT_TRUE(capture->contains("call nearest sn, sn="));
  // The SN's answer to the call may come after the callee's answer made
  // the tunnel: the call ends then without its "responsed" line, so only
  // the call itself is counted.
  EXPECT_EQ(sn->calls().size(), 1u);
  EXPECT_TRUE(capture->contains("AcceptTunnelBuilder{tunnel:TunnelContainer{local:" + a_id.id.to_string()));
  // The callee's tunnel toward the caller's endpoint carried the answer.
  auto ca = a.stack->tunnel_manager().container_of(b_id.id);
  auto def = ca->default_tunnel();
  ASSERT_TRUE(def.ok());
  EXPECT_TRUE((*def)->remote().eq(test::ep("udp", b_at)));
  ASSERT_EQ(sn->forwarded().size(), 1u);
  EXPECT_EQ(sn->forwarded()[0].to_peer_id, a_id.id);
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
