// Builds through super nodes on the manual clock, over fake tunnels and a
// call manager the test answers by hand: when the nearest SN is called,
// when the rest of the list follows, what ends a build, and what an
// accepting builder sends.
#include <gtest/gtest.h>

#include <deque>

#include "tunnel/builder/builder_test_util.h"
#include "tunnel/builder/fake_calls.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/protocol/keystore_lookup.h"
#include "tolm_yro/protocol/merge_context.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using protocol::test::make_identity;
using protocol::test::secp_identity;
using protocol::test::secp_identity2;
using test::device_with;
using test::ep;
using test::kTestStart;
using tolm_base::HalvoErrorCode;
using test::FakeCalls;
using test::FakeSessions;

// Built once on first use and returned by reference, so each call yields the same id. Tests can
// put it in an SN list and compare against it later; sn2 is made from another number, so the two
// ids differ.
const Identity& sn1() {
  static const Identity id = make_identity(21);
  return id;
}
const Identity& sn2() {
  static const Identity id = make_identity(22);
  return id;
}

// Wires a stack around fakes the test keeps handles to. Time moves only when a test advances the
// scheduler, tunnels change state only through their fakes, and an SN call gets an answer only
// when the test pushes one into its sessions.
struct SnBuildFixture : ::testing::Test {
  void SetUp() override {
    scheduler = std::make_shared<types::ManualScheduler>(kTestStart);
    kinds = std::make_shared<stack::test::FakeTunnelKinds>();
    // Two interfaces, so tunnel counts in the tests are multiples: an answer with two UDP
    // endpoints makes 2 x 2 = 4 tunnels.
    kinds->udp_locals = {ep("udp", "192.168.1.2:5000"), ep("udp", "192.168.1.3:5000")};
    calls = std::make_shared<FakeCalls>();
    // The fake stamps its calls with this clock, which is what lets since_start turn a recorded
    // `at` into milliseconds of the test.
    calls->scheduler = scheduler;
    calls->local = secp_identity().id;
    const auto local = stack::test::device_at(secp_identity(), kTestStart);
    // The parts are given by position, nulls included, so the order here has to follow the order
    // in YroStackParts.
    stack::YroStackParts parts{
        stack::YroStackConfig{},
        local,
        history::Keystore(secp_identity().key, secp_identity().device.desc, history::KeystoreConfig{}, nullptr),
        scheduler,
        nullptr,
        nullptr,
        nullptr,
        std::make_shared<sn::SnClientManager>(std::make_shared<sn::PingClients>(local), calls),
        nullptr,
        kinds,
        nullptr,
        std::make_shared<stack::test::RecordingStreamManager>()};
    auto s = stack::YroStack::create(std::move(parts));
    ASSERT_TRUE(s.ok());
    stack = *s;
    auto c = stack->tunnel_manager().create_container(secp_identity2().device);
    ASSERT_TRUE(c.ok());
    container = *c;
  }
  // The container is let go before the stack that created it. The table test also calls this by
  // hand after each case, so it has to cope with running again on references that are already
  // empty.
  void TearDown() override {
    container.reset();
    stack.reset();
  }
  // Clock values are in microseconds. The division drops the remainder, and since the subtraction
  // is unsigned, a time before kTestStart would wrap to a huge number.
  static constexpr uint64_t kMs = 1000;
  uint64_t since_start(uint64_t t) const { return (t - kTestStart) / kMs; }

