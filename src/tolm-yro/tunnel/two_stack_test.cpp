// Two stacks in one process on loopback, with their real UDP interfaces and
// tunnels: a stranger's first contact, and datagrams over the tunnel, also
// across a lossy, reordering link. Schedulers are moved by hand; every wait
// has a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro_testing/first_syn.h"
#include "tolm_yro_testing/lossy_link.h"
#include "tolm_yro_testing/udp_peer.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/tunnel/udp.h"
#include "tolm_test/eventually.h"

namespace tolm_yro::tunnel {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using protocol::test::secp_identity;
using protocol::test::secp_identity2;
using stack::test::ep;

struct StackPeer {
  const Identity* id = nullptr;
  std::shared_ptr<types::ManualScheduler> scheduler;
  std::shared_ptr<interface::NetManager> net;
  stack::YroStackRef stack;

  Endpoint local() const { return net->listener().udp().front().local(); }
  TunnelManager& manager() const { return stack->tunnel_manager(); }
  ~StackPeer() {
    if (net)
      for (const auto& u : net->listener().udp()) u.stop();
  }
};

std::unique_ptr<StackPeer> open_peer(const Identity& id, uint64_t key_capacity = history::KeystoreConfig{}.capacity) {
  auto p = std::make_unique<StackPeer>();
  p->id = &id;
  p->scheduler = std::make_shared<types::ManualScheduler>(tolm_base::halvo_time_now());
  auto listener = interface::NetListener::open(id.id, interface::UdpInterfaceConfig{}, {ep("udp", "127.0.0.1:0")},
                                               std::nullopt);
  EXPECT_TRUE(listener.ok());
  p->net = std::make_shared<interface::NetManager>(*listener);
  history::KeystoreConfig keys;
  keys.capacity = key_capacity;
  stack::YroStackParts parts{stack::YroStackConfig{},
                             stack::test::device_at(id, tolm_base::halvo_time_now()),
                             history::Keystore(id.key, id.device.desc, keys, nullptr),
                             p->scheduler,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             p->net,
                             nullptr,
                             std::make_shared<stack::test::RecordingBuilderFactory>(),
                             std::make_shared<stack::test::RecordingStreamManager>()};
  auto s = stack::YroStack::create(std::move(parts));
  EXPECT_TRUE(s.ok());
  p->stack = *s;
  p->stack->start_listener();
  return p;
}

// Pumps both schedulers until `done` holds, at most about 5 s.
template <class F>
::testing::AssertionResult wait_until(StackPeer& a, StackPeer& b, F done) {
  return tolm_test::eventually(
      [&] {
        a.scheduler->run_due();
        b.scheduler->run_due();
        return done();
      },
      5s);
}

// `data` from A's port 5000 to B's 6000, and what B's port took meanwhile
// (empty when nothing came within the wait).
std::vector<datagram::ReceivedDatagram> send_datagram(StackPeer& a, StackPeer& b,
                                                       const std::vector<uint8_t>& data) {
  std::vector<datagram::ReceivedDatagram> got;
  auto sender = a.stack->datagram_manager().bind(5000);
  auto receiver = b.stack->datagram_manager().bind(6000);
  EXPECT_TRUE(sender.ok() && receiver.ok());
  if (!sender.ok() || !receiver.ok()) return got;
  datagram::DatagramOptions o;
  o.sequence = types::TempSeq(0);
  EXPECT_TRUE((*sender)->send_to(data, o, b.id->id, 6000).ok());
  (void)wait_until(a, b, [&] {
    auto more = (*receiver)->take_received();
    got.insert(got.end(), more.begin(), more.end());
    return !got.empty();
  });
  return got;
}

// A's first contact with B over `toward_b`: [Exchange, SynTunnel] under a
// new key, sent on A's UDP tunnel of that pair.
void first_contact(StackPeer& a, const StackPeer& b, const Endpoint& toward_b) {
  auto c = a.manager().create_container(b.id->device);
  ASSERT_TRUE(c.ok());
  auto made = (*c)->create_tunnel(EndpointPair{a.local(), toward_b}, ProxyType::none());
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto udp = tunnel_as<UdpTunnel>(made->first);
  ASSERT_TRUE(udp);
  auto key = a.stack->keystore().create_key(b.id->device.desc, true);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->is_unconfirmed());
  auto box = tunnel::test::first_syn_box(*a.stack, **c, b.id->id, *key);
  ASSERT_TRUE(box.ok()) << box.error().to_string();
  ASSERT_TRUE(udp->send_box(*box).ok());
}

// Whether A's default tunnel toward B has had B's endpoint proven.
bool remote_proven(const StackPeer& a, const StackPeer& b) {
  auto c = a.manager().container_of(b.id->id);
  if (!c) return false;
  auto def = c->default_tunnel();
  auto udp = def.ok() ? tunnel_as<UdpTunnel>(*def) : nullptr;
  return udp && udp->remote_proven();
}

