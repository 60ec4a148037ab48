// Calls that go all the way: a caller reaches a callee that keeps itself
// online at a test super node, which passes the call on.

#include <gtest/gtest.h>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro_testing/sn_rig.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/protocol/merge_context.h"
#include "tolm_yro/sn/call.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/sn/sn_cache.h"
#include "tolm_yro/tunnel/manager.h"

namespace tolm_yro::sn {
namespace {

using namespace std::chrono_literals;
using protocol::PackageBox;
using protocol::test::Identity;
using protocol::test::make_identity;
using stack::test::device_at;
using stack::test::kTestStart;
using testing_sn::ClientStack;
using testing_sn::Slot;
using testing_sn::TestSn;

using Next = Slot<std::optional<CallSessionResult>>;

// The caller's first box for the callee: [Exchange, SynTunnel] under a key
// of the caller's for the callee, its shared fields taken from the call.
CallManager::PayloadMaker syn_payload(const ClientStack& from, const Device& from_desc, const Device& to) {
  // The maker holds its own copies, so it can run after the arguments are gone. It runs per call
  // because the SynTunnel needs that call's sequence, callee id and send time.
  return [keystore = from.stack->keystore(), local = from_desc.clone(),
          to_desc = to.desc](const protocol::SnCall& call) -> HalvoResult<std::vector<uint8_t>> {
    HALVO_TRY(history::FoundKey key, keystore.create_key(to_desc, true));
    protocol::SynTunnel syn;
    syn.sequence = call.seq;
    syn.to_device_id = call.to_peer_id;
    syn.from_device_desc = local.clone();
    syn.send_time = call.send_time;
    // The Exchange is built from the SynTunnel and signed before both are moved into the box;
    // after the moves neither could be read here.
    auto ex = protocol::Exchange::from_syn_tunnel(syn, key.key_encrypted, key.key.mix_key);
    HALVO_CHECK(ex.sign(*keystore.signer()));
    PackageBox box(call.to_peer_id, key.key);
    box.push(std::move(ex)).push(std::move(syn));
    protocol::PackageBoxEncodeContext ctx;
    // Encoding starts from the values of this very SnCall, so the payload belongs to that call and
    // cannot be reused for another one.
    ctx.fixed_values = protocol::MergeContext::from_sn_call(call);
    ctx.merge_context = ctx.fixed_values;
    std::vector<uint8_t> buf(protocol::kMaxBoxLen);
    HALVO_TRY(protocol::MutBytes rest, protocol::raw_encode_with_context(box, protocol::MutBytes(buf), ctx));
    // The encoder returns the unused tail of the buffer, so the used length is the buffer size
    // minus that tail. With 100 bytes left over, the last 100 bytes are cut off.
    buf.resize(buf.size() - rest.size());
    return buf;
  };
}

// a_ is the callee and b_ the caller, both talking to one test SN that listens on UDP and TCP. A
// test that expects the call to arrive must run callee_online() first, since the SN can only pass
// calls on to a device that has pinged it.
class SnCalledTest : public ::testing::Test {
 protected:
  SnCalledTest() {
    // The TCP listener is opened before a test takes sn_->device(), because the TCP calls find
    // their remote through that device.
    sn_->listen_tcp(io_.executor(), "127.0.0.1:0");
    sn_->start();
  }
  template <class P>
  ::testing::AssertionResult pump_both(P pred, std::chrono::milliseconds limit = 3000ms) {
    // Both stacks have to run: the caller waits for an answer while the callee must handle what
    // the SN passes on to it.
    return testing_sn::pump_both(a_, b_, pred, limit);
  }
  // The callee online at the SN.
  void callee_online() {
    auto set = a_.client().reset_sn_list({sn_->device()});
    auto got = std::make_shared<Slot<HalvoResult<SnStatus>>>();
    set->wait_online([got](HalvoResult<SnStatus> r) { got->set(std::move(r)); });
    ASSERT_TRUE(pump_both([&] { return got->has(); }));
    ASSERT_TRUE(got->get().ok() && *got->get() == SnStatus::Online);
    // Being online from the callee's view is not enough; the SN must also have recorded an
    // endpoint for it.
    ASSERT_TRUE(sn_->last_ping_endpoint(a_id_.id));
  }
  std::shared_ptr<CallGroup> call_a() {
    // The caller's stack must know the SN's device before the call, or the call is refused as not
    // cached.
    EXPECT_TRUE(b_.stack->device_cache().add(sn_->id(), sn_->device()));
    auto r = b_.client().call_manager().call(a_id_.id, {sn_->id()}, std::nullopt,
                                             syn_payload(b_, b_.stack->local_desc(), a_.stack->local_desc()));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::dynamic_pointer_cast<CallGroup>(*r) : nullptr;
  }
  std::optional<CallSessionResult> next(CallGroup& g) {
    auto slot = std::make_shared<Next>();
    g.next([slot](std::optional<CallSessionResult> r) { slot->set(std::move(r)); });
    if (!pump_both([&] { return slot->has(); }, 1000ms)) {
      // Up to 70 steps of 100ms move the clock by 7000ms, enough to reach the session timeout.
      // Only the caller's scheduler is advanced, so this loop does not push the callee's timers
      // forward.
      for (int i = 0; i < 70 && !slot->has(); ++i) {
        b_.scheduler->advance(100ms);
        pump_both([&] { return slot->has(); }, 20ms);
      }
    }
    return slot->has() ? slot->get() : std::nullopt;
  }
  // What the callee must see: the SnCalled with the call's sequence, send
  // time and payload, answered, and the payload decoded into a container
  // for the caller.
  void expect_called(const protocol::SnCall& call) {
    // The callee's answer can only follow the forwarded call, so once it is here the SN's
    // forwarding record can be read.
    ASSERT_TRUE(sn_->wait_called_resps(1));
    auto forwarded = sn_->forwarded();
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].call_seq.value(), call.seq.value());
    EXPECT_EQ(forwarded[0].call_send_time, call.send_time);
    EXPECT_EQ(forwarded[0].payload.data, call.payload.data);
    EXPECT_EQ(forwarded[0].to_peer_id, a_id_.id);
    auto resps = sn_->called_resps();
    // Two sequences are in play: the forwarded message carries the caller's as call_seq and has
    // its own seq, and the callee answers with the latter.
    EXPECT_EQ(resps[0].seq.value(), forwarded[0].seq.value());
    EXPECT_EQ(resps[0].sn_peer_id, sn_->id());
    EXPECT_EQ(resps[0].result, 0);
    EXPECT_TRUE(pump_both([&] { return a_.stack->tunnel_manager().container_of(b_id_.id) != nullptr; }));
  }