  // A build toward B, whose known endpoints are LAN only, with `sns`.
  std::shared_ptr<ConnectTunnelBuilder> start(std::vector<DeviceId> sns) {
    BuildTunnelParams params{secp_identity2().device.desc, std::move(sns),
                             device_with(secp_identity2(), {ep("udp", "192.168.1.9:6000")})};
    // An error is the expected return: no tunnel is there to carry the package yet, but the call
    // leaves a build running in the container's Connecting state, where it is looked up next.
    auto r = container->build_send(protocol::DynamicPackage(protocol::PingTunnel{}), params, false);
    EXPECT_FALSE(r.ok());
    std::shared_ptr<ConnectTunnelBuilder> b;
    // The builder is reachable only through the container's state, so it is copied out under the
    // lock as a shared pointer. If the state is not Connecting or holds another kind of builder, b
    // stays null and the check below fails without stopping the caller.
    container->with_state_locked([&](TunnelContainer::State& s, TunnelMap&, uint64_t&) {
      if (auto* c = std::get_if<TunnelContainer::Connecting>(&s))
        b = std::dynamic_pointer_cast<ConnectTunnelBuilder>(c->builder);
    });
    EXPECT_TRUE(b);
    // Runs what is due now without moving the clock, so a test can look at calls made at 0 ms as
    // soon as this returns.
    scheduler->run_due();
    return b;
  }
  // An empty endpoint list still makes a successful result: the session counts as answered, it
  // just gives nothing to dial.
  sn::CallSessionResult answered_by(const Identity& sn, std::vector<Endpoint> eps) {
    return sn::CallSessionResult{sn.id, HalvoResult<Device>(device_with(secp_identity2(), std::move(eps)))};
  }
  // Makes the container active through a tunnel that no build here would make, as its remote
  // endpoint is not among those the builds are given. The tunnel also counts in kinds->made, so
  // expected totals must include it.
  void make_active() {
    auto t = container->create_tunnel(EndpointPair{ep("udp", "192.168.1.2:5000"), ep("udp", "9.9.9.9:1")},
                                      ProxyType::none());
    ASSERT_TRUE(t.ok());
    kinds->fake(t->first)->become(TunnelState::active(kTestStart));
  }

  // Shared with the stack, so the test drives and inspects the same objects the builders use.
  // Members are destroyed in reverse order, the container and the stack before the fakes.
  std::shared_ptr<types::ManualScheduler> scheduler;
  std::shared_ptr<stack::test::FakeTunnelKinds> kinds;
  std::shared_ptr<FakeCalls> calls;
  stack::YroStackRef stack;
  TunnelContainerRef container;
};

// Even an answered and ended call does not bring the second one forward while no tunnel is active.
// The steps add up to the limit: 500 + 1499 = 1999 ms shows no new call, one more millisecond
// does.
TEST_F(SnBuildFixture, AnAnswerAtHalfASecondWaitsUntilTheLimitThenCallsTheRest) {
  auto b = start({sn1().id, sn2().id});
  ASSERT_EQ(calls->made.size(), 1u);
  // Nothing usable was known (LAN only): the nearest SN is called at once.
  EXPECT_EQ(since_start(calls->made[0].at), 0u);
  ASSERT_EQ(calls->made[0].sn_list.size(), 1u);
  // Which of the two SNs is nearest is not assumed; the test only requires that the later list
  // leaves it out.
  const DeviceId nearest = calls->made[0].sn_list[0];
  scheduler->advance(500ms);
  calls->made[0].sessions->push(answered_by(sn1(), {ep("udp", "10.0.0.1:6000"), ep("udp", "10.0.0.2:6000")}));
  calls->made[0].sessions->end();
  // The answer's endpoints are tried with every interface, unfiltered.
  EXPECT_EQ(kinds->made.size(), 4u);
  scheduler->advance(1499ms);
  EXPECT_EQ(calls->made.size(), 1u);
  scheduler->advance(1ms);
  ASSERT_EQ(calls->made.size(), 2u);
  EXPECT_EQ(since_start(calls->made[1].at), 2000u);
  ASSERT_EQ(calls->made[1].sn_list.size(), 1u);
  EXPECT_FALSE(calls->made[1].sn_list[0] == nearest);
  // None of the four fake tunnels was made active, so the build has not ended.
  EXPECT_EQ(b->state(), TunnelBuilderState::Connecting);
}

