/*
 * Runs the caller's side of calls through super nodes (SNs) against test SNs with scripted
 * behaviour. Each test starts an SN, which also puts its device into the client stack's device
 * cache, then places a call and takes finished sessions from the returned group. That order
 * matters, because a call naming an SN whose device is not cached is refused. Cached endpoint
 * pairs and confirmed keys live in the one client stack, so within a test an earlier call shapes
 * the next one. UdpCallOutcomes goes below this level and drives single UDP tunnels by hand.
 */
#include <gtest/gtest.h>

#include "tolm_yro_testing/sn_rig.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/sn/call.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/sn/sn_cache.h"

namespace tolm_yro::sn {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using protocol::test::make_identity;
using testing_sn::ClientStack;
using testing_sn::Slot;
using testing_sn::sn_udp_ep;
using testing_sn::TestSn;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

using Next = Slot<std::optional<CallSessionResult>>;

class SnCallTest : public ::testing::Test {
 protected:
  // The behaviour is set before start(), so the first packet already meets it. Port 0 lets the
  // system pick a free port, which is why tests read the SN's address back from its interfaces.
  std::shared_ptr<TestSn> start_sn(const Identity& id, TestSn::Behaviour b,
                                   std::vector<std::string_view> at = {"127.0.0.1:0"}) {
    auto sn = std::make_shared<TestSn>(id, at);
    sn->set(std::move(b));
    sn->start();
    EXPECT_TRUE(c_.stack->device_cache().add(id.id, sn->device()));
    return sn;
  }
  // The payload is always the bytes 1, 2, 3, so a test can recognise it in what the SN recorded.
  // On failure the helper records the error and returns null.
  std::shared_ptr<CallGroup> call(const std::vector<DeviceId>& sns, const DeviceId& remote) {
    auto r = c_.client().call_manager().call(remote, sns, std::nullopt, [](const protocol::SnCall&) {
      return HalvoResult<std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
    });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::dynamic_pointer_cast<CallGroup>(*r) : nullptr;
  }
  // The next finished session, moving the clock in timer steps.
  std::optional<CallSessionResult> next(CallGroup& g, std::chrono::milliseconds span = 7000ms) {
    // The slot is shared with the callback because the callback may still run after this function
    // has given up and returned.
    auto slot = std::make_shared<Next>();
    g.next([slot](std::optional<CallSessionResult> r) { slot->set(std::move(r)); });
    // The wait has two stages: a short pump first, then up to the span only if that brought
    // nothing. The default span has to outlast the session timeout, so that a silent SN yields a
    // result holding an error.
    if (!c_.pump([&] { return slot->has(); }, 300ms)) {
      EXPECT_TRUE(c_.advance_until([&] { return slot->has(); }, span));
    }
    // An empty result can mean that the group has no session left or that nothing came in time;
    // the second case has already failed the expectation above.
    return slot->has() ? slot->get() : std::nullopt;
  }

  // Answers carry the device from device_at, not the bare callee_.device: a bare identity device
  // is refused as "invalid callee desc", as the TCP tests show.
  Device callee_desc() const { return stack::test::device_at(callee_, 1000); }
  // A key this stack shares with another device: a box under it is that
  // device's, whatever it says inside.
  std::pair<DeviceId, protocol::MixAesKey> foreign_key() {
    auto k = c_.stack->keystore().create_key(other_.device.desc, true);
    EXPECT_TRUE(k.ok());
    return {other_.id, k->key};
  }

