/*
 * Exercises NetListener on real loopback and wildcard sockets: which list entries get bound, how
 * port mappings are used up, how an outer address learned on UDP reaches TCP, and what a reset
 * changes. Entries ask for port 0 where a socket should bind, so the kernel picks free ports and
 * the tests read them back from local(). The ep, udp and tcp helpers build the endpoints, with the
 * area deciding whether an entry counts as mapped, WAN or default.
 */
#include "tolm_yro/interface/net_listener.h"

#include <gtest/gtest.h>

#include "tolm_yro_testing/test_util.h"

namespace tolm_yro::interface {
namespace {

using tolm_base::EndpointArea;
using tolm_base::HalvoErrorCode;
using tolm_base::Protocol;
using tolm_base::SocketAddr;

Endpoint ep(Protocol p, std::string_view addr, EndpointArea area = EndpointArea::Lan) {
  auto a = SocketAddr::from_str(addr);
  // A bad address literal marks the test failed but does not stop it, so the next line falls back
  // to an empty address instead of reading a missing value.
  EXPECT_TRUE(a.ok()) << addr;
  Endpoint e = Endpoint::from_protocol_addr(p, a.ok() ? *a : SocketAddr{});
  e.set_area(area);
  return e;
}
Endpoint udp(std::string_view a, EndpointArea area = EndpointArea::Lan) { return ep(Protocol::Udp, a, area); }
Endpoint tcp(std::string_view a, EndpointArea area = EndpointArea::Lan) { return ep(Protocol::Tcp, a, area); }

const DeviceId& local_id() { return protocol::test::secp_identity().id; }

TEST(NetListenerTest, BindsTheConfiguredList) {
  // Sockets that hold a port, so an entry for it fails.
  auto taken_udp = UdpInterface::bind(udp("127.0.0.1:0"), std::nullopt, std::nullopt, {});
  // TcpListener::bind already listens, so a second bind to this port fails although both sockets
  // set SO_REUSEADDR.
  auto taken_tcp = TcpListener::bind(tcp("127.0.0.1:0"), std::nullopt, std::nullopt);
  ASSERT_TRUE(taken_udp.ok() && taken_tcp.ok());
  const std::string busy_udp = taken_udp->local().addr().to_string();
  const std::string busy_tcp = taken_tcp->local().addr().to_string();
  const Endpoint wan = udp("1.2.3.4:8000", EndpointArea::Mapped);

  struct Case {
    const char* name;
    std::vector<Endpoint> list;
    size_t udp, tcp;              // bound; both 0: the open fails ...
    HalvoErrorCode code = HalvoErrorCode::Ok;  // ... with this code
    std::string msg = {};
  };
  // A bad entry costs only itself, or its pair when it is a mapped one, because open is called
  // with its default failure policy. In "mapped + tcp" the UDP WAN entry pairs with the TCP one,
  // the protocols differ, both are dropped, and the last entry gives the one UDP socket.
  std::vector<Case> cases = {
      {"mapped pair", {wan, udp("127.0.0.1:0")}, 1, 0},
      {"mapped last", {udp("127.0.0.1:0"), wan}, 1, 0},
      {"mapped alone", {wan}, 0, 0, HalvoErrorCode::InvalidParam,
       "mapped wan endpoint " + wan.to_string() + " has no local endpoint"},
      {"mapped + tcp", {wan, tcp("127.0.0.1:0"), udp("127.0.0.1:0")}, 1, 0},
      {"mapped + wan", {wan, udp("5.6.7.8:1", EndpointArea::Wan), tcp("127.0.0.1:0")}, 0, 1},
      {"port in use", {tcp(busy_tcp), tcp("127.0.0.1:0")}, 0, 1},
      {"none", {udp(busy_udp)}, 0, 0, HalvoErrorCode::AddrInUse},
      {"empty", {}, 0, 0, HalvoErrorCode::InvalidParam, "no endpoint"},
      {"unknown protocol", {ep(Protocol::Unk, "127.0.0.1:0"), udp("[::1]:0")}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = NetListener::open(local_id(), {}, c.list, std::nullopt);
    if (c.udp + c.tcp == 0) {
      ASSERT_FALSE(l.ok());
      EXPECT_EQ(l.error().code(), c.code);
      if (!c.msg.empty()) {
        EXPECT_EQ(l.error().msg(), c.msg);
      }
      continue;
    }
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    EXPECT_EQ(l->udp().size(), c.udp);
    EXPECT_EQ(l->tcp().size(), c.tcp);
    // The entries asked for port 0, so a non-zero port shows that the bound port was read back.
    for (const auto& u : l->udp()) EXPECT_NE(u.local().addr().port, 0);
  }

  auto pair = NetListener::open(local_id(), {}, {wan, udp("127.0.0.1:0")}, std::nullopt);
  ASSERT_TRUE(pair.ok());
  EXPECT_TRUE(pair->udp()[0].outer()->eq(wan));
  EXPECT_EQ(pair->udp()[0].local().addr().ip.to_string(), "127.0.0.1");
}

TEST(NetListenerTest, PortMappingEntriesAreUsedOnce) {
  const Endpoint wan = tcp("1.2.3.4:8000", EndpointArea::Mapped);
  PortMapping mapping = {{wan, 9000}, {tcp("127.0.0.1:0"), 9001}};
  auto l = NetListener::open(local_id(), {},
                             {wan, tcp("127.0.0.1:0"), tcp("127.0.0.1:0"), tcp("127.0.0.1:0")}, mapping);
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->tcp().size(), 3u);
  EXPECT_EQ(l->tcp()[0].mapping_port(), 9000);
  EXPECT_EQ(l->tcp()[1].mapping_port(), 9001);
  EXPECT_EQ(l->tcp()[2].mapping_port(), std::nullopt);
}

// An outer endpoint learned on UDP reaches the TCP listeners it holds for,
// and the announced list follows.
TEST(NetListenerTest, OuterEndpointsFlowFromUdpToTcp) {
  PortMapping mapping = {{tcp("127.0.0.1:0"), 9000}};
  auto l = NetListener::open(local_id(), {},
                             {udp("127.0.0.1:0"), tcp("127.0.0.1:0"), tcp("127.0.0.1:0"), udp("[::1]:0"),
                              tcp("[::1]:0")},
                             mapping);
  ASSERT_TRUE(l.ok());
  const auto& u4 = l->udp()[0];
  const auto& u6 = l->udp()[1];
  const auto& t4_mapped = l->tcp()[0];
  const auto& t4 = l->tcp()[1];
  const auto& t6 = l->tcp()[2];
  EXPECT_EQ(l->endpoints().size(), 3u);  // the IPv4 locals only

  EXPECT_TRUE(l->update_outer(u4.local(), udp("5.6.7.8:1000")));
  EXPECT_FALSE(l->update_outer(u4.local(), udp("5.6.7.8:1000")));
  EXPECT_FALSE(l->update_outer(udp("127.0.0.1:1"), udp("5.6.7.8:1000")));
  EXPECT_TRUE(t4_mapped.outer()->eq(tcp("5.6.7.8:9000")));
  EXPECT_FALSE(t4.outer().has_value());
  EXPECT_FALSE(t6.outer().has_value());

  EXPECT_TRUE(l->update_outer(u6.local(), udp("[2001:db8::1]:1000")));
  Endpoint t6_outer = tcp("[2001:db8::1]:1000");
  // For IPv6 the listener's own port replaces the 1000 seen on UDP.
  t6_outer.mut_addr().port = t6.local().addr().port;
  EXPECT_TRUE(t6.outer()->eq(t6_outer));

  std::vector<std::string> announced;
  for (const auto& e : l->endpoints()) announced.push_back(e.addr().to_string());
  // UDP comes before TCP, and a local address before its outer one; the two IPv6 locals do not
  // appear.
  std::vector<std::string> want = {
      u4.local().addr().to_string(), "5.6.7.8:1000",      "[2001:db8::1]:1000",
      t4_mapped.local().addr().to_string(), "5.6.7.8:9000", t4.local().addr().to_string(),
      t6_outer.addr().to_string()};
  EXPECT_EQ(announced, want);
}

TEST(NetListenerTest, ResetMovesOnlyTheMatchingInterfaces) {
  auto l = NetListener::open(local_id(), {},
                             {udp("0.0.0.0:0", EndpointArea::Default), tcp("0.0.0.0:0", EndpointArea::Default)},
                             std::nullopt);
  ASSERT_TRUE(l.ok());
  const uint16_t port = l->udp()[0].local().addr().port;
  Endpoint moved = udp("127.0.0.1:0", EndpointArea::Default);
  // reset matches on version, protocol and port, so the new address has to carry the port already
  // bound. The TCP listener differs in protocol and is left as it was.
  moved.mut_addr().port = port;
  Endpoint tcp_before = l->tcp()[0].local();
  // Sets an outer address first, so that the reset below has one to clear.
  ASSERT_TRUE(l->update_outer(l->udp()[0].local(), udp("5.6.7.8:1")));

  // A list with a non-default endpoint changes nothing.
  auto same = l->reset(std::vector<Endpoint>{udp("127.0.0.1:1")});
  EXPECT_TRUE(same.udp()[0].local().eq(l->udp()[0].local()));
  EXPECT_TRUE(same.udp()[0].outer().has_value());

  auto reset = l->reset(std::vector<Endpoint>{moved});
  EXPECT_TRUE(reset.udp()[0].local().eq(moved));
  EXPECT_FALSE(reset.udp()[0].outer().has_value());
  EXPECT_TRUE(reset.udp()[0].ptr_eq(l->udp()[0]));  // the same socket
  EXPECT_TRUE(reset.tcp()[0].local().eq(tcp_before));
  EXPECT_EQ(reset.to_string(), "NetListener{local:" + local_id().to_string() + "}");
}

}  // namespace
}  // namespace tolm_yro::interface
