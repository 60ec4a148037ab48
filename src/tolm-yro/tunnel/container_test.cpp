// The tunnel container over fake tunnels: default choice and tie-break,
// reports, mark_dead, build_send and the connect timeout.
#include <gtest/gtest.h>

#include "tolm_yro_testing/test_stack.h"
#include "tolm_base/log/log.h"

namespace tolm_yro::tunnel {
namespace {

using namespace std::chrono_literals;
using protocol::test::secp_identity;
using protocol::test::secp_identity2;
using stack::test::ep;
using stack::test::FakeTunnel;
using tolm_base::HalvoErrorCode;

class ContainerTest : public ::testing::Test {
 protected:
  ContainerTest()
      : t_(stack::test::make_test_stack(secp_identity(), {ep("udp", "127.0.0.1:8000"), ep("udp", "[::1]:8000")})),
        c_(t_.container_for(secp_identity2())) {}

  // A tunnel of the container over a pair, in the given state (unreported).
  std::shared_ptr<FakeTunnel> tunnel(const std::string& proto, const std::string& local, const std::string& remote,
                                     TunnelState s = TunnelState::connecting(), ProxyType proxy = ProxyType::none()) {
    auto made = c_->create_tunnel(EndpointPair{ep(proto, local), ep(proto, remote)}, proxy);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().to_string());
    auto f = t_.kinds->fake(made->first);
    f->set_state(s);
    return f;
  }
  std::shared_ptr<FakeTunnel> udp(const std::string& remote, TunnelState s = TunnelState::connecting(),
                                  ProxyType proxy = ProxyType::none()) {
    return tunnel("udp", "127.0.0.1:8000", remote, s, proxy);
  }
  std::shared_ptr<FakeTunnel> tcp(const std::string& remote, TunnelState s = TunnelState::connecting()) {
    return tunnel("tcp", "0.0.0.0:0", remote, s);
  }
  DynamicTunnel default_of() {
    auto d = c_->default_tunnel();
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().to_string());
    return d.ok() ? *d : nullptr;
  }

  stack::test::TestStack t_;
  TunnelContainerRef c_;
};

TEST_F(ContainerTest, NewContainerHasNoDefaultUntilAUdpTunnelIsActive) {
  EXPECT_TRUE(c_->state().is_connecting());
  auto none = c_->default_tunnel();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(none.error().msg(), "no default tunnel");

  tcp("127.0.0.2:9000", TunnelState::active(5));  // an Active TCP tunnel is no default while connecting
  EXPECT_FALSE(c_->default_tunnel().ok());
  auto u = udp("127.0.0.2:9000", TunnelState::active(5));
  EXPECT_EQ(default_of().get(), u.get());  // before it has reported
  EXPECT_TRUE(c_->state().is_connecting());
}

// Every tunnel asks for the id; the container gives the stack's instead of
// hashing a copy of the description, and the two must agree.
TEST_F(ContainerTest, TheLocalDeviceIdIsThatOfTheLocalDevice) {
  auto id = tolm_base::device_id(c_->local_device().desc);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(c_->local_device_id(), *id);
  EXPECT_EQ(c_->local_device_id(), secp_identity().id);
}

TEST_F(ContainerTest, CreateTunnelGetsOrMakesAndRefusesSelfAndMissingInterface) {
  const EndpointPair pair{ep("udp", "127.0.0.1:8000"), ep("udp", "127.0.0.2:9000")};
  auto first = c_->create_tunnel(pair, ProxyType::none());
  auto second = c_->create_tunnel(pair, ProxyType::none());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(first->second);
  EXPECT_FALSE(second->second);
  EXPECT_EQ(first->first.get(), second->first.get());

  t_.kinds->extra_endpoints.push_back(ep("udp", "1.2.3.4:8000"));  // a mapped outer endpoint
  for (const auto& remote : {"127.0.0.1:8000", "1.2.3.4:8000"}) {
    auto self = c_->create_tunnel(EndpointPair{ep("udp", "127.0.0.1:8000"), ep("udp", remote)}, ProxyType::none());
    ASSERT_FALSE(self.ok());
    EXPECT_EQ(self.error().code(), HalvoErrorCode::InvalidInput);
    EXPECT_EQ(self.error().msg(), "remote is self");
  }
  auto missing = c_->create_tunnel(EndpointPair{ep("udp", "127.0.0.9:1"), ep("udp", "127.0.0.2:1")}, ProxyType::none());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().msg(), "udp interface not found");
  EXPECT_EQ(c_->tunnels().size(), 1u);
}

