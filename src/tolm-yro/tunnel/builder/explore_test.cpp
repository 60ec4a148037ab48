// Endpoint-pair exploration over fake tunnels: which pairs get a new
// tunnel and an action, in which order, and what a second look finds.
#include <gtest/gtest.h>

#include "tunnel/builder/builder_test_util.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"

namespace tolm_yro::tunnel::builder {
namespace {

using protocol::test::secp_identity;
using protocol::test::secp_identity2;
using test::device_with;
using test::ep;
using test::wan;

// Call open before explore: it fills the stack, container and box that explore passes on. The box
// matters even though the tunnels are fakes, because exploration tries no UDP pair when it is
// null. The container outlives each explore call, so tunnels made by one call are still there for
// the next.
struct ExploreFixture : ::testing::Test {
  void open(std::vector<Endpoint> locals) {
    t = stack::test::make_test_stack(secp_identity(), std::move(locals));
    c = t.container_for(secp_identity2());
    box = std::make_shared<protocol::PackageBox>(secp_identity2().id, protocol::test::counting_pair(3));
  }
  std::vector<BuildTunnelActionRef> explore(const std::vector<Endpoint>& remote, bool static_wan) {
    return explore_tunnel_pairs(*t.stack, c, device_with(secp_identity2(), remote), box, static_wan);
  }
  static std::vector<std::string> texts(const std::vector<BuildTunnelActionRef>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) out.push_back(a->to_string());
    return out;
  }

  stack::test::TestStack t;
  TunnelContainerRef c;
  SharedBox box;
};

TEST_F(ExploreFixture, TheStaticWanFilterKeepsOnlyWanAndMappedEndpoints) {
  open({ep("udp", "192.168.1.2:5000")});
  // Both endpoints fail is_static_wan before create_tunnel is reached, so no tunnel is made, not
  // just no action returned.
  EXPECT_TRUE(explore({ep("udp", "192.168.1.9:6000"), ep("tcp", "192.168.1.9:6001")}, true).empty());
  EXPECT_TRUE(t.kinds->made.empty());

  auto mapped = test::in_area(ep("udp", "5.6.7.8:6000"), tolm_base::base::endpoint::EndpointArea::Mapped);
  auto tcp_remote = wan("tcp", "5.6.7.8:6001");
  // The plain UDP endpoint comes first yet leaves no entry. The mapped one pairs with the single
  // interface, and the TCP one starts from default_tcp, not from that interface.
  auto actions = explore({ep("udp", "192.168.1.9:6000"), mapped, tcp_remote}, true);
  EXPECT_EQ(texts(actions),
            (std::vector<std::string>{"SynUdpTunnel{tunnel:UdpTunnel{local:" + ep("udp", "192.168.1.2:5000").to_string() +
                                          ",remote:" + mapped.to_string() + "}}",
                                      "ConnectTunnel{tunnel:TcpTunnel{local:" +
                                          Endpoint::default_tcp(tcp_remote).to_string() +
                                          ",remote:" + tcp_remote.to_string() + "}}"}));
}

TEST_F(ExploreFixture, EveryInterfaceMeetsEveryEndpointOnceAndTcpComesLast) {
  open({ep("udp", "192.168.1.2:5000"), ep("udp", "192.168.1.3:5000")});
  const std::vector<Endpoint> remote = {ep("udp", "10.0.0.1:1"), ep("tcp", "10.0.0.1:2"), ep("udp", "10.0.0.2:1"),
                                        ep("udp", "10.0.0.3:1")};
  auto first = explore(remote, false);
  // Two interfaces times three UDP remotes give 6 actions, and the one TCP remote adds a seventh.
  // Interfaces are the outer loop, so 0 to 2 belong to the first and 3 to 5 to the second; index 2
  // is therefore the third UDP remote. The TCP remote is listed second but lands at index 6.
  ASSERT_EQ(first.size(), 7u);
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(first[i]->local().is_udp()) << i;
  EXPECT_TRUE(first[0]->local().eq(ep("udp", "192.168.1.2:5000")));
  EXPECT_TRUE(first[3]->local().eq(ep("udp", "192.168.1.3:5000")));
  EXPECT_TRUE(first[2]->remote().eq(ep("udp", "10.0.0.3:1")));
  EXPECT_TRUE(first[6]->remote().eq(ep("tcp", "10.0.0.1:2")));
  EXPECT_EQ(t.kinds->made.size(), 7u);
  EXPECT_EQ(t.kinds->made.back()->connects, 1);

  // A second answer with the same endpoints finds every tunnel there.
  EXPECT_TRUE(explore(remote, false).empty());
  // Pairs that already have a tunnel are skipped before tcp_connect, so the TCP tunnel is not
  // connected twice.
  EXPECT_EQ(t.kinds->made.size(), 7u);
  EXPECT_EQ(t.kinds->made.back()->connects, 1);
}

TEST_F(ExploreFixture, AnIpv6RemoteOnIpv4InterfacesGetsOnlyItsTcpTunnel) {
  open({ep("udp", "192.168.1.2:5000")});
  auto actions = explore({ep("udp", "[2001:db8::1]:7000"), ep("tcp", "[2001:db8::1]:7001")}, false);
  // The UDP pair is dropped because the IP versions differ. The TCP pair needs no matching
  // interface: its local end is the unspecified IPv6 address with port 0.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(actions[0]->local().eq(ep("tcp", "[::]:0")));
  ASSERT_EQ(t.kinds->made.size(), 1u);
  EXPECT_EQ(t.kinds->made[0]->connects, 1);
  EXPECT_TRUE(c->tunnel_of(EndpointPair{ep("tcp", "[::]:0"), ep("tcp", "[2001:db8::1]:7001")}) != nullptr);
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