  // Declared first because the SN's listener and the caller's stack use its executor; members are
  // destroyed in reverse order, so the threads outlive them.
  test::IoThreads io_;
  Identity a_id_ = make_identity(71);
  Identity b_id_ = make_identity(72);
  Identity sn_id_ = make_identity(73);
  std::shared_ptr<TestSn> sn_ = std::make_shared<TestSn>(sn_id_, std::vector<std::string_view>{"127.0.0.1:0"});
  ClientStack a_{a_id_, {"127.0.0.1:0"}, {.device = device_at(a_id_, kTestStart)}};
  ClientStack b_{b_id_, {"127.0.0.1:0"}, {.device = device_at(b_id_, kTestStart), .executor = io_.executor()}};
};

// The callee never went online, so the SN has no endpoint to pass the call to and forwards
// nothing.
TEST_F(SnCalledTest, UnknownCalleeIsNotFound) {
  auto group = call_a();
  ASSERT_TRUE(group);
  auto r = next(*group);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->callee.ok());
  EXPECT_EQ(r->callee.error().msg(), "session timeout");  // NotFound answers do not end the session
  EXPECT_TRUE(sn_->forwarded().empty());
}

TEST_F(SnCalledTest, CallerGetsTheCalleeDescOverUdpAndTheCalleeTheCall) {
  callee_online();
  auto group = call_a();
  ASSERT_TRUE(group);
  auto r = next(*group);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->callee.ok()) << r->callee.error().to_string();
  EXPECT_EQ(*tolm_base::device_id(r->callee->desc), a_id_.id);
  ASSERT_TRUE(sn_->wait_calls(1));
  EXPECT_FALSE(sn_->calls_seen()[0].over_tcp);
  // The call manager picks the sequence and send time itself, so the SN's record of the call is
  // what the forwarded message is compared with.
  expect_called(sn_->calls()[0]);
}