  const Identity& me_ = protocol::test::secp_identity();
  Identity callee_ = make_identity(51);
  Identity sn_a_ = make_identity(52);
  Identity sn_b_ = make_identity(53);
  Identity other_ = make_identity(59);
  // Declared after me_, because members are initialised in declaration order and the stack is
  // built from that identity. It has one IPv4 and one IPv6 interface, yet the tests below expect
  // UDP calls to use one local end, the IPv4 one.
  ClientStack c_{me_, {"127.0.0.1:0", "[::1]:0"}};
};

TEST_F(SnCallTest, CallsTheRemoteThroughTheSnAndReusesTheAnsweringPair) {
  ScopedCapture capture;
  auto sn = start_sn(sn_a_, {.callee = callee_desc()});
  auto group = call({sn_a_.id}, callee_.id);
  ASSERT_TRUE(group);
  auto r = next(*group);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->callee.ok()) << r->callee.error().to_string();
  EXPECT_EQ(*tolm_base::device_id(r->callee->desc), callee_.id);
  EXPECT_EQ(r->sn, sn_a_.id);
  auto calls = sn->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].seq.value(), 0u);
  EXPECT_EQ(calls[0].to_peer_id, callee_.id);
  EXPECT_EQ(calls[0].from_peer_id, me_.id);
  EXPECT_TRUE(calls[0].peer_info.has_value());
  EXPECT_EQ(calls[0].payload.data, (std::vector<uint8_t>{1, 2, 3}));
  // An accepted answer leaves its endpoint pair in the SN cache under the SN's id; the second call
  // below depends on this entry.
  auto pair = c_.stack->sn_cache().get(sn_a_.id);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->remote, sn->interfaces()[0].local());
  EXPECT_FALSE(next(*group, 0ms));  // the only session was handed out

  // The next call goes through that pair only, without an Exchange: the SN
  // answered under our key.
  auto again = call({sn_a_.id}, callee_.id);
  // The log line is what tells the two paths apart. A call without a usable cached pair would also
  // show one tunnel with one local and one remote end here, as the next test does.
  EXPECT_TRUE(capture->contains(LogLevel::Info, kCallTarget, " call with cached active endpoints, sn="));
  ASSERT_EQ(again->sessions()[0]->tunnels_for_test().size(), 1u);
  auto udp = std::dynamic_pointer_cast<UdpCall>(again->sessions()[0]->tunnels_for_test()[0]);
  EXPECT_EQ(udp->locals_for_test(), 1u);
  EXPECT_EQ(udp->remotes_for_test(), 1u);
  EXPECT_NE(again->sessions()[0]->call_box().packages.front().cmd_code(), protocol::PackageCmdCode::Exchange);
  auto second = next(*again);
  ASSERT_TRUE(second && second->callee.ok());
  EXPECT_NE(sn->calls().back().seq.value(), calls[0].seq.value());
}

TEST_F(SnCallTest, AStaleCachedPairIsDroppedForEveryEndpoint) {
  ScopedCapture capture;
  auto sn = start_sn(sn_a_, {.callee = callee_desc()});
  const Endpoint gone = sn_udp_ep("127.0.0.1:1");  // no interface of ours
  // The remote end is the SN's real address and only the local end is wrong, so a local end that
  // matches no interface is enough to drop the pair.
  c_.stack->sn_cache().add_active(sn_a_.id, types::EndpointPair{gone, sn->interfaces()[0].local()});
  auto group = call({sn_a_.id}, callee_.id);
  EXPECT_TRUE(capture->contains(LogLevel::Info, kCallTarget, " remove cached active, sn=" + sn_a_.id.to_string()));
  ASSERT_EQ(group->sessions()[0]->tunnels_for_test().size(), 1u);
  auto udp = std::dynamic_pointer_cast<UdpCall>(group->sessions()[0]->tunnels_for_test()[0]);
  EXPECT_EQ(udp->locals_for_test(), 1u);  // every IPv4 interface
  EXPECT_EQ(udp->remotes_for_test(), 1u);
  auto r = next(*group);
  ASSERT_TRUE(r && r->callee.ok());
  // The successful answer fills the cache again, this time with the local end of a real interface.
  EXPECT_EQ(c_.stack->sn_cache().get(sn_a_.id)->local, c_.listener->udp()[0].local());
}

