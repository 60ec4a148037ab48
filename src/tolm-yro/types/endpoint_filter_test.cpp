/*
 * Checks the endpoint filter with two tables. One runs single addresses through the dialable,
 * loopback and link-local tests; the other passes one fixed list through called_endpoints for
 * relays of differing scope and compares the order as well as the content. Endpoints are built
 * from text by one helper and turned back into text by another, so a failed comparison prints
 * readable addresses.
 */
#include "tolm_yro/types/endpoint_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolm_yro::types {
namespace {

// Text that does not parse fails the test but still yields an endpoint with a default address, so
// the remaining cases run.
Endpoint ep(const std::string& addr, tolm_base::EndpointArea area = tolm_base::EndpointArea::Lan) {
  auto a = tolm_base::SocketAddr::from_str(addr);
  EXPECT_TRUE(a.ok()) << addr;
  auto e = Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, a.ok() ? *a : tolm_base::SocketAddr{});
  e.set_area(area);
  return e;
}

// Protocol and area are left out, and IPv6 gets no brackets: [::1]:4 becomes "::1:4".
std::vector<std::string> texts(const std::vector<Endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.addr().ip.to_string() + ":" + std::to_string(e.addr().port));
  return out;
}

TEST(EndpointFilterTest, DialableScopes) {
  // Rows sit on both sides of the range edges: febf is the last link-local prefix and fec0 is just
  // past it. Loopback and link-local addresses still count as dialable, since scope is judged
  // separately.
  struct Case {
    const char* addr;
    bool dialable, loopback, link_local;
  } cases[] = {
      {"8.8.8.8:53", true, false, false},         {"10.0.0.1:1", true, false, false},
      {"127.0.0.1:1", true, true, false},         {"127.255.0.9:1", true, true, false},
      {"169.254.3.4:1", true, false, true},       {"169.253.3.4:1", true, false, false},
      {"[::1]:1", true, true, false},             {"[::2]:1", true, false, false},
      {"[fe80::1]:1", true, false, true},         {"[febf::1]:1", true, false, true},
      {"[fec0::1]:1", true, false, false},        {"[::ffff:127.0.0.1]:1", true, true, false},
      {"[::ffff:169.254.0.1]:1", true, false, true}, {"0.0.0.0:1", false, false, false},
      {"[::]:1", false, false, false},            {"224.0.0.1:1", false, false, false},
      {"[ff02::1]:1", false, false, false},       {"8.8.8.8:0", false, false, false},
  };
  for (const auto& c : cases) {
    const Endpoint e = ep(c.addr);
    EXPECT_EQ(is_dialable(e), c.dialable) << c.addr;
    EXPECT_EQ(is_loopback(e.addr().ip), c.loopback) << c.addr;
    EXPECT_EQ(is_link_local(e.addr().ip), c.link_local) << c.addr;
  }
}

TEST(EndpointFilterTest, CalledEndpointsByTheRelaysScope) {
  using tolm_base::EndpointArea;
  // The ports 1 to 8 number the endpoints in input order, which makes any reordering visible in
  // the expected lists. Only 6 (Mapped) and 8 (Wan) are expected to move to the front.
  const std::vector<Endpoint> named = {ep("10.0.0.1:1"),      ep("127.0.0.1:2"), ep("169.254.1.1:3"),
                                       ep("[::1]:4"),         ep("[fe80::1]:5"), ep("8.8.8.8:6", EndpointArea::Mapped),
                                       ep("192.168.0.7:7"),   ep("9.9.9.9:8", EndpointArea::Wan)};
  struct Case {
    const char* relay;
    std::vector<std::string> kept;
  } cases[] = {
      // Routed: the caller's static WAN endpoints first, then the rest in order.
      {"203.0.113.1:9000", {"8.8.8.8:6", "9.9.9.9:8", "10.0.0.1:1", "192.168.0.7:7"}},
      {"10.1.1.1:9000", {"8.8.8.8:6", "9.9.9.9:8", "10.0.0.1:1", "192.168.0.7:7"}},
      // On this host: its loopback endpoints too, of either version.
      {"127.0.0.1:9000", {"8.8.8.8:6", "9.9.9.9:8", "10.0.0.1:1", "127.0.0.1:2", "::1:4", "192.168.0.7:7"}},
      {"[::1]:9000", {"8.8.8.8:6", "9.9.9.9:8", "10.0.0.1:1", "127.0.0.1:2", "::1:4", "192.168.0.7:7"}},
      // On this link: its link-local endpoints too.
      {"[fe80::9]:9000", {"8.8.8.8:6", "9.9.9.9:8", "10.0.0.1:1", "169.254.1.1:3", "fe80::1:5", "192.168.0.7:7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(called_endpoints(named, ep(c.relay))), c.kept) << c.relay;
}

}  // namespace
}  // namespace tolm_yro::types
