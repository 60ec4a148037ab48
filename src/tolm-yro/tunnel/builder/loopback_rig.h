#pragma once
// For the builder tests on loopback: stacks with real UDP interfaces and the
// stack's own builders on a manual clock, and a socket that only counts.
// Every wait is bounded.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tunnel/builder/builder_test_util.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/tunnel/manager.h"
#include "tolm_test/eventually.h"

namespace tolm_yro::tunnel::builder::test {

using namespace std::chrono_literals;

struct Peer {
  const Identity* id = nullptr;
  std::shared_ptr<types::ManualScheduler> scheduler;
  std::shared_ptr<interface::NetManager> net;
  stack::YroStackRef stack;

  Endpoint local() const { return net->listener().udp().front().local(); }
  TunnelManager& manager() const { return stack->tunnel_manager(); }
  ~Peer() {
    if (net)
      for (const auto& u : net->listener().udp()) u.stop();
  }
};

// A stack on 127.0.0.1 with the stack's own builders; its stream packages
// go to `streams` (one that only counts them when null).
inline std::unique_ptr<Peer> open_peer(const Identity& id, std::shared_ptr<stream::StreamManager> streams = nullptr) {
  auto p = std::make_unique<Peer>();
  p->id = &id;
  p->scheduler = std::make_shared<types::ManualScheduler>(tolm_base::halvo_time_now());
  auto listener = interface::NetListener::open(id.id, interface::UdpInterfaceConfig{}, {ep("udp", "127.0.0.1:0")},
                                               std::nullopt);
  EXPECT_TRUE(listener.ok());
  p->net = std::make_shared<interface::NetManager>(*listener);
  stack::YroStackParts parts{stack::YroStackConfig{},
                             stack::test::device_at(id, tolm_base::halvo_time_now()),
                             history::Keystore(id.key, id.device.desc, history::KeystoreConfig{}, nullptr),
                             p->scheduler,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             p->net,
                             nullptr,
                             nullptr,
                             streams ? std::move(streams) : std::make_shared<stack::test::RecordingStreamManager>()};
  auto s = stack::YroStack::create(std::move(parts));
  EXPECT_TRUE(s.ok());
  p->stack = *s;
  p->stack->start_listener();
  return p;
}

template <class F>
::testing::AssertionResult pump_until(std::initializer_list<Peer*> peers, F done) {
  return tolm_test::eventually(
      [&] {
        for (auto* p : peers) p->scheduler->run_due();
        return done();
      },
      5s);
}

// A plain socket on loopback that only counts what reaches it.
struct SilentSocket {
  int fd = -1;
  uint16_t port = 0;
  SilentSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentSocket() { ::close(fd); }
  // Datagrams waiting now (after a short bounded settle).
  size_t drain() {
    size_t n = 0;
    uint8_t buf[2048];
    for (int idle = 0; idle < 20;) {
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        ++n;
        idle = 0;
      } else {
        ++idle;
        std::this_thread::sleep_for(1ms);
      }
    }
    return n;
  }
};

inline protocol::DynamicPackage some_package() {
  protocol::PingTunnel ping;
  return protocol::DynamicPackage(std::move(ping));
}

}  // namespace tolm_yro::tunnel::builder::test
