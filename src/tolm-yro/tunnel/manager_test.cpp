// Arrivals through the stack's dispatch, the tunnel manager and the
// container's incoming handling, over fake tunnels.
#include <gtest/gtest.h>

#include <thread>

#include "tolm_yro_testing/test_stack.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/sn/device_cache.h"

namespace tolm_yro::tunnel {
namespace {

using protocol::DynamicPackage;
using protocol::PackageBox;
using protocol::test::secp_identity;
using protocol::test::secp_identity2;
using stack::test::ep;
using stack::test::syn_box;
using tolm_base::HalvoErrorCode;

const Endpoint kLocal = ep("udp", "127.0.0.1:8000");
const Endpoint kRemote = ep("udp", "127.0.0.2:9000");
// The super node that passes the calls on.
const Endpoint kSn = ep("udp", "127.0.0.3:7000");

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : t_(stack::test::make_test_stack(secp_identity(), {kLocal})) {}
  const DeviceId& me() const { return secp_identity().id; }
  const DeviceId& peer() const { return secp_identity2().id; }

  // The box as the UDP interface on kLocal hands it to the stack.
  tolm_base::HalvoResult<void> udp_in(const PackageBox& box, const Endpoint& from = kRemote) {
    return t_.manager().on_udp_package_box(kLocal, PackageBox(box), from);
  }

  stack::test::TestStack t_;
};

PackageBox box_of(const DeviceId& from, std::vector<DynamicPackage> packages) {
  PackageBox box(from, protocol::test::counting_pair(1));
  box.append(std::move(packages));
  return box;
}

protocol::SessionData syn_data(uint32_t seq, bool ack) {
  protocol::SessionData d;
  d.syn_info = protocol::SessionSynInfo{types::TempSeq(seq), types::IncreaseId(1), 80};
  d.flags = protocol::SessionData::kSyn | (ack ? protocol::SessionData::kAck : 0);
  return d;
}

protocol::SnCalled called_by(const protocol::test::Identity& caller) {
  protocol::SnCalled c;
  c.seq = types::TempSeq(11);
  c.peer_info = caller.device;
  return c;
}

TEST_F(ManagerTest, OnlyASynTunnelMakesAContainerForAStranger) {
  protocol::PingTunnel ping;
  auto r = udp_in(box_of(peer(), {ping}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidInput);
  EXPECT_EQ(r.error().msg(), "tunnel's first package shoud be SynTunnel");
  auto raw = t_.manager().on_udp_raw_data(kLocal, kRemote, peer(), protocol::test::counting_pair(1),
                                          std::vector<uint8_t>{0x62, 1});
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().msg(), "tunnel's first package shoud be SynTunnel");
  EXPECT_EQ(t_.manager().statistic(), "TunnelCount: 0");

  // A SynTunnel whose desc is not the box's sender opens nothing.
  auto forged = syn_box(secp_identity2(), me(), 100);
  forged.remote = me();
  EXPECT_FALSE(udp_in(forged).ok());
  EXPECT_EQ(t_.manager().statistic(), "TunnelCount: 0");

  ASSERT_TRUE(udp_in(syn_box(secp_identity2(), me(), 100)).ok());
  auto c = t_.manager().container_of(peer());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state(), TunnelState::active(100));
  EXPECT_EQ(t_.manager().statistic(), "TunnelCount: 1");
  EXPECT_TRUE(t_.stack->device_cache().get(peer()).has_value());
  // Known now: any first package reaches the container, here over a new pair.
  ASSERT_TRUE(udp_in(box_of(peer(), {ping}), ep("udp", "127.0.0.3:1")).ok());
  EXPECT_EQ(c->tunnels().size(), 2u);
}

TEST_F(ManagerTest, DescriptionsCountOnlyWithTheirBodySigned) {
  auto unsigned_body = syn_box(secp_identity2(), me(), 100);
  auto& syn = unsigned_body.packages[0].variant_mut();
  std::get<protocol::SynTunnel>(syn).from_device_desc = secp_identity2().device;  // no body signature
  auto forged = syn_box(secp_identity2(), me(), 100);
  std::get<protocol::SynTunnel>(forged.packages[0].variant_mut()).from_device_desc.body->content.name = "other";
  for (const auto* box : {&unsigned_body, &forged}) {
    auto r = udp_in(*box);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidInput);
    EXPECT_FALSE(t_.stack->device_cache().get(peer()).has_value());
  }
}

TEST_F(ManagerTest, SynTunnelForAnotherDeviceIsRefused) {
  auto r = udp_in(syn_box(secp_identity2(), secp_identity2().id, 100));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidInput);
  EXPECT_FALSE(t_.stack->device_cache().get(peer()).has_value());
}