// Over UDP an unusable answer is ignored and does not end the session, so each case must end with
// the same timeout as plain silence.
TEST_F(SnCallTest, RefusedAnswersLeaveTheSessionToItsTimeout) {
  struct Case {
    const char* name;
    TestSn::Behaviour b;
  };
  const std::vector<Case> cases{
      {"no callee", {}},
      {"callee mismatch", {.callee = make_identity(54).device}},
      {"wrong seq", {.seq_offset = 1, .callee = callee_desc()}},
      {"other sn id", {.claimed_sn = make_identity(55).id, .callee = callee_desc()}},
      {"silent", {.drop = true}},
      {"foreign key", {.callee = callee_desc(), .answer_key = foreign_key()}},
  };
  for (const auto& cs : cases) {
    auto id = make_identity(60);
    auto sn = start_sn(id, cs.b);
    auto group = call({id.id}, callee_.id);
    ASSERT_TRUE(group) << cs.name;
    auto session = group->sessions()[0];
    auto r = next(*group);
    ASSERT_TRUE(r) << cs.name;
    ASSERT_FALSE(r->callee.ok()) << cs.name;
    EXPECT_EQ(r->callee.error().code(), HalvoErrorCode::Timeout) << cs.name;
    EXPECT_EQ(r->callee.error().msg(), "session timeout") << cs.name;
    // A refused answer must not store a pair. The cases share one SN identity, so a stored pair
    // would also change how the next case calls.
    EXPECT_FALSE(c_.stack->sn_cache().get(id.id)) << cs.name;
    // The SN did receive the call, so the timeout comes from the answer being refused or withheld
    // and not from a call that never arrived.
    EXPECT_FALSE(sn->calls().empty()) << cs.name;
  }
}

TEST_F(SnCallTest, UdpCallOutcomes) {
  // A tunnel's own ends, each read by starting it again once it finished.
  auto sn = start_sn(sn_a_, {.drop = true});
  auto group = call({sn_a_.id}, callee_.id);
  auto session = group->sessions()[0];
  auto outcome = [](const CallTunnelRef& t) {
    auto slot = std::make_shared<Slot<HalvoResult<CallTunnelResult>>>();
    t->start([slot](HalvoResult<CallTunnelResult> r) { slot->set(std::move(r)); });
    return slot;
  };
  // Without interfaces and remotes the tunnel has nowhere to send, so only the direct calls below
  // can finish it.
  auto udp = std::make_shared<UdpCall>(session, std::vector<interface::UdpInterface>{},
                                       std::vector<Endpoint>{});
  auto o = outcome(udp);
  EXPECT_FALSE(o->has());
  // Ages are counted from session->now(). At exactly 5000000 the tunnel is still open, and at
  // 5000001 it ends, so the limit is a strict "greater than".
  udp->on_time_escape(session->now() + 5000000);  // not longer than the timeout
  EXPECT_FALSE(o->has());
  udp->on_time_escape(session->now() + 5000001);
  ASSERT_TRUE(o->has());
  EXPECT_EQ(o->get().error().msg(), "udp call timeout");

  struct Case {
    std::optional<Device> callee;
    uint8_t result;
    HalvoErrorCode code;
    std::string msg;
  };
  // The result field is one byte, so the NotFound code is narrowed to uint8_t, and the tunnel has
  // to turn it back into the same error code. In the second row the result is 0 and the device
  // alone causes the error.
  const std::vector<Case> cases{
      {std::nullopt, static_cast<uint8_t>(HalvoErrorCode(HalvoErrorCode::NotFound).as_u16()),
       HalvoErrorCode::NotFound, "sn response error"},
      {make_identity(56).device, 0, HalvoErrorCode::InvalidData, "invalid callee desc"},
  };
  const auto& iface = c_.listener->udp()[0];
  for (const auto& cs : cases) {
    auto t = std::make_shared<UdpCall>(session, std::vector<interface::UdpInterface>{}, std::vector<Endpoint>{});
    auto out = outcome(t);
    protocol::SnCallResp resp;
    resp.result = cs.result;
    resp.to_peer_info = cs.callee;
    t->on_call_resp(resp, iface, sn_udp_ep("127.0.0.1:9"));
    ASSERT_TRUE(out->has());
    EXPECT_EQ(out->get().error().code(), cs.code);
    EXPECT_EQ(out->get().error().msg(), cs.msg);
  }
  auto canceled = std::make_shared<UdpCall>(session, std::vector<interface::UdpInterface>{}, std::vector<Endpoint>{});
  auto oc = outcome(canceled);
  canceled->cancel();
  EXPECT_EQ(oc->get().error().msg(), "user canceled");
  // The first answer stays.
  protocol::SnCallResp good;
  good.to_peer_info = callee_desc();
  auto won = std::make_shared<UdpCall>(session, std::vector<interface::UdpInterface>{}, std::vector<Endpoint>{});
  auto ow = outcome(won);
  won->on_call_resp(good, iface, sn_udp_ep("127.0.0.1:9"));
  // This answer has no callee, so if it counted the outcome would become an error. Ports 9 and 10
  // show which answer was kept.
  won->on_call_resp(protocol::SnCallResp{}, iface, sn_udp_ep("127.0.0.1:10"));
  ASSERT_TRUE(ow->get().ok());
  EXPECT_EQ(ow->get()->pair.remote, sn_udp_ep("127.0.0.1:9"));
  // A UDP call has no renewed form, unlike TcpCall, whose renew returns a new call.
  EXPECT_TRUE(won->renew(1s) == nullptr);
}