bool both_active(const StackPeer& a, const StackPeer& b) {
  auto ca = a.manager().container_of(b.id->id);
  auto cb = b.manager().container_of(a.id->id);
  return ca && cb && ca->state().is_active() && cb->state().is_active();
}

TEST(TwoStackTest, StrangersFirstContactGivesActiveContainersBothWays) {
  auto a = open_peer(secp_identity());
  auto b = open_peer(secp_identity2());
  first_contact(*a, *b, b->local());
  // The container turns Active before the receive thread has cached the
  // answer's description: wait for both.
  ASSERT_TRUE(wait_until(*a, *b, [&] {
    return both_active(*a, *b) && a->stack->device_cache().get(b->id->id).has_value() &&
           b->stack->device_cache().get(a->id->id).has_value();
  }));
  auto cb = b->manager().container_of(a->id->id);
  EXPECT_EQ(b->manager().statistic(), "TunnelCount: 1");
  EXPECT_TRUE(b->stack->device_cache().get(a->id->id).has_value());
  // B's default is the UDP tunnel toward A's interface.
  auto def = cb->default_tunnel();
  ASSERT_TRUE(def.ok());
  EXPECT_EQ((*def)->remote(), a->local());
  EXPECT_TRUE(a->stack->device_cache().get(b->id->id).has_value());
}

TEST(TwoStackTest, DatagramsCrossTheTunnelInOneAndInSeveralPackages) {
  auto a = open_peer(secp_identity());
  auto b = open_peer(secp_identity2());
  first_contact(*a, *b, b->local());
  // Until B's endpoint proved itself A sends it at most three times what came
  // from it, which a 3000-byte datagram exceeds: the ping's answer may still be
  // on its way when both containers are active.
  ASSERT_TRUE(wait_until(*a, *b, [&] { return both_active(*a, *b) && remote_proven(*a, *b); }));
  for (size_t len : {100, 3000}) {
    std::vector<uint8_t> data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 7);
    const auto got = send_datagram(*a, *b, data);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, data);
    EXPECT_EQ(got[0].source, a->id->id);
    EXPECT_EQ(got[0].from_vport, 5000);
    EXPECT_FALSE(got[0].plaintext);
  }
}

TEST(TwoStackTest, LargeDatagramsCrossALossyLinkWholeOrNotAtAll) {
  auto a = open_peer(secp_identity());
  auto b = open_peer(secp_identity2());
  testing::LossyLinkConfig cfg;
  cfg.seed = 29;
  cfg.loss = 0.01;
  cfg.reorder = 0.2;
  auto link = testing::LossyLink::open(a->local(), b->local(), cfg);
  ASSERT_TRUE(link.ok());
  // The handshake may itself be lost: try again a bounded number of times.
  for (int i = 0; i < 10 && !both_active(*a, *b); ++i) {
    if (!a->manager().container_of(b->id->id) || !a->manager().container_of(b->id->id)->state().is_active())
      first_contact(*a, *b, (*link)->toward_b());
    wait_until(*a, *b, [&] { return both_active(*a, *b); });
  }
  ASSERT_TRUE(both_active(*a, *b));
  // The bulk goes once B's endpoint proved itself (its answer to A's ping
  // may be held back or lost on this link; until then A sends it no more
  // than three times what came from it).
  ASSERT_TRUE(wait_until(*a, *b, [&] { return remote_proven(*a, *b); }));
  auto sender = a->stack->datagram_manager().bind(5000);
  auto receiver = b->stack->datagram_manager().bind(6000);
  constexpr int kSends = 8;
  std::vector<std::vector<uint8_t>> sent;
  for (int n = 0; n < kSends; ++n) {
    std::vector<uint8_t> data(64 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + n);
    datagram::DatagramOptions o;
    o.sequence = types::TempSeq(0);
    ASSERT_TRUE((*sender)->send_to(data, o, b->id->id, 6000).ok());
    sent.push_back(std::move(data));
  }
  std::vector<datagram::ReceivedDatagram> got;
  // Until all arrived, or nothing more came for a while.
  int quiet = 0;
  wait_until(*a, *b, [&] {
    auto more = (*receiver)->take_received();
    quiet = more.empty() ? quiet + 1 : 0;
    got.insert(got.end(), more.begin(), more.end());
    return got.size() == kSends || quiet > 100;
  });
  EXPECT_GT((*link)->counts().dropped + (*link)->counts().reordered, 0u);
  EXPECT_GT(got.size(), 0u);
  for (const auto& g : got) {
    bool matches = false;
    for (const auto& s : sent) matches = matches || g.data == s;
    EXPECT_TRUE(matches) << "a datagram arrived that was never sent whole";
  }
}