TEST_F(ManagerTest, BoxFromOwnEndpointIsRemoteIsSelf) {
  auto r = udp_in(syn_box(secp_identity2(), me(), 100), kLocal);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg(), "remote is self");
}

TEST_F(ManagerTest, ConcurrentCreatesGetOneContainer) {
  TunnelContainerRef got[4];
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { g = *t_.manager().create_container(secp_identity2().device); });
  for (auto& th : threads) th.join();
  for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
}

TEST_F(ManagerTest, RawDataGoesOnByCommandCodeOnlyOnAnActiveTunnel) {
  auto c = t_.container_for(secp_identity2());
  const std::vector<uint8_t> chunk{0x60, 1, 2, 3};
  // No Active tunnel of the pair: nothing is handed on.
  EXPECT_FALSE(t_.manager().on_udp_raw_data(kLocal, kRemote, peer(), protocol::test::counting_pair(1), chunk).ok());
  EXPECT_TRUE(t_.chunks->received.empty());
  EXPECT_TRUE(c->tunnels().empty());  // raw data makes no tunnel
  ASSERT_TRUE(udp_in(syn_box(secp_identity2(), me(), 100)).ok());
  ASSERT_TRUE(t_.manager().on_udp_raw_data(kLocal, kRemote, peer(), protocol::test::counting_pair(1), chunk).ok());
  ASSERT_EQ(t_.chunks->received.size(), 1u);
  EXPECT_EQ(t_.chunks->received[0], chunk);

  struct Case {
    std::vector<uint8_t> data;
    HalvoErrorCode code;
  };
  const Case refused[] = {
      {{}, HalvoErrorCode::OutOfLimit},
      {{0x77}, HalvoErrorCode::InvalidParam},         // no command code
      {{0x40, 0, 0}, HalvoErrorCode::NotSupport},     // SessionData
      {{0x30, 0xFF}, HalvoErrorCode::OutOfLimit},     // a Datagram that does not decode
  };
  for (const auto& k : refused) {
    auto r = c->on_raw_data(k.data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), k.code);
  }
  EXPECT_EQ(t_.chunks->received.size(), 1u);
}

TEST_F(ManagerTest, SnCalledWithReverseEndpointsOnlyConnectsTcpTunnels) {
  auto called = called_by(secp_identity2());
  called.reverse_endpoint_array = {ep("tcp", "127.0.0.2:7000"), ep("udp", "127.0.0.2:7001"),
                                   ep("tcp", "127.0.0.2:0"), ep("tcp", "0.0.0.0:7002"),
                                   ep("tcp", "224.0.0.1:7003"), ep("tcp", "[::1]:7004")};
  for (int i = 0; i < 20; ++i) called.reverse_endpoint_array.push_back(ep("tcp", "127.0.1.1:" + std::to_string(100 + i)));
  ASSERT_TRUE(t_.manager().on_called(called, syn_box(secp_identity2(), me(), 100), kSn).ok());
  auto c = t_.manager().container_of(peer());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->state().is_connecting());
  EXPECT_TRUE(t_.builders->made.empty());
  // The two good ones first, then the list is cut at 16 endpoints.
  ASSERT_EQ(t_.kinds->made.size(), 16u);
  EXPECT_EQ(t_.kinds->made[0]->remote(), ep("tcp", "127.0.0.2:7000"));
  EXPECT_EQ(t_.kinds->made[1]->remote(), ep("tcp", "[::1]:7004"));
  for (auto& m : t_.kinds->made) EXPECT_EQ(m->connects, 1);
}