// The default after a second tunnel reports Active(S) on a container Active
// with default D at timestamp R.
TEST_F(ContainerTest, DefaultTieBreak) {
  struct Case {
    const char* name;
    std::string d_proto, d_remote;
    bool d_proxied;
    uint64_t r;
    std::string t_proto, t_remote;
    bool t_proxied;
    uint64_t s;
    bool changes;
  };
  const Case cases[] = {
      {"newer timestamp wins", "udp", "127.0.0.2:1", false, 5, "tcp", "127.0.0.2:0", false, 6, true},
      {"direct beats proxied", "udp", "127.0.0.2:1", true, 5, "udp", "127.0.0.2:2", false, 5, true},
      {"proxied never beats proxied", "udp", "127.0.0.2:1", true, 5, "udp", "127.0.0.2:2", true, 5, false},
      {"udp beats direct tcp", "tcp", "127.0.0.2:1", false, 5, "udp", "127.0.0.2:2", false, 5, true},
      {"tcp with port beats tcp without", "tcp", "127.0.0.2:0", false, 5, "tcp", "127.0.0.3:7", false, 5, true},
      {"tcp without port never beats udp", "udp", "127.0.0.2:1", false, 5, "tcp", "127.0.0.2:0", false, 5, false},
      {"older timestamp keeps the default", "udp", "127.0.0.2:1", false, 6, "udp", "127.0.0.2:2", false, 5, false},
      {"udp does not displace udp", "udp", "127.0.0.2:1", false, 5, "udp", "127.0.0.2:2", false, 5, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto t = stack::test::make_test_stack(secp_identity(), {ep("udp", "127.0.0.1:8000")});
    auto c = t.container_for(secp_identity2());
    auto make = [&](const std::string& proto, const std::string& remote, bool proxied) {
      auto local = proto == "udp" ? "127.0.0.1:8000" : "0.0.0.0:0";
      auto m = c->create_tunnel(EndpointPair{ep(proto, local), ep(proto, remote)},
                                proxied ? ProxyType::active(secp_identity().id) : ProxyType::none());
      EXPECT_TRUE(m.ok());
      return t.kinds->fake(m->first);
    };
    auto d = make(k.d_proto, k.d_remote, k.d_proxied);
    d->become(TunnelState::active(k.r));
    auto n = make(k.t_proto, k.t_remote, k.t_proxied);
    n->become(TunnelState::active(k.s));
    auto def = c->default_tunnel();
    ASSERT_TRUE(def.ok());
    EXPECT_EQ(def->get(), k.changes ? n.get() : d.get());
    EXPECT_EQ(c->state(), TunnelState::active(k.changes ? k.s : k.r));
    // The container holds exactly one keeper, on its default.
    EXPECT_EQ(d->keepers, k.changes ? 0 : 1);
    EXPECT_EQ(n->keepers, k.changes ? 1 : 0);
  }
}

TEST_F(ContainerTest, ActiveReportResetsOlderActiveTunnelsAndWakesWaiters) {
  std::optional<TunnelState> woke;
  c_->wait_active([&](TunnelState s) { woke = s; });
  auto a = udp("127.0.0.2:1");
  a->become(TunnelState::active(5));
  ASSERT_TRUE(woke.has_value());
  EXPECT_EQ(*woke, TunnelState::active(5));

  auto old_tcp = tcp("127.0.0.2:0", TunnelState::active(4));
  auto same = udp("127.0.0.2:3", TunnelState::active(5));
  auto b = udp("127.0.0.2:2");
  b->become(TunnelState::active(6));  // replaces the default and sweeps the older ones
  EXPECT_EQ(default_of().get(), b.get());
  EXPECT_EQ(a->resets, 1);
  EXPECT_EQ(old_tcp->resets, 1);
  EXPECT_EQ(same->resets, 1);
  EXPECT_EQ(c_->tunnels().size(), 1u);

  auto c = udp("127.0.0.2:4", TunnelState::active(3));
  auto d = udp("127.0.0.2:5");
  d->become(TunnelState::active(4));  // no default change, still sweeps below 4
  EXPECT_EQ(default_of().get(), b.get());
  EXPECT_EQ(c->resets, 1);
}

TEST_F(ContainerTest, DeadOfAnyTunnelActiveWithTheContainersTimestampEndsTheActiveState) {
  auto def = udp("127.0.0.2:1");
  def->become(TunnelState::active(5));
  auto other = udp("127.0.0.2:2", TunnelState::active(5));
  auto third = udp("127.0.0.2:3", TunnelState::connecting());
  other->become(TunnelState::dead());
  EXPECT_TRUE(c_->state().is_dead());
  EXPECT_EQ(def->keepers, 0);
  EXPECT_EQ(def->resets, 1);
  EXPECT_EQ(third->resets, 1);
  EXPECT_TRUE(c_->tunnels().empty());
}

TEST_F(ContainerTest, ReportsOfTunnelsNotInTheMap) {
  auto live = udp("127.0.0.2:1");
  live->become(TunnelState::active(5));
  // A stranger with equal endpoints: Active is reset, Dead ignored.
  auto twin = std::make_shared<FakeTunnel>(EndpointPair{live->local(), live->remote()}, ProxyType::none(), c_);
  twin->become(TunnelState::active(9));
  EXPECT_EQ(twin->resets, 1);
  EXPECT_EQ(c_->state(), TunnelState::active(5));
  twin->set_state(TunnelState::active(5));
  twin->become(TunnelState::dead());
  EXPECT_EQ(c_->state(), TunnelState::active(5));
  EXPECT_EQ(c_->tunnels().size(), 1u);
}

TEST_F(ContainerTest, MarkDead) {
  auto refused = [&](uint64_t ts, uint64_t last, const char* msg) {
    auto r = c_->mark_dead(ts, last);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::ErrorState);
    EXPECT_EQ(r.error().msg(), msg);
  };
  refused(5, stack::test::kTestStart, "tunnel's connecting");
  auto u = udp("127.0.0.2:1");
  u->become(TunnelState::active(5));
  const uint64_t last = c_->last_update();
  refused(5, last - 1, "tunnel has updated");
  refused(4, last, "tunnel's active");
  ASSERT_TRUE(c_->mark_dead(5, last).ok());
  EXPECT_TRUE(c_->state().is_dead());
  EXPECT_EQ(u->resets, 1);
  EXPECT_EQ(u->keepers, 1);  // a mark_dead resets the default without releasing its keeper
  refused(5, c_->last_update(), "tunnel's dead");

  auto t = stack::test::make_test_stack(secp_identity(), {ep("udp", "127.0.0.1:8000")});
  auto c = t.container_for(secp_identity2());
  auto m = c->create_tunnel(EndpointPair{ep("tcp", "0.0.0.0:0"), ep("tcp", "127.0.0.2:5")}, ProxyType::none());
  t.kinds->fake(m->first)->become(TunnelState::active(5));
  auto r = c->mark_dead(5, c->last_update());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg(), "default tcp tunnel");
}