// The SN's TCP side, through the TCP interface as any caller opens it.
boost::asio::awaitable<HalvoResult<PackageBox>> call_over_tcp(interface::Executor ex, history::Keystore keystore,
                                                              Device sn, Endpoint at, protocol::SnCall call) {
  // The arguments are taken by value so that they live in the coroutine frame across each
  // co_await.
  HALVO_CO_TRY(history::FoundKey key, keystore.create_key(sn.desc, true));
  HALVO_CO_TRY(interface::TcpInterface iface,
               co_await interface::TcpInterface::connect(ex, at, call.sn_peer_id, key.key, 2s));
  // The call is moved only now, because connect() above still needs its sn_peer_id. It travels as
  // the first box of the connection, and confirm_connect returns the box that answers it.
  std::vector<protocol::DynamicPackage> first{std::move(call)};
  co_return co_await iface.confirm_connect(keystore, std::move(first), 2s);
}

TEST_F(SnCalledTest, TcpFirstBoxIsAnsweredOnItsConnectionAndPassedOn) {
  callee_online();
  protocol::SnCall call;
  // A fixed sequence makes it easy to see that the answer belongs to this call.
  call.seq = types::TempSeq(4242);
  call.sn_peer_id = sn_->id();
  call.to_peer_id = a_id_.id;
  call.from_peer_id = b_id_.id;
  call.peer_info = b_.stack->local_desc().clone();
  call.send_time = 0;
  // The payload is made after the other fields are set, because syn_payload copies the sequence,
  // callee id and send time from the call. Setting them later would leave the two out of step.
  auto payload = syn_payload(b_, b_.stack->local_desc(), a_.stack->local_desc())(call);
  ASSERT_TRUE(payload.ok());
  call.payload.data = *payload;
  auto answer = io_.run(call_over_tcp(io_.executor(), b_.stack->keystore(), sn_->device(),
                                      sn_->tcp_listeners()[0].local(), call));
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  // The answer may start with an Exchange, so the test looks at the first package after it.
  const auto* first = answer->first_non_exchange();
  ASSERT_TRUE(first);
  const auto* resp = first->get_if<protocol::SnCallResp>();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->seq.value(), 4242u);
  ASSERT_TRUE(resp->to_peer_info);
  EXPECT_EQ(*tolm_base::device_id(resp->to_peer_info->desc), a_id_.id);
  ASSERT_TRUE(sn_->wait_calls(1));
  EXPECT_TRUE(sn_->calls_seen()[0].over_tcp);
  EXPECT_TRUE(sn_->calls_seen()[0].with_exchange);
  expect_called(call);
}

// ---- TCP calls ------------------------------------------------------------

// The caller reaches the SN only over TCP: its one UDP interface is IPv6,
// calls go over IPv4.
class TcpCallTest : public SnCalledTest {
 protected:
  // The listener was opened on port 0, so the real port has to be read back from it.
  Endpoint sn_tcp() const { return sn_->tcp_listeners()[0].local(); }
  // A TCP call of a fresh call's session, started; its outcome waited for
  // in real time.
  HalvoResult<CallTunnelResult> run(const std::shared_ptr<TcpCall>& t) {
    // The 4000ms below is longer than any timeout these tests give a TcpCall, the longest being
    // 3s, so a call that ends by its own timeout is still seen. The slot is shared because a late
    // outcome may arrive after this function has returned.
    auto slot = std::make_shared<Slot<HalvoResult<CallTunnelResult>>>();
    t->start([slot](HalvoResult<CallTunnelResult> r) { slot->set(std::move(r)); });
    EXPECT_TRUE(tolm_test::eventually([&] { return slot->has(); }, 4000ms));
    if (!slot->has()) return tolm_base::HalvoError(HalvoErrorCode::Failed, "no outcome");
    return slot->get();
  }
  // This stack has the same identity as b_, so expect_called, which looks for the container of
  // b_id_, works for it too. The tests that call over TCP leave b_ idle.
  ClientStack tb_{b_id_, {"[::1]:0"},
                  {.device = device_at(b_id_, kTestStart), .tcp_at = {"127.0.0.1:0"}, .executor = io_.executor()}};
  std::shared_ptr<CallGroup> call_a_over_tcp() {
    EXPECT_TRUE(tb_.stack->device_cache().add(sn_->id(), sn_->device()));
    auto r = tb_.client().call_manager().call(a_id_.id, {sn_->id()}, std::nullopt,
                                              syn_payload(tb_, tb_.stack->local_desc(), a_.stack->local_desc()));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::dynamic_pointer_cast<CallGroup>(*r) : nullptr;
  }
};