TEST_F(ManagerTest, SnCalledTunnelCaseByContainerState) {
  auto c = t_.container_for(secp_identity2());
  // Connecting with a running connect builder: the call goes to it.
  BuildTunnelParams params{secp_identity2().device.desc, std::nullopt, std::nullopt};
  (void)c->build_send(protocol::AckAckTunnel{}, params, false);
  ASSERT_EQ(t_.builders->made.size(), 1u);
  ASSERT_TRUE(t_.manager().on_called(called_by(secp_identity2()), syn_box(secp_identity2(), me(), 100), kSn).ok());
  EXPECT_EQ(t_.builders->made[0]->calls, 1);
  EXPECT_EQ(t_.builders->made.size(), 2u);  // the accept builder made and dropped

  // Active with the caller's timestamp: refused, logged, and still success.
  ASSERT_TRUE(udp_in(syn_box(secp_identity2(), me(), 100)).ok());
  ASSERT_EQ(c->state(), TunnelState::active(100));
  tolm_base::log::ScopedCapture capture;
  ASSERT_TRUE(t_.manager().on_called(called_by(secp_identity2()), syn_box(secp_identity2(), me(), 100), kSn).ok());
  EXPECT_TRUE(capture->contains("tunnel's active"));
  EXPECT_EQ(c->state(), TunnelState::active(100));

  // A newer caller restarts the container with an accepting builder.
  auto old = t_.kinds->made.back();
  ASSERT_TRUE(t_.manager().on_called(called_by(secp_identity2()), syn_box(secp_identity2(), me(), 200), kSn).ok());
  EXPECT_TRUE(c->state().is_connecting());
  EXPECT_EQ(old->resets, 1);
  EXPECT_TRUE(c->tunnels().empty());
  EXPECT_EQ(t_.builders->made.back()->kind(), builder::BuilderKind::AcceptTunnel);
  EXPECT_EQ(t_.builders->made.back()->builds, 1);
  // A second call while accepting: another builder exists.
  ASSERT_TRUE(t_.manager().on_called(called_by(secp_identity2()), syn_box(secp_identity2(), me(), 300), kSn).ok());
  EXPECT_TRUE(capture->contains("another builder exists"));
}

TEST_F(ManagerTest, SnCalledStreamCase) {
  auto ack = t_.manager().on_called(called_by(secp_identity2()), syn_box(secp_identity2(), me(), 100, {syn_data(9, true)}), kSn);
  ASSERT_FALSE(ack.ok());
  EXPECT_EQ(ack.error().msg(), "session data in sn called should has has syn flag");

  // No accepting stream: the data reaches the streams, no builder starts.
  ASSERT_TRUE(t_.manager().on_called(called_by(secp_identity2()), syn_box(secp_identity2(), me(), 100, {syn_data(9, false)}), kSn).ok());
  EXPECT_EQ(t_.streams->session_data, 1);
  auto c = t_.manager().container_of(peer());
  EXPECT_TRUE(c->state().is_connecting());

  auto accept = std::make_shared<stack::test::RecordingBuilder>(builder::BuilderKind::AcceptStream);
  t_.streams->streams.push_back(std::make_shared<stack::test::RecordingStream>(peer(), types::TempSeq(9), accept));
  ASSERT_TRUE(t_.manager().on_called(called_by(secp_identity2()), syn_box(secp_identity2(), me(), 100, {syn_data(9, false)}), kSn).ok());
  EXPECT_EQ(accept->builds, 1);
  EXPECT_EQ(t_.streams->session_data, 2);
}

TEST_F(ManagerTest, AckProxyNeedsAConnectingBuilder) {
  auto c = t_.container_for(secp_identity2());
  protocol::AckProxy ack;
  auto none = c->on_ack_proxy(ack, me());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().msg(), "no builder");
  BuildTunnelParams params{secp_identity2().device.desc, std::nullopt, std::nullopt};
  (void)c->build_send(protocol::AckAckTunnel{}, params, false);
  ASSERT_TRUE(c->on_ack_proxy(ack, me()).ok());
  EXPECT_EQ(t_.builders->made[0]->ack_proxies, 1);
  ASSERT_TRUE(udp_in(syn_box(secp_identity2(), me(), 100)).ok());
  EXPECT_EQ(c->on_ack_proxy(ack, me()).error().msg(), "not connecting");
}

TEST_F(ManagerTest, DeadUnheldContainersLeaveTheMapAfterTenMinutes) {
  {
    auto c = t_.container_for(secp_identity2());
    (void)c->build_send(protocol::AckAckTunnel{}, BuildTunnelParams{secp_identity2().device.desc, {}, {}}, false);
  }
  t_.scheduler->advance(std::chrono::seconds(5));  // the connect timeout: Dead
  ASSERT_TRUE(t_.manager().container_of(peer())->state().is_dead());
  t_.scheduler->advance(std::chrono::minutes(11));
  // The next creation sweeps it; a held one would stay.
  auto held = t_.container_for(secp_identity());
  (void)held;
  EXPECT_FALSE(t_.manager().container_of(peer()));
}