TEST_F(ContainerTest, BuildSendByState) {
  protocol::AckAckTunnel pkg;
  pkg.seq = types::TempSeq(3);
  BuildTunnelParams params{secp_identity2().device.desc, std::nullopt, std::nullopt};

  // Connecting without builder: a connect builder is installed, nothing sent.
  auto r = c_->build_send(pkg, params, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Pending);
  ASSERT_EQ(t_.builders->made.size(), 1u);
  EXPECT_EQ(t_.builders->made[0]->builds, 1);
  // Connecting with a builder: nothing new.
  EXPECT_EQ(c_->build_send(pkg, params, false).error().code(), HalvoErrorCode::Pending);
  EXPECT_EQ(t_.builders->made.size(), 1u);

  // The connect timeout ends it: Dead with an empty map.
  udp("127.0.0.2:1");
  t_.scheduler->advance(5s);
  EXPECT_TRUE(c_->state().is_dead());
  EXPECT_TRUE(c_->tunnels().empty());

  // Dead: connecting again with a new builder, and dead again 5 s later.
  EXPECT_EQ(c_->build_send(pkg, params, false).error().code(), HalvoErrorCode::Pending);
  EXPECT_TRUE(c_->state().is_connecting());
  EXPECT_EQ(t_.builders->made.size(), 2u);
  t_.scheduler->advance(4999ms);
  EXPECT_TRUE(c_->state().is_connecting());
  t_.scheduler->advance(1ms);
  EXPECT_TRUE(c_->state().is_dead());

  // Active: sent on the default, boxed or as plaintext raw data.
  auto u = udp("127.0.0.2:1");
  u->become(TunnelState::active(5));
  ASSERT_TRUE(c_->build_send(pkg, params, false).ok());
  ASSERT_TRUE(c_->build_send(pkg, params, true).ok());
  ASSERT_EQ(u->sent.size(), 1u);
  ASSERT_EQ(u->raw_sent.size(), 1u);
  // 8 header bytes left for the tunnel, then the package: code 0x03, the
  // field flags (seq present), the 4-byte seq.
  EXPECT_EQ(u->raw_sent[0], (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x00, 0x01, 0, 0, 0, 3}));
}

