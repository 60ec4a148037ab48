// A tunnel built through a relaying proxy: neither stack can reach the
// other directly (their descriptions carry no endpoint), the caller calls
// the callee through the test super node, both ask the proxy for a relay,
// and the tunnel over the relay turns Active on both sides, marked as going
// through the proxy. The relay reads every datagram's head as the key
// digest, so a box sent with its key prefix would not get through it.
// Real loopback sockets, clocks moved by hand, bounded waits.
#include <gtest/gtest.h>

#include <algorithm>

#include "tolm_yro_testing/sn_rig.h"
#include "tolm_yro_testing/test_proxy.h"
#include "tunnel/builder/builder_test_util.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/pn/client/proxy_manager.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/tunnel/manager.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using protocol::test::make_identity;
using test::device_with;
using testing_proxy::TestProxy;
using testing_sn::ClientStack;
using testing_sn::Slot;
using testing_sn::TestSn;

struct ProxyRelay : ::testing::Test {
  Identity a_id = make_identity(84);  // the callee
  Identity b_id = make_identity(85);  // the caller
  Identity sn_id = make_identity(86);
  Identity proxy_id = make_identity(87);
  std::shared_ptr<TestSn> sn = std::make_shared<TestSn>(sn_id, std::vector<std::string_view>{"127.0.0.1:0"});
  std::shared_ptr<TestProxy> proxy = std::make_shared<TestProxy>(proxy_id);
  ClientStack a{a_id, {"127.0.0.1:0"}, {.device = device_with(a_id, {})}};
  ClientStack b{b_id, {"127.0.0.1:0"}, {.device = device_with(b_id, {})}};

  template <class P>
  ::testing::AssertionResult pump_both(P pred, std::chrono::milliseconds limit = 3000ms) {
    return testing_sn::pump_both(a, b, pred, limit);
  }
  template <class P>
  bool advance_both(P pred, std::chrono::milliseconds span) {
    return testing_sn::advance_both(a, b, pred, span);
  }

  void SetUp() override {
    // The SN tells the caller nothing of the callee's endpoints.
    TestSn::Behaviour quiet;
    quiet.callee = device_with(a_id, {});
    sn->set(quiet);
    sn->start();
    proxy->start();
    // The callee stays online at the SN, which also tells it its outer
    // endpoint: only an interface that knows one may ask a proxy.
    auto set = a.client().reset_sn_list({sn->device()});
    auto online = std::make_shared<Slot<HalvoResult<sn::SnStatus>>>();
    set->wait_online([online](HalvoResult<sn::SnStatus> r) { online->set(std::move(r)); });
    ASSERT_TRUE(pump_both([&] { return online->has() && a.listener->udp().front().outer().has_value(); }));
    ASSERT_TRUE(online->get().ok());
    (void)b.listener->udp().front().update_outer(b.listener->udp().front().local());
    // The caller uses the proxy; the callee finds it in its cache.
    b.stack->proxy_manager().add_active_proxy(proxy->device());
    ASSERT_TRUE(a.stack->device_cache().add(proxy->id(), proxy->device()));
    ASSERT_TRUE(b.stack->device_cache().add(sn->id(), sn->device()));
  }

  TunnelContainerRef build_from_b() {
    auto c = b.stack->tunnel_manager().create_container(a.stack->local_desc());
    EXPECT_TRUE(c.ok());
    BuildTunnelParams params{a_id.device.desc, std::vector<DeviceId>{sn->id()}, device_with(a_id, {})};
    EXPECT_FALSE((*c)->build_send(protocol::DynamicPackage(protocol::PingTunnel{}), params, false).ok());
    return *c;
  }
};