TEST_F(TcpCallTest, CallerGetsTheCalleeDescOverTcpAndTheStalePairIsDropped) {
  tolm_base::log::ScopedCapture capture;
  callee_online();
  auto group = call_a_over_tcp();
  ASSERT_TRUE(group);
  auto tunnels = group->sessions()[0]->tunnels_for_test();
  ASSERT_EQ(tunnels.size(), 2u);  // the UDP call (no IPv4 interface) and one TCP call
  auto tcp = std::dynamic_pointer_cast<TcpCall>(tunnels[1]);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->remote(), sn_tcp());
  // A TCP call made by the call manager gets 5s; calls the tests build themselves pass their own
  // timeout.
  EXPECT_EQ(tcp->timeout(), Duration(5s));
  auto slot = std::make_shared<Next>();
  group->next([slot](std::optional<CallSessionResult> r) { slot->set(std::move(r)); });
  // The TCP exchange runs in real time on the I/O threads, while the stacks do their work through
  // their schedulers. Both are run on each check, the callee's too, because it has to answer the
  // forwarded call.
  ASSERT_TRUE(tolm_test::eventually([&] {
    a_.scheduler->run_due();
    tb_.scheduler->run_due();
    return slot->has();
  }, 5s));
  auto r = slot->get();
  ASSERT_TRUE(r && r->callee.ok()) << (r ? r->callee.error().to_string() : "none");
  EXPECT_EQ(*tolm_base::device_id(r->callee->desc), a_id_.id);
  ASSERT_TRUE(sn_->wait_calls(1));
  EXPECT_TRUE(sn_->calls_seen()[0].over_tcp);
  expect_called(sn_->calls()[0]);

  // The answer's pair has no local end a listener could have: the next call
  // drops it and tries every endpoint again.
  auto pair = tb_.stack->sn_cache().get(sn_->id());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->remote, sn_tcp());
  EXPECT_EQ(pair->local.addr().port, 0);
  EXPECT_TRUE(pair->local.is_tcp());
  auto again = call_a_over_tcp();
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Info, kCallTarget, " remove cached active, sn="));
  // The entry is already gone right after the call is made, so the pair is dropped while the call
  // is set up and not when a new answer replaces it.
  EXPECT_FALSE(tb_.stack->sn_cache().get(sn_->id()));
  // Two tunnels mean that the whole set was built again; a usable cached pair would have given
  // just one.
  EXPECT_EQ(again->sessions()[0]->tunnels_for_test().size(), 2u);
}