// B's known-peer file names a WAN endpoint; the description B announced
// of itself since (LAN only) took its place in the cache. The build dials
// the file's endpoint beside it and calls no SN.
TEST_F(SnBuildFixture, AKnownPeersFileEndpointIsDialledBesideItsNewerOwnDescription) {
  auto& cache = stack->device_cache();
  // The order matters: the known-peer entry goes in first, then the newer description, stamped one
  // tick after kTestStart, so the test covers the file's endpoint outliving its replacement.
  ASSERT_TRUE(cache.add_known(secp_identity2().id, device_with(secp_identity2(), {test::wan("udp", "9.9.9.9:6000")})));
  ASSERT_TRUE(cache.add(secp_identity2().id, device_with(secp_identity2(), {ep("udp", "192.168.1.9:6000")},
                                                         kTestStart + 1)));
  auto b = start({sn1().id, sn2().id});
  EXPECT_TRUE(calls->made.empty());
  // The file's endpoint, with each of the two local interfaces.
  EXPECT_EQ(kinds->made.size(), 2u);
  // Goes well past the 2000 ms at which the remaining SNs would be called, so a call that was
  // merely delayed would show up too.
  scheduler->advance(5s);
  EXPECT_TRUE(calls->made.empty());
}

// Each case ends the nearest call in its own way and checks when the retry comes, how long its
// list is and what is logged.
TEST_F(SnBuildFixture, WhatFollowsTheNearestCall) {
  struct Case {
    const char* name;
    std::optional<tolm_base::HalvoError> call_error;  // the call fails at once
    bool all_sessions_fail = false;
    std::vector<DeviceId> sns;
    uint64_t retry_at_ms;  // 0: at once
    // The list less the nearest SN: 2 - 1 = 1, or 1 - 1 = 0. With nothing left the retry is still
    // made, with an empty list.
    size_t retry_list_len;
    const char* log;
  };
  const Case cases[] = {
      {"no answer until the limit", std::nullopt, false, {sn1().id, sn2().id}, 2000, 1, "call nearest sn timeout"},
      {"uncached sn", tolm_base::HalvoError(HalvoErrorCode::NotFound, "sn device not cached"), false,
       {sn1().id, sn2().id}, 0, 1, "sn device not cached"},
      {"every session fails", std::nullopt, true, {sn1().id, sn2().id}, 0, 1, "all failed"},
      {"only the nearest known", std::nullopt, false, {sn1().id}, 2000, 0, "retry sn list call, sn=[]"},
  };
  for (const auto& k : cases) {
    // The framework has already run this once; running it again per case gives a clock back at
    // kTestStart and an empty call record, on which the times and counts below rely.
    SetUp();
    tolm_base::log::ScopedCapture capture;
    // Has to be set before start, because the nearest call is made inside it.
    calls->fail_with = k.call_error;
    auto b = start(k.sns);
    // At least one rather than exactly one: when the call fails at once, the retry may already
    // have been made within start.
    ASSERT_GE(calls->made.size(), 1u) << k.name;
    if (k.all_sessions_fail) {
      calls->made[0].sessions->push({sn1().id, HalvoResult<Device>(tolm_base::HalvoError(HalvoErrorCode::Timeout, "t"))});
      calls->made[0].sessions->end();
    }
    if (k.retry_at_ms > 0) {
      EXPECT_EQ(calls->made.size(), 1u) << k.name;
      // Stops one millisecond short, at 1999 for a limit of 2000, to show that the retry is not
      // early.
      scheduler->advance(std::chrono::milliseconds(k.retry_at_ms - 1));
      EXPECT_EQ(calls->made.size(), 1u) << k.name;
      scheduler->advance(1ms);
    } else {
      scheduler->run_due();
    }
    ASSERT_EQ(calls->made.size(), 2u) << k.name;
    EXPECT_EQ(since_start(calls->made[1].at), k.retry_at_ms) << k.name;
    EXPECT_EQ(calls->made[1].sn_list.size(), k.retry_list_len) << k.name;
    EXPECT_TRUE(capture->contains(k.log)) << k.name;
    // The retry has no limit and is the last call of the build.
    scheduler->advance(10s);
    EXPECT_EQ(calls->made.size(), 2u) << k.name;
    TearDown();
  }
}

