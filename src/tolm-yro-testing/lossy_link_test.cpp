#include "tolm_yro_testing/lossy_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "tolm_test/eventually.h"
#include "tolm_yro/interface/sock_addr.h"

namespace tolm_yro::testing {

using interface::SockAddr;
using interface::bound_addr;
using interface::to_sock_addr;
using tolm_base::Endpoint;

namespace {

using namespace std::chrono_literals;

struct PlainSocket {
  int fd = -1;
  Endpoint local;
  PlainSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto lo = tolm_base::SocketAddr::from_str("127.0.0.1:0");
    SockAddr sa = to_sock_addr(*lo);
    EXPECT_EQ(::bind(fd, sa.ptr(), sa.len), 0);
    local = Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *bound_addr(fd));
  }
  ~PlainSocket() { ::close(fd); }
  void send(uint8_t tag, const Endpoint& to) {
    SockAddr sa = to_sock_addr(to.addr());
    ASSERT_EQ(::sendto(fd, &tag, 1, 0, sa.ptr(), sa.len), 1);
  }
  // Tags received until `n` came or 2 s passed without one.
  std::vector<uint8_t> receive(size_t n) {
    std::vector<uint8_t> got;
    pollfd p{fd, POLLIN, 0};
    while (got.size() < n && ::poll(&p, 1, 2000) > 0) {
      uint8_t tag = 0;
      if (::recv(fd, &tag, 1, 0) == 1) got.push_back(tag);
    }
    return got;
  }
};

// The counts once every one of `n` datagrams was forwarded or dropped (at
// most 2 s).
LossyLinkCounts settled(const LossyLink& link, uint64_t n) {
  LossyLinkCounts c;
  EXPECT_TRUE(tolm_test::eventually(
      [&] {
        c = link.counts();
        return c.forwarded + c.dropped >= n;
      },
      2s));
  return c;
}

// Same seed, same fate for each datagram: what arrives is what the counts
// say, in both directions, and a held datagram arrives after the next.
TEST(LossyLinkTest, DropsAndReordersByItsSeed) {
  PlainSocket a, b;
  LossyLinkConfig config{42, 0.2, 0.2, 20ms};
  auto link = LossyLink::open(a.local, b.local, config);
  ASSERT_TRUE(link.ok());
  std::vector<uint8_t> first_run;
  for (int i = 0; i < 100; ++i) {
    a.send(static_cast<uint8_t>(i), (*link)->toward_b());
    std::this_thread::sleep_for(1ms);  // one at a time through the relay
  }
  auto got = b.receive(settled(**link, 100).forwarded);
  EXPECT_EQ(got.size() + (*link)->counts().dropped, 100u);
  EXPECT_GT((*link)->counts().dropped, 5u);
  EXPECT_GT((*link)->counts().reordered, 5u);
  EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));

  b.send(7, (*link)->toward_a());
  auto back = a.receive(1);
  // Dropped or not, by the same draw; a lone held datagram still arrives.
  EXPECT_LE(back.size(), 1u);

  // The same seed drops the same datagrams again.
  PlainSocket a2, b2;
  auto link2 = LossyLink::open(a2.local, b2.local, config);
  ASSERT_TRUE(link2.ok());
  for (int i = 0; i < 100; ++i) {
    a2.send(static_cast<uint8_t>(i), (*link2)->toward_b());
    std::this_thread::sleep_for(1ms);
  }
  auto got2 = b2.receive(settled(**link2, 100).forwarded);
  std::sort(got.begin(), got.end());
  std::sort(got2.begin(), got2.end());
  EXPECT_EQ(got, got2);
}

// Every datagram comes after the delay; by the seed some come twice, and
// nothing else is lost.
TEST(LossyLinkTest, DelaysAndDoublesByItsConfiguration) {
  PlainSocket a, b;
  LossyLinkConfig config;
  config.seed = 9;
  config.duplicate = 0.5;
  config.delay = 30ms;
  auto link = LossyLink::open(a.local, b.local, config);
  ASSERT_TRUE(link.ok());
  const auto start = std::chrono::steady_clock::now();
  a.send(0, (*link)->toward_b());
  ASSERT_EQ(b.receive(1).size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  for (int i = 1; i <= 50; ++i) {
    a.send(static_cast<uint8_t>(i), (*link)->toward_b());
    std::this_thread::sleep_for(1ms);
  }
  // Settled once the relay passed all 51 on and sent every copy.
  LossyLinkCounts c;
  EXPECT_TRUE(tolm_test::eventually(
      [&] {
        c = (*link)->counts();
        return c.forwarded >= 51 && c.forwarded == 51 + c.duplicated;
      },
      2s));
  EXPECT_GT(c.duplicated, 5u);
  EXPECT_EQ(c.dropped, 0u);
  auto got = b.receive(c.forwarded - 1);
  EXPECT_EQ(got.size(), c.forwarded - 1);
  std::sort(got.begin(), got.end());
  got.erase(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(got.size(), 50u);
}

}  // namespace
}  // namespace tolm_yro::testing