// Over TCP a bad answer ends the call at once with its own error, whereas over UDP it is ignored
// until the timeout.
TEST_F(TcpCallTest, RefusedAnswers) {
  callee_online();
  struct Case {
    const char* name;
    TestSn::Behaviour b;
    HalvoErrorCode code;
    std::string msg;
  };
  // The last two rows fail for different reasons with the same message: identity 74 is the wrong
  // device, while a_id_.device is the right one without a signed body.
  const std::vector<Case> cases{
      {"lone exchange", {.tcp_answer = TestSn::TcpAnswer::Empty}, HalvoErrorCode::Failed, "empty resp box"},
      {"other type", {.tcp_answer = TestSn::TcpAnswer::OtherType}, HalvoErrorCode::Failed, "invalid resp box type"},
      {"callee mismatch", {.callee = device_at(make_identity(74), kTestStart)}, HalvoErrorCode::InvalidData,
       "invalid callee desc"},
      {"unsigned callee", {.callee = a_id_.device}, HalvoErrorCode::InvalidData, "invalid callee desc"},
  };
  for (const auto& cs : cases) {
    sn_->set(cs.b);
    auto group = call_a_over_tcp();
    ASSERT_TRUE(group) << cs.name;
    // A separate tunnel on the group's session gives the test the tunnel's own error; the group
    // would only report how the session ended.
    auto t = std::make_shared<TcpCall>(group->sessions()[0], sn_tcp(), 2s);
    auto r = run(t);
    ASSERT_FALSE(r.ok()) << cs.name;
    EXPECT_EQ(r.error().code(), cs.code) << cs.name;
    EXPECT_EQ(r.error().msg(), cs.msg) << cs.name;
  }
  // A callee that never pinged: the SN's NotFound.
  sn_->set({});
  // A call may be made without a payload maker. Identity 75 never pinged, so the SN answers
  // NotFound, and the TCP call passes that code on.
  auto group = tb_.client().call_manager().call(make_identity(75).id, {sn_->id()}, std::nullopt, nullptr);
  ASSERT_TRUE(group.ok());
  auto session = std::dynamic_pointer_cast<CallGroup>(*group)->sessions()[0];
  auto r = run(std::make_shared<TcpCall>(session, sn_tcp(), 2s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "sn response error");
}

TEST_F(TcpCallTest, LeftCacheCancelTimeoutAndRenew) {
  sn_->set({.drop = true});  // the SN reads the first box and keeps silent
  auto group = call_a_over_tcp();
  auto session = group->sessions()[0];

  // The group already exists, so the error that follows shows that a TcpCall looks the SN's device
  // up again when it starts.
  tb_.stack->device_cache().remove(sn_->id());
  auto gone = run(std::make_shared<TcpCall>(session, sn_tcp(), 2s));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(gone.error().msg(), "sn device not cached");
  // Put back because the calls below need the device again.
  ASSERT_TRUE(tb_.stack->device_cache().add(sn_->id(), sn_->device()));

  auto waiting = std::make_shared<TcpCall>(session, sn_tcp(), 3s);
  auto slot = std::make_shared<Slot<HalvoResult<CallTunnelResult>>>();
  waiting->start([slot](HalvoResult<CallTunnelResult> r) { slot->set(std::move(r)); });
  // Once the SN has read the call, the tunnel is surely waiting for an answer, so cancel() meets a
  // call under way. The earlier attempt never reached the SN, so the count of 1 belongs to this
  // one.
  ASSERT_TRUE(sn_->wait_calls(1));
  EXPECT_FALSE(slot->has());
  waiting->cancel();
  // The outcome is there as soon as cancel() returns, with no waiting or pumping.
  ASSERT_TRUE(slot->has());
  EXPECT_EQ(slot->get().error().code(), HalvoErrorCode::Interrupted);
  EXPECT_EQ(slot->get().error().msg(), "user canceled");
  auto late = run(waiting);  // finished: the same outcome again
  EXPECT_EQ(late.error().msg(), "user canceled");

  // The SN stays silent, so after 300ms the call's own timeout ends it.
  auto short_one = run(std::make_shared<TcpCall>(session, sn_tcp(), 300ms));
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().code(), HalvoErrorCode::Timeout);

  // Renewing works on a finished call: the new one keeps the remote but takes the new timeout and
  // does not inherit the cancelled outcome.
  auto renewed = std::dynamic_pointer_cast<TcpCall>(waiting->renew(1200ms));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->timeout(), Duration(1200ms));
  EXPECT_EQ(renewed->remote(), sn_tcp());
  EXPECT_EQ(renewed->to_string(), "TcpCall{owner:Some(" + session->to_string() + "), remote:" + sn_tcp().to_string() + "}");
}

TEST_F(TcpCallTest, NoTcpCallWithoutAnIpv4TcpListener) {
  // b_ listens on no TCP endpoint: only the UDP call, whatever the SN has.
  auto group = call_a();
  ASSERT_TRUE(group);
  auto tunnels = group->sessions()[0]->tunnels_for_test();
  // The SN does listen on TCP here, so the missing tunnel comes from the caller's side alone.
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<UdpCall>(tunnels[0]));
}