// An active container ends the build at 300 ms, well before the limit. The 5 s afterwards cover
// the moment the retry would have come, and the one tunnel counted at the end is make_active's
// own; dialling the late answer would have added more.
TEST_F(SnBuildFixture, AContainerActiveMidCallInterruptsItWithoutRetry) {
  tolm_base::log::ScopedCapture capture;
  auto b = start({sn1().id, sn2().id});
  ASSERT_EQ(calls->made.size(), 1u);
  scheduler->advance(300ms);
  make_active();
  EXPECT_EQ(b->state(), TunnelBuilderState::Establish);
  EXPECT_TRUE(capture->contains("call sn interrupted"));
  EXPECT_TRUE(capture->contains("call nearest sn canceled"));
  // A late answer is not looked at.
  calls->made[0].sessions->push(answered_by(sn1(), {ep("udp", "10.0.0.1:6000")}));
  scheduler->advance(5s);
  EXPECT_EQ(calls->made.size(), 1u);
  EXPECT_EQ(kinds->made.size(), 1u);
}

// Calls call_sn_list directly to see its result: one good session is enough even after a failed
// one, while only failures, or no session at all, give "all failed".
TEST_F(SnBuildFixture, CallSnListOutcomes) {
  auto b = start({sn1().id, sn2().id});
  auto box = b->first_box(stack->local_desc());
  ASSERT_TRUE(box.ok());
  struct Case {
    std::vector<bool> sessions_ok;
    bool ok;
    const char* msg;
  };
  for (const auto& k : {Case{{false, true}, true, ""}, Case{{false, false}, false, "all failed"}, Case{{}, false, "all failed"}}) {
    std::optional<HalvoResult<void>> got;
    b->call_sn_list({sn1().id, sn2().id}, *box, [&](HalvoResult<void> r) { got = std::move(r); });
    // The call made by start and those of earlier cases stay in the record, so the current one is
    // the last.
    auto& s = calls->made.back().sessions;
    for (bool ok : k.sessions_ok) {
      if (ok) s->push(answered_by(sn2(), {}));
      else s->push({sn1().id, HalvoResult<Device>(tolm_base::HalvoError(HalvoErrorCode::Timeout, "t"))});
    }
    // The result is held back until the sessions end, even when a good one has already come in.
    EXPECT_FALSE(got.has_value());
    s->end();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ok(), k.ok);
    if (!k.ok) {
      EXPECT_EQ(got->error().msg(), k.msg);
    }
  }
  // Once the builder left Connecting a running call ends as canceled.
  std::optional<HalvoResult<void>> got;
  // The sessions of this call are never ended, so the result can only come from the container
  // becoming active.
  b->call_sn_list({sn1().id}, *box, [&](HalvoResult<void> r) { got = std::move(r); });
  make_active();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().code(), HalvoErrorCode::Interrupted);
  EXPECT_EQ(got->error().msg(), "canceled");
}

// Checks the box as built, then decodes the payload of the recorded call as B would and compares
// the two.
TEST_F(SnBuildFixture, TheFirstBoxAndItsCallPayload) {
  auto b = start({sn1().id});
  ASSERT_EQ(calls->made.size(), 1u);
  auto box = b->first_box(stack->local_desc());
  ASSERT_TRUE(box.ok());
  // The key is new to B: the box opens with a signed Exchange.
  ASSERT_EQ((*box)->packages.size(), 2u);
  const auto& ex = (*box)->packages[0].as<protocol::Exchange>();
  EXPECT_TRUE(ex.verify(secp_identity2().id));
  const auto& syn = (*box)->packages[1].as<protocol::SynTunnel>();
  EXPECT_EQ(syn.sequence, b->sequence());
  EXPECT_FALSE(syn.sequence == types::TempSeq(0));
  EXPECT_EQ(syn.to_device_id, secp_identity2().id);

  // B reads the payload with the preset of the SnCalled the SN makes of it.
  ASSERT_TRUE(calls->made[0].payload.ok());
  auto bytes = *calls->made[0].payload;
  // Filled in by hand in place of an SN. The decode context is taken from it, so its fields have
  // to agree with the recorded call: B as the target, this stack's description and the time of the
  // call.
  protocol::SnCalled called;
  called.call_seq = types::TempSeq(77);
  called.to_peer_id = secp_identity2().id;
  called.peer_info = stack->local_desc();
  called.call_send_time = calls->made[0].at;
  // A fresh keystore under B's own key, so the key of the box has to be learned from the Exchange
  // in the payload.
  history::Keystore b_keys(secp_identity2().key, secp_identity2().device.desc, history::KeystoreConfig{}, nullptr);
  protocol::KeystoreLookup lookup(b_keys);
  std::vector<uint8_t> scratch(bytes.size());
  auto decoded = protocol::raw_decode_with_scratch(
      bytes, scratch, protocol::PackageBoxDecodeContext{lookup, protocol::MergeContext::from_sn_called(called)});
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  ASSERT_EQ(decoded->packages.size(), 2u);
  EXPECT_TRUE(decoded->packages[0].as<protocol::Exchange>().verify(secp_identity2().id));
  EXPECT_EQ(decoded->packages[1].as<protocol::SynTunnel>().sequence, syn.sequence);
  EXPECT_EQ(decoded->packages[1].as<protocol::SynTunnel>().send_time, syn.send_time);
}