// A stranger's first box that is refused leaves no container, whichever way
// it came in; one that was taken but left its container Connecting with no
// builder has that container Dead at the connect timeout.
TEST_F(ManagerTest, RefusedFirstBoxesLeaveNoContainer) {
  const auto to_other = syn_box(secp_identity2(), secp_identity2().id, 100);
  EXPECT_FALSE(udp_in(to_other).ok());
  EXPECT_FALSE(udp_in(syn_box(secp_identity2(), me(), 100), kLocal).ok());  // remote is self
  EXPECT_FALSE(t_.manager().on_called(called_by(secp_identity2()), to_other, kSn).ok());
  interface::AcceptInterface iface;
  iface.local = ep("tcp", "127.0.0.1:8000");
  iface.remote = ep("tcp", "127.0.0.2:9000");
  t_.kinds->refuse_tcp_accept = tolm_base::HalvoError(HalvoErrorCode::InvalidInput, "refused");
  EXPECT_FALSE(t_.manager().on_tcp_interface(iface, syn_box(secp_identity2(), me(), 100)).ok());
  EXPECT_EQ(t_.manager().statistic(), "TunnelCount: 0");
  // Each refused one closed the tunnels it made.
  for (const auto& t : t_.kinds->made) EXPECT_TRUE(t->state().is_dead()) << t->to_string();

  t_.kinds->refuse_tcp_accept.reset();
  ASSERT_TRUE(t_.manager().on_tcp_interface(iface, syn_box(secp_identity2(), me(), 100)).ok());
  auto c = t_.manager().container_of(peer());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->state().is_connecting());
  t_.scheduler->advance(std::chrono::seconds(5));
  EXPECT_TRUE(c->state().is_dead());
}

// Containers that never turned Active are capped for strangers: past the
// cap a stranger's box is refused until an unheld Dead one among them can go.
TEST_F(ManagerTest, StrangersContainersThatNeverTurnedActiveAreCapped) {
  t_.manager().set_max_never_active_for_test(2);
  interface::AcceptInterface iface;
  iface.local = ep("tcp", "127.0.0.1:8000");
  std::vector<protocol::test::Identity> ids;
  for (uint8_t seed = 40; seed < 43; ++seed) ids.push_back(protocol::test::make_identity(seed));
  ASSERT_TRUE(t_.manager().on_tcp_interface(iface, syn_box(ids[0], me(), 100)).ok());
  ASSERT_TRUE(t_.manager().on_tcp_interface(iface, syn_box(ids[1], me(), 100)).ok());
  auto r = t_.manager().on_tcp_interface(iface, syn_box(ids[2], me(), 100));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  // One that turned Active no longer counts.
  ASSERT_TRUE(udp_in(syn_box(ids[0], me(), 100)).ok());
  ASSERT_TRUE(t_.manager().container_of(ids[0].id)->ever_active());
  ASSERT_TRUE(t_.manager().on_tcp_interface(iface, syn_box(ids[2], me(), 100)).ok());
  // Full again; the connect timeout makes both Dead, and they make room.
  EXPECT_FALSE(t_.manager().on_tcp_interface(iface, syn_box(secp_identity2(), me(), 100)).ok());
  t_.scheduler->advance(std::chrono::seconds(5));
  ASSERT_TRUE(t_.manager().on_tcp_interface(iface, syn_box(secp_identity2(), me(), 100)).ok());
  EXPECT_FALSE(t_.manager().container_of(ids[1].id));
  EXPECT_TRUE(t_.manager().container_of(ids[0].id));
  // Our own connects are not capped.
  EXPECT_TRUE(t_.manager().create_container(ids[1].device).ok());
}

// ---- the stack's dispatch ------------------------------------------------------------