TEST_F(ProxyRelay, ATunnelBuiltThroughTheRelayIsActiveOnBothSidesAndCarriesDatagrams) {
  // The callee's request waits until the caller's first box reached the
  // relay: that box is the one that holds an Exchange for the callee.
  proxy->hold(a_id.id);
  auto cb = build_from_b();
  ASSERT_TRUE(advance_both([&] { return proxy->unpaired() + proxy->unmatched() > 0; }, 3000ms));
  EXPECT_EQ(proxy->unmatched(), 0u) << "the caller's first box through the relay began with a key prefix";
  proxy->hold(std::nullopt);
  TunnelContainerRef ca;
  ASSERT_TRUE(advance_both(
      [&] {
        ca = a.stack->tunnel_manager().container_of(b_id.id);
        return cb->state().is_active() && ca && ca->state().is_active();
      },
      3000ms))
      << "B " << cb->state().to_string();

  // Both sides asked, with the one key of the build, and got one relay.
  const auto askers = proxy->askers();
  EXPECT_NE(std::find(askers.begin(), askers.end(), a_id.id), askers.end());
  EXPECT_NE(std::find(askers.begin(), askers.end(), b_id.id), askers.end());
  const auto syns = proxy->syn_proxies();
  for (const auto& syn : syns) {
    EXPECT_EQ(syn.seq, syns[0].seq);
    EXPECT_TRUE(syn.mix_key == syns[0].mix_key);
  }
  ASSERT_EQ(proxy->relay_endpoints().size(), 1u);
  const Endpoint relay = proxy->relay_endpoints()[0];

  // Each side's default tunnel goes to the relay, marked with the proxy.
  for (const auto& [name, container] : {std::pair{"B", cb}, std::pair{"A", ca}}) {
    auto def = container->default_tunnel();
    ASSERT_TRUE(def.ok()) << name;
    EXPECT_TRUE((*def)->remote().eq(relay)) << name << " " << (*def)->remote().to_string();
    EXPECT_EQ((*def)->proxy(), ProxyType::active(proxy->id())) << name;
    EXPECT_TRUE((*def)->state().is_active()) << name;
  }

  // Datagrams cross the relay both ways, in boxes and as raw data.
  auto va = a.stack->datagram_manager().bind(7001);
  auto vb = b.stack->datagram_manager().bind(7002);
  ASSERT_TRUE(va.ok() && vb.ok());
  const size_t before = proxy->relayed().size();
  const std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
  const std::vector<uint8_t> back{'b', 'a', 'c', 'k'};
  datagram::DatagramOptions boxed;
  ASSERT_TRUE((*vb)->send_to(hello, boxed, a_id.id, 7001).ok());
  datagram::DatagramOptions raw;
  raw.plaintext = true;
  ASSERT_TRUE((*va)->send_to(back, raw, b_id.id, 7002).ok());
  std::vector<datagram::ReceivedDatagram> at_a, at_b;
  ASSERT_TRUE(pump_both([&] {
    for (auto& d : (*va)->take_received()) at_a.push_back(std::move(d));
    for (auto& d : (*vb)->take_received()) at_b.push_back(std::move(d));
    return !at_a.empty() && !at_b.empty();
  }));
  EXPECT_EQ(at_a[0].data, hello);
  EXPECT_EQ(at_a[0].source, b_id.id);
  EXPECT_EQ(at_b[0].data, back);
  EXPECT_EQ(at_b[0].source, a_id.id);

  const auto relayed = proxy->relayed();
  ASSERT_GE(relayed.size(), before + 2);
  const Endpoint at_a_side = a.listener->udp().front().local();
  const Endpoint at_b_side = b.listener->udp().front().local();
  bool box_to_a = false, raw_to_b = false;
  for (size_t i = before; i < relayed.size(); ++i) {
    box_to_a = box_to_a || (!relayed[i].raw && relayed[i].to.eq(at_a_side) && relayed[i].from.eq(at_b_side));
    raw_to_b = raw_to_b || (relayed[i].raw && relayed[i].to.eq(at_b_side) && relayed[i].from.eq(at_a_side));
  }
  EXPECT_TRUE(box_to_a);
  EXPECT_TRUE(raw_to_b);
  // Every datagram at the relay began with the key digest: none carried a
  // key prefix.
  EXPECT_EQ(proxy->unmatched(), 0u);
  EXPECT_EQ(proxy->bad_exchanges(), 0u);
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