TEST_F(SnBuildFixture, AnAcceptingBuilderAnswersOnEveryPairWithTheCallersSequence) {
  // A call of B's (this stack is the callee here): B's box holds its SynTunnel.
  const auto caller = device_with(secp_identity2(), {ep("udp", "10.0.0.1:6000"), ep("udp", "10.0.0.2:6000"),
                                                     ep("udp", "[2001:db8::1]:6000"), ep("tcp", "10.0.0.1:6001")});
  protocol::PackageBox box(secp_identity2().id, protocol::test::counting_pair(5));
  protocol::SynTunnel syn;
  // Differs from the 3 given to the SnCalled below, so the checks tell which of the two sequences
  // the builder took over.
  syn.sequence = types::TempSeq(4242);
  syn.to_device_id = secp_identity().id;
  syn.from_device_desc = caller;
  syn.send_time = kTestStart;
  box.push(syn);
  protocol::SnCalled called;
  called.seq = types::TempSeq(3);
  called.peer_info = caller;
  ASSERT_TRUE(container->on_called(called, box, ep("udp", "203.0.113.1:8000")).ok());
  std::shared_ptr<AcceptTunnelBuilder> b;
  container->with_state_locked([&](TunnelContainer::State& s, TunnelMap&, uint64_t&) {
    if (auto* c = std::get_if<TunnelContainer::Connecting>(&s))
      b = std::dynamic_pointer_cast<AcceptTunnelBuilder>(c->builder);
  });
  ASSERT_TRUE(b);
  EXPECT_EQ(b->sequence(), types::TempSeq(4242));
  scheduler->run_due();
  // Two interfaces by two IPv4 UDP endpoints, then the TCP endpoint.
  ASSERT_EQ(kinds->made.size(), 5u);
  // The four UDP tunnels take indexes 0 to 3, so the TCP one is at 4. The IPv6 endpoint gets none,
  // both local interfaces being IPv4.
  EXPECT_TRUE(kinds->made[4]->local().is_tcp());
  EXPECT_EQ(kinds->made[4]->connects, 1);

  // The answer reuses the caller's key, so it holds a SynTunnel alone, with no Exchange before it.
  auto answer = b->answer_box(box);
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ((*answer)->packages.size(), 1u);
  EXPECT_TRUE((*answer)->key.same_key(box.key));
  const auto& a = (*answer)->packages[0].as<protocol::SynTunnel>();
  EXPECT_EQ(a.sequence, types::TempSeq(4242));
  EXPECT_EQ(a.send_time, 0u);
  EXPECT_EQ(a.to_device_id, secp_identity2().id);
  EXPECT_EQ(tolm_base::device_id(a.from_device_desc.desc).value(), secp_identity().id);

  kinds->made[0]->become(TunnelState::active(kTestStart));
  EXPECT_EQ(b->state(), TunnelBuilderState::Establish);
  std::optional<HalvoResult<void>> waited;
  // The builder is already established, so the callback runs before this call returns.
  b->wait_establish([&](HalvoResult<void> r) { waited = std::move(r); });
  ASSERT_TRUE(waited && waited->ok());
  auto refused = b->on_ack_proxy(protocol::AckProxy{}, sn1().id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().msg(), "proxy builder not exists");
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