TEST_F(SnCallTest, NotCachedIpv6OnlyAndTwoSns) {
  // Identity 57 never went through start_sn, so the call is refused before a group exists.
  auto missing = c_.client().call_manager().call(callee_.id, {make_identity(57).id}, std::nullopt, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg(), "sn device not cached");

  // An SN reachable over IPv6 only: one UDP tunnel without remotes.
  const Identity v6_id = make_identity(58);
  auto v6 = start_sn(v6_id, {.callee = callee_desc()}, {"[::1]:0"});
  auto g6 = call({v6->id()}, callee_.id);
  auto t6 = std::dynamic_pointer_cast<UdpCall>(g6->sessions()[0]->tunnels_for_test().at(0));
  // With one local end and no remote there is nobody to send to, so the session can only time out.
  EXPECT_EQ(t6->remotes_for_test(), 0u);
  EXPECT_EQ(t6->locals_for_test(), 1u);  // the IPv4 interface only
  auto r6 = next(*g6);
  ASSERT_TRUE(r6 && !r6->callee.ok());
  EXPECT_EQ(r6->callee.error().msg(), "session timeout");

  auto a = start_sn(sn_a_, {.callee = callee_desc()});
  auto b = start_sn(sn_b_, {.drop = true});
  auto group = call({sn_a_.id, sn_b_.id}, callee_.id);
  // Sessions are handed out as they finish: the answering SN comes first, and the silent one
  // follows when its session times out.
  auto first = next(*group);
  ASSERT_TRUE(first && first->callee.ok());
  EXPECT_EQ(first->sn, sn_a_.id);
  auto second = next(*group);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sn, sn_b_.id);
  EXPECT_FALSE(second->callee.ok());
  EXPECT_FALSE(next(*group, 0ms));
}

TEST_F(SnCallTest, KeyRenewalAfterTheFirstTryThenSessionTimeout) {
  auto sn = start_sn(sn_a_, {.callee = callee_desc()});
  auto warm = call({sn_a_.id}, callee_.id);
  ASSERT_TRUE(next(*warm));  // the key is confirmed by the answer
  sn->set({.drop = true});
  auto group = call({sn_a_.id}, callee_.id);
  auto session = group->sessions()[0];
  ASSERT_NE(session->call_box().packages.front().cmd_code(), protocol::PackageCmdCode::Exchange);
  // The callback is registered by hand instead of through next(), because the test has to look at
  // the session while it is still pending.
  auto slot = std::make_shared<Next>();
  group->next([slot](std::optional<CallSessionResult> r) { slot->set(std::move(r)); });
  ASSERT_TRUE(c_.advance_until([&] { return session->with_exchange(); }, 2500ms));
  EXPECT_GE(c_.scheduler->now() - session->now(), 0u);
  // The box may follow the flag a little later, so the test pumps until the Exchange leads it.
  c_.pump([&] { return session->call_box().packages.front().cmd_code() == protocol::PackageCmdCode::Exchange; });
  EXPECT_EQ(session->call_box().packages.front().cmd_code(), protocol::PackageCmdCode::Exchange);
  // Together with the 2500ms above this allows 6000ms of waiting for the session to end.
  ASSERT_TRUE(c_.advance_until([&] { return slot->has(); }, 3500ms));
  EXPECT_EQ(slot->get()->callee.error().msg(), "session timeout");
}

}  // namespace
}  // namespace tolm_yro::sn