TEST_F(ManagerTest, StackRoutesByTheFirstPackageBehindAnExchange) {
  std::vector<std::string> sn_seen;
  t_.stack->sn_client().set_package_hook([&](const PackageBox& b, const interface::UdpInterface&, const Endpoint&) {
    sn_seen.push_back(std::string(protocol::to_string(b.first_non_exchange()->cmd_code())));
    return tolm_base::HalvoResult<void>();
  });
  auto bound = interface::UdpInterface::bind(ep("udp", "127.0.0.1:0"), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(bound.ok());
  const auto& iface = *bound;
  protocol::Exchange ex;
  protocol::SnPing ping;
  auto key = protocol::test::counting_pair(5);
  PackageBox sn(peer(), key);
  sn.push(ex).push(ping);
  ASSERT_TRUE(t_.stack->on_udp_package_box(std::move(sn), iface, kRemote).ok());
  EXPECT_EQ(sn_seen, std::vector<std::string>{"SnPing"});
  // The key of an Exchange is stored by the interface it came in on, where
  // it is verified, once this dispatch took the box; the dispatch alone
  // takes none (this one is not even signed).
  EXPECT_FALSE(t_.stack->keystore().get_key_by_remote(peer(), false).has_value());

  PackageBox only_exchange(peer(), key);
  only_exchange.push(ex);
  EXPECT_EQ(t_.stack->on_udp_package_box(std::move(only_exchange), iface, kRemote).error().msg(),
            "package box without package");
  PackageBox two_exchanges(peer(), key);
  two_exchanges.push(ex).push(ex).push(ping);
  EXPECT_EQ(t_.stack->on_udp_package_box(std::move(two_exchanges), iface, kRemote).error().msg(),
            "package box with a second Exchange");
  EXPECT_EQ(t_.stack->on_udp_package_box(box_of(peer(), {}), iface, kRemote).error().msg(),
            "package box without package");
  EXPECT_EQ(sn_seen, std::vector<std::string>{"SnPing"});
  // A Datagram from a stranger reaches the tunnel manager, which wants a SynTunnel.
  EXPECT_EQ(t_.stack->on_udp_package_box(box_of(peer(), {protocol::Datagram{}}), iface, kRemote).error().msg(),
            "tunnel's first package shoud be SynTunnel");
}

// A caller's payload [Exchange, X] relayed by a super node: the Exchange
// verifies either way, and its key is stored only when X is a SynTunnel the
// stack takes.
TEST_F(ManagerTest, OnCalledStoresTheCallersKeyOnlyForATakenFirstPackage) {
  const auto& caller = secp_identity2();
  auto called_with = [&](uint32_t seq, const DynamicPackage& behind, uint8_t seed) {
    auto made = secp_identity().device.desc.public_key.gen_aeskey_and_encrypt();
    EXPECT_TRUE(made.ok());
    history::MixAesKey key{made->first, protocol::test::counting_pair(seed).mix_key};
    protocol::SnCalled called = called_by(caller);
    called.peer_info = stack::test::device_at(caller, 100);
    called.to_peer_id = me();
    called.call_seq = types::TempSeq(seq);
    called.call_send_time = stack::test::kTestStart;
    protocol::SynTunnel syn;
    syn.sequence = types::TempSeq(seq);
    syn.to_device_id = me();
    syn.from_device_desc = stack::test::device_at(caller, 100);
    syn.send_time = stack::test::kTestStart;
    protocol::Exchange ex = protocol::Exchange::from_syn_tunnel(syn, made->second, key.mix_key);
    EXPECT_TRUE(ex.sign(*caller.signer).ok());
    PackageBox box(me(), key);
    box.push(std::move(ex));
    box.packages.push_back(behind.get_if<protocol::SynTunnel>() ? DynamicPackage(syn) : behind);
    protocol::PackageBoxEncodeContext ctx;
    ctx.merge_context = protocol::MergeContext::from_sn_called(called);
    std::vector<uint8_t> buf(protocol::kMaxBoxLen);
    auto rest = protocol::raw_encode_with_context(box, protocol::MutBytes(buf), ctx);
    EXPECT_TRUE(rest.ok());
    buf.resize(buf.size() - (rest.ok() ? rest->size() : 0));
    called.payload.data = buf;
    return std::make_pair(called, key);
  };
  const auto found = [&](const history::MixAesKey& k) {
    return t_.stack->keystore().get_key_by_mix_hash(k.base_hash(), false, false).has_value();
  };
  auto [refused, refused_key] = called_with(21, DynamicPackage(protocol::PingTunnel{}), 50);
  auto r = t_.stack->on_called(refused, kSn);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg(), "tunnel's first package shoud be SynTunnel");
  EXPECT_FALSE(found(refused_key));
  EXPECT_FALSE(t_.manager().container_of(peer()));

  auto [taken, taken_key] = called_with(22, DynamicPackage(protocol::SynTunnel{}), 51);
  auto took = t_.stack->on_called(taken, kSn);
  ASSERT_TRUE(took.ok()) << took.error().to_string();
  EXPECT_TRUE(found(taken_key));
  EXPECT_FALSE(found(refused_key));
  EXPECT_EQ(t_.stack->keystore().remote_keys_for_test(peer()), 1u);
}

TEST_F(ManagerTest, OnCalledWithoutPayloadSucceeds) {
  tolm_base::log::ScopedCapture capture;
  ASSERT_TRUE(t_.stack->on_called(called_by(secp_identity2()), kSn).ok());
  EXPECT_TRUE(capture->contains("ignore called for no payload."));
  auto bad = called_by(secp_identity2());
  bad.payload.data = {1, 2, 3};
  EXPECT_FALSE(t_.stack->on_called(bad, kSn).ok());
  EXPECT_TRUE(capture->contains("ignore decode payload failed"));
}

}  // namespace
}  // namespace tolm_yro::tunnel