// A third device on loopback (a bare interface, no stack) sends B forty
// boxes, each under a fresh mix key: one Exchange it signed once and resends
// (the signature does not cover the mix key), or an Exchange it signs anew
// for each box. The box's first package is a SynTunnel, which B takes, or a
// SynProxy, which B refuses (it is no proxy). B's key store has room for 16
// keys, and A's key, stored at A's first contact, is one of them: B keeps at
// most 4 of the attacker's keys (none of a refused box, one of an Exchange
// resent under other mix keys), and A's datagrams still open under A's key.
TEST(TwoStackTest, AnAttackersExchangesUnderFreshMixKeysStayWithinItsCapAndEvictNoPeer) {
  struct Case {
    const char* name;
    bool sign_each;
    bool refused;
    size_t keys;
  };
  const Case cases[] = {
      {"one Exchange resent, its SynTunnel taken", false, false, 1},
      {"one Exchange resent, its SynProxy refused", false, true, 0},
      {"an Exchange signed for each box, its SynTunnel taken", true, false, 4},
      {"an Exchange signed for each box, its SynProxy refused", true, true, 0},
  };
  constexpr int kBoxes = 40;
  const Identity mallory = protocol::test::make_identity(61);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = open_peer(secp_identity(), 16);
    auto b = open_peer(secp_identity2(), 16);
    first_contact(*a, *b, b->local());
    ASSERT_TRUE(wait_until(*a, *b, [&] { return both_active(*a, *b); }));
    const interface::UdpInterface& at_b = b->net->listener().udp().front();
    interface::testing_udp::Peer attacker(mallory);
    // B's key store reads the system clock, which salts the boxes.
    attacker.iface->set_clock_for_test(types::system_wall_clock());

    auto made = b->id->device.desc.public_key.gen_aeskey_and_encrypt();
    ASSERT_TRUE(made.ok());
    const auto first_package = [&](int i) -> protocol::DynamicPackage {
      const auto seq = types::TempSeq(static_cast<uint32_t>(100 + (c.sign_each ? i : 0)));
      if (c.refused) {
        protocol::SynProxy proxy;
        proxy.seq = seq;
        proxy.to_peer_id = b->id->id;
        proxy.from_peer_info = stack::test::device_at(mallory, 1);
        return protocol::DynamicPackage(std::move(proxy));
      }
      protocol::SynTunnel syn = interface::testing_udp::syn_of(mallory, *b->id);
      syn.sequence = seq;
      syn.from_device_desc = stack::test::device_at(mallory, 1);
      return protocol::DynamicPackage(std::move(syn));
    };
    const auto exchange_of = [&](const protocol::DynamicPackage& first) {
      const history::AesKey none;
      protocol::Exchange ex =
          c.refused ? protocol::Exchange::from_syn_proxy(first.as<protocol::SynProxy>(), made->second, none)
                    : protocol::Exchange::from_syn_tunnel(first.as<protocol::SynTunnel>(), made->second, none);
      EXPECT_TRUE(ex.sign(*mallory.signer).ok());
      return ex;
    };
    const protocol::Exchange signed_once = exchange_of(first_package(0));
    const uint64_t received = at_b.received_for_test();
    for (int i = 0; i < kBoxes; ++i) {
      protocol::DynamicPackage first = first_package(i);
      protocol::Exchange ex = c.sign_each ? exchange_of(first) : signed_once;
      ex.mix_key = *history::AesKey::random();
      if (auto* proxy = first.get_if_mut<protocol::SynProxy>()) proxy->mix_key = ex.mix_key;
      const history::MixAesKey key{made->first, ex.mix_key};
      protocol::PackageBox box(b->id->id, key);
      box.push(std::move(ex)).packages.push_back(std::move(first));
      ASSERT_TRUE(attacker.iface->send_box_to({}, box, b->local()).ok());
    }
    ASSERT_TRUE(wait_until(*a, *b, [&] { return at_b.received_for_test() >= received + kBoxes; }));

    // A's datagram comes behind the boxes on B's one receive thread: once it
    // is out, every box was handled.
    const std::vector<uint8_t> data{'s', 't', 'i', 'l', 'l'};
    const auto got = send_datagram(*a, *b, data);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].data, data);
    EXPECT_EQ(got[0].source, a->id->id);

    const history::Keystore& store = b->stack->keystore();
    const size_t kept = store.remote_keys_for_test(mallory.id).value_or(0);
    EXPECT_LE(kept, 4u);
    EXPECT_EQ(kept, c.keys);
    EXPECT_EQ(store.remote_keys_for_test(a->id->id), 1u);
  }
}

}  // namespace
}  // namespace tolm_yro::tunnel