// Checks how an answer box is judged without any stack or connection, by passing hand-built boxes
// straight to tcp_call_answer.
TEST(TcpCallAnswerTest, AnswerBoxTable) {
  const Identity callee = make_identity(76);
  const Identity sn = make_identity(77);
  const Device signed_callee = device_at(callee, kTestStart);
  auto resp = [](std::optional<Device> d, uint8_t result) {
    protocol::SnCallResp r;
    // tcp_call_answer is given only the box and the callee's id, with no sequence to compare, so
    // any number would do.
    r.seq = types::TempSeq(9);
    r.result = result;
    r.to_peer_info = std::move(d);
    return r;
  };
  const uint8_t not_found = static_cast<uint8_t>(HalvoErrorCode(HalvoErrorCode::NotFound).as_u16());
  using Err = std::pair<HalvoErrorCode, std::string>;
  struct Case {
    const char* name;
    std::vector<protocol::DynamicPackage> packages;
    // No error means that the row must succeed and return the callee's device.
    std::optional<Err> error;
  };
  std::vector<Case> cases;
  cases.push_back({"no package", {}, Err(HalvoErrorCode::Failed, "empty resp box")});
  // A leading Exchange is skipped, so a box holding nothing else counts as empty. The same rule
  // makes "exchange, callee" below succeed.
  cases.push_back({"exchange only", {protocol::Exchange{}}, Err(HalvoErrorCode::Failed, "empty resp box")});
  cases.push_back({"other type", {protocol::SnCalledResp{}},
                   Err(HalvoErrorCode::Failed, "invalid resp box type")});
  cases.push_back({"exchange, other", {protocol::Exchange{}, protocol::SnPingResp{}},
                   Err(HalvoErrorCode::Failed, "invalid resp box type")});
  cases.push_back({"no desc", {resp(std::nullopt, not_found)},
                   Err(HalvoErrorCode::NotFound, "sn response error")});
  // The device is properly signed but belongs to the SN, so a valid signature does not help when
  // the id is not the callee's.
  cases.push_back({"other desc", {resp(device_at(sn, kTestStart), 0)},
                   Err(HalvoErrorCode::InvalidData, "invalid callee desc")});
  cases.push_back({"callee", {resp(signed_callee, 0)}, std::nullopt});
  cases.push_back({"exchange, callee", {protocol::Exchange{}, resp(signed_callee, 0)}, std::nullopt});
  // The loop variable is not const because each row's packages are moved into its box.
  for (auto& cs : cases) {
    PackageBox box(sn.id, protocol::test::counting_pair(4));
    box.append(std::move(cs.packages));
    auto r = tcp_call_answer(box, callee.id);
    if (!cs.error) {
      ASSERT_TRUE(r.ok()) << cs.name << ": " << r.error().to_string();
      EXPECT_EQ(*tolm_base::device_id(r->desc), callee.id) << cs.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << cs.name;
    EXPECT_EQ(r.error().code(), cs.error->first) << cs.name;
    EXPECT_EQ(r.error().msg(), cs.error->second) << cs.name;
  }
}

// Through the stack's memo of verified bodies an answer's callee is
// checked once, and the callee's id with a body its signature does not
// cover is refused all the same, and not remembered.
TEST(TcpCallAnswerTest, ThroughTheMemoOnlyABodyThatVerifiesCounts) {
  const Identity callee = make_identity(78);
  const Identity sn = make_identity(79);
  DeviceCache cache;
  const Device good = device_at(callee, kTestStart);
  // The clone keeps the id and the old signature. The endpoint added below changes the body after
  // signing, so the signature no longer covers it.
  Device forged = good.clone();
  forged.body->content.endpoints.push_back(
      tolm_base::Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *tolm_base::SocketAddr::from_str("6.6.6.6:6")));
  auto answer = [&](const Device& d) {
    protocol::SnCallResp r;
    r.seq = types::TempSeq(9);
    r.to_peer_info = d.clone();
    PackageBox box(sn.id, protocol::test::counting_pair(4));
    box.push(std::move(r));
    // The third argument hands in the cache with the memo; the table test above leaves it out and
    // gets its bodies checked without one.
    return tcp_call_answer(box, callee.id, &cache);
  };
  ASSERT_TRUE(answer(good).ok());
  ASSERT_TRUE(answer(good).ok());
  // Two answers with the same body leave one entry, so the second did not add another.
  EXPECT_EQ(cache.verified_bodies().len(), 1u);
  // The changed body comes after the good one was remembered under the same id. A memo that went
  // by id alone would let it through, so the refusal shows that the body counts too.
  auto refused = answer(forged);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_EQ(refused.error().msg(), "invalid callee desc");
  // The count is still 1, so the refused body was not added to the memo.
  EXPECT_EQ(cache.verified_bodies().len(), 1u);
}

}  // namespace
}  // namespace tolm_yro::sn
