// Direct builds on loopback with real UDP interfaces and the stack's own
// builders: a known remote reached through build_send, the first box
// resent on the manual clock while nobody answers, and what a SynUdpTunnel
// does on a tunnel that is already Active.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tunnel/builder/builder_test_util.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/interface/udp.h"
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

// A stack on 127.0.0.1 with the stack's own builders.
std::unique_ptr<Peer> open_peer(const Identity& id) {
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
                             std::make_shared<stack::test::RecordingStreamManager>(),
                             nullptr};
  auto s = stack::YroStack::create(std::move(parts));
  EXPECT_TRUE(s.ok());
  p->stack = *s;
  p->stack->start_listener();
  return p;
}

template <class F>
bool pump_until(std::initializer_list<Peer*> peers, F done) {
  for (int i = 0; i < 1000; ++i) {
    for (auto* p : peers) p->scheduler->run_due();
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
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

protocol::DynamicPackage some_package() {
  protocol::PingTunnel ping;
  return protocol::DynamicPackage(std::move(ping));
}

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

TEST(DirectBuildTest, TheFirstBoxIsResentEveryIntervalUntilTheTunnelGivesUp) {
  auto a = open_peer(secp_identity());
  SilentSocket silent;
  auto c = a->manager().create_container(secp_identity2().device);
  ASSERT_TRUE(c.ok());
  const Endpoint there = test::wan("udp", "127.0.0.1:" + std::to_string(silent.port));
  BuildTunnelParams params{secp_identity2().device.desc, std::nullopt, device_with(secp_identity2(), {there})};
  ASSERT_FALSE((*c)->build_send(some_package(), params, false).ok());
  a->scheduler->run_due();  // the build and the first send
  EXPECT_EQ(silent.drain(), 1u);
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