// A build's connect timeout ends that build only: the first build went
// Active, the container died, and the next build gets its own 5 s.
TEST_F(ContainerTest, ConnectTimeoutEndsOnlyTheBuildItWasStartedFor) {
  BuildTunnelParams params{secp_identity2().device.desc, std::nullopt, std::nullopt};
  protocol::AckAckTunnel pkg;
  ASSERT_EQ(c_->build_send(pkg, params, false).error().code(), HalvoErrorCode::Pending);
  t_.scheduler->advance(1s);
  auto u = udp("127.0.0.2:1");
  u->become(TunnelState::active(5));
  ASSERT_TRUE(c_->state().is_active());
  u->become(TunnelState::dead());
  ASSERT_TRUE(c_->state().is_dead());

  t_.scheduler->advance(1s);
  ASSERT_EQ(c_->build_send(pkg, params, false).error().code(), HalvoErrorCode::Pending);
  ASSERT_EQ(t_.builders->made.size(), 2u);
  auto waited = std::make_shared<std::optional<TunnelState>>();
  c_->wait_active([waited](TunnelState st) { *waited = st; });
  t_.scheduler->advance(3s);  // the first build's timeout
  EXPECT_TRUE(c_->state().is_connecting());
  EXPECT_FALSE(waited->has_value());
  t_.scheduler->advance(1999ms);
  EXPECT_TRUE(c_->state().is_connecting());
  t_.scheduler->advance(1ms);  // the second build's
  EXPECT_TRUE(c_->state().is_dead());
  ASSERT_TRUE(waited->has_value());
  EXPECT_TRUE((*waited)->is_dead());
}

// A list goes out on the default tunnel; one the tunnel took only part of
// is Pending with what went unsent, one it took none of is its failure.
TEST_F(ContainerTest, SendPackagesTellsWhatWentUnsent) {
  struct Case {
    size_t refuse_after;
    const char* error;  // "" for success
    HalvoErrorCode code;
  };
  const Case cases[] = {
      {SIZE_MAX, "", HalvoErrorCode::Ok},
      {3, "1 of 4 packages unsent", HalvoErrorCode::Pending},
      {1, "3 of 4 packages unsent", HalvoErrorCode::Pending},
      {0, "refused", HalvoErrorCode::IoError},
  };
  auto u = udp("127.0.0.2:1");
  u->become(TunnelState::active(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    u->sent.clear();
    u->refuse_after = c.refuse_after;
    std::vector<protocol::DynamicPackage> list;
    for (uint32_t i = 0; i < 4; ++i) list.emplace_back(protocol::PingTunnel{i, 0, 0});
    auto r = c_->send_packages(std::move(list));
    EXPECT_EQ(r.ok() ? "" : r.error().msg(), std::string(c.error));
    if (!r.ok()) {
      EXPECT_EQ(r.error().code(), c.code);
    }
    ASSERT_EQ(u->sent.size(), std::min<size_t>(c.refuse_after, 4));
    for (size_t i = 0; i < u->sent.size(); ++i) EXPECT_EQ(u->sent[i].as<protocol::PingTunnel>().package_id, i);
  }
}

TEST_F(ContainerTest, SelectStreamTunnel) {
  auto pick = [&]() { return TunnelContainer::select_stream_tunnel(7, [&] {
                        TunnelMap m;
                        for (auto& t : c_->tunnels()) m.emplace(EndpointPair{t->local(), t->remote()}, t);
                        return m;
                      }()); };
  EXPECT_EQ(pick().kind, StreamTunnelChoice::Kind::None);
  udp("127.0.0.2:1", TunnelState::active(7));
  EXPECT_EQ(pick().kind, StreamTunnelChoice::Kind::Package);
  auto zero = tcp("127.0.0.2:0", TunnelState::active(7));
  EXPECT_EQ(pick().tcp.get(), zero.get());
  tcp("127.0.0.3:0", TunnelState::connecting());
  auto port = tcp("127.0.0.9:80", TunnelState::active(7));
  auto choice = pick();
  EXPECT_EQ(choice.kind, StreamTunnelChoice::Kind::Tcp);
  EXPECT_EQ(choice.tcp.get(), port.get());
  EXPECT_EQ(choice.remote_timestamp, 7u);
}

TEST_F(ContainerTest, NearestSnAndSnList) {
  const auto& remote = secp_identity2();
  // Candidates at equal distance: the earlier wins; a strictly nearer later one replaces it.
  const DeviceId a = secp_identity().id;
  BuildTunnelParams p{remote.device.desc, std::vector<DeviceId>{a, a, remote.id}, std::nullopt};
  EXPECT_EQ(p.nearest_sn(*t_.stack), remote.id);  // distance 0
  BuildTunnelParams q{remote.device.desc, std::vector<DeviceId>{a, remote.id, a}, std::nullopt};
  auto list = q.sn_list(*t_.stack, a);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, std::vector<DeviceId>{remote.id});
  // Without remote_sn: the stack's list, or none.
  BuildTunnelParams r{remote.device.desc, std::nullopt, std::nullopt};
  EXPECT_FALSE(r.sn_list(*t_.stack, a).has_value());
  EXPECT_FALSE(r.nearest_sn(*t_.stack).has_value());
  t_.stack->sn_cache().set({a});
  EXPECT_EQ(r.nearest_sn(*t_.stack), a);
  EXPECT_EQ(r.to_string(), "BuildTunnelParams{remote_sn: None, remote_desc:false}");
}

}  // namespace
}  // namespace tolm_yro::tunnel
