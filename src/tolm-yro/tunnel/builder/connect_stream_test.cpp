// The connecting side of a stream on the manual clock over fake tunnels:
// the package action's SYN resends and answer, and the connect stream
// builder's choice among its actions (only the first PreEstablish is
// continued, the next on its failure).
#include <gtest/gtest.h>

#include "stream/stream_test_rig.h"
#include "tolm_yro/tunnel/builder/connect_stream.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using stack::test::ep;
using stream::StreamContainerImpl;
using stream::test::StreamRig;
using tolm_base::HalvoErrorCode;
using types::IncreaseId;

// The vport the rig's streams connect to; the first SYN is checked to carry it in to_vport.
constexpr uint16_t kConnectPort = 80;

// Builds connecting streams and the remote's answers to them. Sequence 9 and local id 5 are
// written into both connecting() and syn_ack(), so an answer fits a stream only when that stream
// was made with the default id; change one and the other must follow.
struct Rig : StreamRig {
  Rig() : StreamRig(stream::test::local_identity(), stream::test::remote_identity()) {}
  // The streams end as a connect's time-out would end them.
  ~Rig() {
    // The result is dropped because a test may already have established or cancelled the stream,
    // so a refusal here is no failure.
    for (auto& s : made) (void)s->cancel_connecting_with(HalvoError(HalvoErrorCode::Timeout, "rig end"));
  }
  // A connecting stream toward the remote.
  stream::StreamContainerRef connecting(uint32_t id = 5) {
    auto s = StreamContainerImpl::create(stack, manager, container(), IncreaseId(id), types::TempSeq(9), kConnectPort);
    s->connect({'q', '?'});
    // Kept so that the destructor can reach the stream even after the test has let go of it.
    made.push_back(s);
    return s;
  }
  std::vector<stream::StreamContainerRef> made;
  // The remote's SYN+ACK. The remote's session id goes into syn_info and later comes out as the
  // selector's remote_id, while to_session_id names the caller's own stream, 5. Tests pass
  // different remote ids, such as 31 and 32, to tell which answer was kept.
  protocol::SessionData syn_ack(uint32_t remote_session, std::vector<uint8_t> answer) const {
    protocol::SessionData d;
    d.syn_info = protocol::SessionSynInfo{types::TempSeq(9), IncreaseId(remote_session), 0};
    d.to_session_id = IncreaseId(5);
    d.payload = protocol::TailedOwnedData(std::move(answer));
    d.flags = protocol::SessionData::kSyn | protocol::SessionData::kAck;
    return d;
  }
  // Counts over everything the tunnel has sent so far, so the result is a running total: a test
  // shows that resending stopped by finding the same number again later.
  size_t syns_on(const stack::test::FakeTunnel& t) const {
    size_t n = 0;
    for (const auto& p : t.sent) {
      const auto* d = p.get_if<protocol::SessionData>();
      // A SYN+ACK carries syn_info too, so the ACK flag has to be ruled out for only the
      // connecting side's SYNs to count.
      if (d && d->syn_info && !d->is_flags_contain(protocol::SessionData::kAck)) ++n;
    }
    return n;
  }
};

// Follows one package action through its states: Connecting1 while it resends, PreEstablish on the
// first SYN+ACK, Establish once continue_connect has handed out the selector.
TEST(PackageActionTest, TheSynGoesEvery100msUntilTheSynAckWhichIsTakenOnce) {
  Rig rig;
  auto tunnel = rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:7001");
  auto stream = rig.connecting();
  auto action = ConnectPackageStream::create(stream);
  EXPECT_EQ(action->to_string(), "ConnectPackageStream {stream:" + stream->to_string() + "}");
  std::vector<bool> woken;
  action->wait_pre_establish([&](bool pre) { woken.push_back(pre); });
  // A second waiter on the same action, to show that waiters are collected and a later one does
  // not replace the earlier.
  action->wait_pre_establish([&](bool pre) { woken.push_back(pre); });
  action->start();
  // Over the active tunnel, at once.
  EXPECT_EQ(rig.syns_on(*tunnel), 1u);
  // Running what is due without moving the clock must not send again: start() sent the first SYN
  // itself and the next is due only after the interval.
  rig.run();
  EXPECT_EQ(rig.syns_on(*tunnel), 1u);
  const auto* first = tunnel->sent.front().get_if<protocol::SessionData>();
  ASSERT_TRUE(first && first->syn_info);
  EXPECT_EQ(first->syn_info->sequence, types::TempSeq(9));
  EXPECT_EQ(first->syn_info->from_session_id, IncreaseId(5));
  EXPECT_EQ(first->syn_info->to_vport, kConnectPort);
  // 99 ms and then 1 ms more pin the interval to exactly 100 ms: still one SYN just before the
  // edge, two on it.
  rig.scheduler->advance(99ms);
  EXPECT_EQ(rig.syns_on(*tunnel), 1u);
  rig.scheduler->advance(1ms);
  EXPECT_EQ(rig.syns_on(*tunnel), 2u);
  // The resends at 200, 300 and 400 ms raise the total from 2 to 5, and the action's own sends()
  // must agree with what the tunnel saw.
  rig.scheduler->advance(300ms);
  EXPECT_EQ(rig.syns_on(*tunnel), 5u);
  EXPECT_EQ(action->sends(), 5u);

  // Both waiters are woken by the one change; a second SYN-ACK changes
  // nothing and is still handled.
  EXPECT_TRUE(action->on_session_data(rig.syn_ack(31, {'a'})).ok());
  EXPECT_EQ(woken, (std::vector<bool>{true, true}));
  EXPECT_TRUE(action->on_session_data(rig.syn_ack(32, {'b'})).ok());
  EXPECT_EQ(action->state(), ConnectStreamState::PreEstablish);
  // Ten intervals pass without a further SYN, so the answer has ended the resending although the
  // stream itself is not established yet.
  rig.scheduler->advance(1s);
  EXPECT_EQ(rig.syns_on(*tunnel), 5u);

  std::optional<HalvoResult<StreamProviderSelector>> got;
  // The callback runs inside the call, so the result can be checked without turning the scheduler.
  action->continue_connect([&](HalvoResult<StreamProviderSelector> r) { got = std::move(r); });
  ASSERT_TRUE(got && got->ok());
  const auto* p = std::get_if<stream::PackageSelector>(&**got);
  ASSERT_TRUE(p && p->ack);
  // Id 31 and payload 'a' belong to the first SYN+ACK; the second one, 32 with 'b', was accepted
  // but did not replace it.
  EXPECT_EQ(p->remote_id, IncreaseId(31));
  EXPECT_EQ(p->ack->payload.data, std::vector<uint8_t>{'a'});
  EXPECT_EQ(action->state(), ConnectStreamState::Establish);
  got.reset();
  // The selector is handed out once. A repeated call gets ErrorState, and the state stays
  // Establish instead of falling back to Closed.
  action->continue_connect([&](HalvoResult<StreamProviderSelector> r) { got = std::move(r); });
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error().code(), HalvoErrorCode::ErrorState);
  EXPECT_EQ(got->error().msg(), "continue connect on package stream not pre establish");
  EXPECT_EQ(action->state(), ConnectStreamState::Establish);
}

// Crosses two questions, whether a SYN+ACK had come and whether the stream was then established or
// failed. The action closes in all four rows, because in none of them was it the one continued to
// establish the stream.
TEST(PackageActionTest, TheStreamsEndClosesEveryStateButTheWinner) {
  struct Case {
    const char* name;
    bool answered;     // a SYN-ACK came first
    bool established;  // the stream was established (by another way)
    ConnectStreamState expected;
  };
  for (const auto& c : {Case{"connecting1, established", false, true, ConnectStreamState::Closed},
                        Case{"pre establish, established", true, true, ConnectStreamState::Closed},
                        Case{"connecting1, failed", false, false, ConnectStreamState::Closed},
                        Case{"pre establish, failed", true, false, ConnectStreamState::Closed}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto tunnel = rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:7001");
    auto stream = rig.connecting();
    auto action = ConnectPackageStream::create(stream);
    std::optional<bool> woken;
    action->wait_pre_establish([&](bool pre) { woken = pre; });
    action->start();
    rig.run();
    if (c.answered) {
      EXPECT_TRUE(action->on_session_data(rig.syn_ack(31, {})).ok());
    }
    if (c.established) {
      // Another way wins: id 40 is not the 31 of this action's own answer, and the action's
      // continue_connect was not used.
      stream->establish_with(stream::PackageSelector{IncreaseId(40), std::nullopt}, [](HalvoResult<void>) {});
    } else {
      EXPECT_TRUE(stream->cancel_connecting_with(HalvoError(HalvoErrorCode::Timeout, "t")).ok());
    }
    EXPECT_EQ(action->state(), c.expected);
    ASSERT_TRUE(woken.has_value());
    // The waiter hears true if the SYN+ACK came before the end and false if the end came first. In
    // the answered rows the later close must not wake it again, as a false would then overwrite
    // the true.
    EXPECT_EQ(*woken, c.answered);
    std::optional<HalvoResult<StreamProviderSelector>> got;
    action->continue_connect([&](HalvoResult<StreamProviderSelector> r) { got = std::move(r); });
    ASSERT_TRUE(got && !got->ok());
    EXPECT_EQ(got->error().code(), HalvoErrorCode::ErrorState);
    // The total is taken after the stream's end, so the second that follows, ten intervals long,
    // would show a resend timer still running.
    const size_t sent = rig.syns_on(*tunnel);
    rig.scheduler->advance(1s);
    EXPECT_EQ(rig.syns_on(*tunnel), sent);
  }
}

// Covers two calls made out of the usual order: start() after the stream has ended, which must not
// send even the first SYN, and continue_connect() before any answer has come.
TEST(PackageActionTest, AStreamNoLongerConnectingGetsNoSyn) {
  Rig rig;
  auto tunnel = rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:7001");
  auto stream = rig.connecting();
  auto action = ConnectPackageStream::create(stream);
  EXPECT_TRUE(stream->cancel_connecting_with(HalvoError(HalvoErrorCode::Timeout, "t")).ok());
  action->start();
  rig.scheduler->advance(1s);
  EXPECT_EQ(rig.syns_on(*tunnel), 0u);
  // Continued before any answer: refused, the state kept.
  Rig rig2;
  // A separate rig gives a stream that is still connecting, so the refusal comes from the action's
  // own state and not from an ended stream.
  auto other = ConnectPackageStream::create(rig2.connecting());
  std::optional<HalvoResult<StreamProviderSelector>> got;
  other->continue_connect([&](HalvoResult<StreamProviderSelector> r) { got = std::move(r); });
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error().msg(), "continue connect on package stream not pre establish");
  EXPECT_EQ(other->state(), ConnectStreamState::Connecting1);
}

// An action the test moves by hand: PreEstablish when told, its
// continue_connect held until the test answers it.
class HandAction final : public stream::ConnectStreamAction {
 public:
  explicit HandAction(Endpoint local) : local_(std::move(local)) {}
  std::string to_string() const override { return "HandAction{" + local_.to_string() + "}"; }
  Endpoint local() const override { return local_; }
  // The same for every HandAction. The builder tells actions apart by their endpoint pair, so
  // tests vary the local endpoint alone to get distinct or clashing pairs.
  Endpoint remote() const override { return ep("tcp", "10.0.0.9:80"); }
  ConnectStreamState state() const override { return state_; }
  void start() override {}
  // Keeps the callback while the state is Connecting1. Afterwards it answers inside the call: true
  // in PreEstablish, false in Closed, so a late waiter is not left hanging.
  void wait_pre_establish(std::function<void(bool)> done) override {
    if (state_ != ConnectStreamState::Connecting1) {
      done(state_ == ConnectStreamState::PreEstablish);
      return;
    }
    waiters_.push_back(std::move(done));
  }
  // Counts the call and holds the callback, which leaves the builder waiting on this action until
  // answer() is called. There is room for one callback; a second call would replace the first.
  void continue_connect(SelectorDone done) override {
    ++continues;
    pending = std::move(done);
  }
  HalvoResult<void> on_session_data(const protocol::SessionData&) override { return {}; }
  HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection&,
                                          const interface::AcceptInterface&) override {
    return {};
  }
  // Stands for the connection coming up (true) or failing (false). The state is set and the list
  // emptied before any waiter runs, so a waiter sees the new state, and one that registers again
  // is answered at once instead of growing the list being walked.
  void reach(bool pre) {
    state_ = pre ? ConnectStreamState::PreEstablish : ConnectStreamState::Closed;
    auto w = std::move(waiters_);
    for (auto& f : w) f(pre);
  }
  // Ends the held continue_connect. The callback is moved out and the slot cleared before the
  // call, so a callback that leads back into continue_connect can store a new one. The assertion
  // fails the test if the builder had not continued this action.
  void answer(HalvoResult<StreamProviderSelector> r) {
    auto d = std::move(pending);
    pending = nullptr;
    ASSERT_TRUE(d);
    d(std::move(r));
  }
  int continues = 0;
  SelectorDone pending;

 private:
  Endpoint local_;
  ConnectStreamState state_ = ConnectStreamState::Connecting1;
  std::vector<std::function<void(bool)>> waiters_;
};

// Adds a builder over one connecting stream. The base rig is constructed first and the members
// follow in the order written, so connecting() already has a stack and the builder receives a
// finished stream; swapping the two members would break that.
struct BuilderRig : Rig {
  stream::StreamContainerRef stream = connecting();
  std::shared_ptr<ConnectStreamBuilder> builder =
      std::make_shared<ConnectStreamBuilder>(stack::WeakYroStack(stack), unknown_remote(), stream);
  // Nothing known and no SN: the build only starts its watcher.
  BuildTunnelParams unknown_remote() const {
    BuildTunnelParams p = params();
    p.remote_desc.reset();
    p.remote_sn = std::vector<DeviceId>{};
    return p;
  }
  // Registers an action and then has the builder wait for it. Both calls are needed: add_action
  // claims the endpoint pair, and without watch_action a later reach() would not be heard by the
  // builder.
  std::shared_ptr<HandAction> add(const std::string& local_ip) {
    auto a = std::make_shared<HandAction>(ep("tcp", local_ip));
    EXPECT_TRUE(builder->add_action(a).ok());
    builder->watch_action(a);
    return a;
  }
  static HalvoError failed() { return HalvoError(HalvoErrorCode::Failed, "lost"); }
  // The winning result: a package selector with remote id 44 and no SYN+ACK attached.
  static StreamProviderSelector won() { return stream::PackageSelector{IncreaseId(44), std::nullopt}; }
};

// Runs three actions through failure, failure and success, to show that one action at a time is
// continued and that the order is the one in which they reached PreEstablish.
TEST(ConnectStreamBuilderTest, OnlyTheFirstPreEstablishIsContinuedTheNextOnItsFailure) {
  BuilderRig rig;
  rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:7001");
  rig.builder->spawn_build(std::nullopt);
  rig.run();
  auto a = rig.add("0.0.0.0:1");
  auto b = rig.add("0.0.0.0:2");
  auto c = rig.add("0.0.0.0:3");
  // b was added second but gets ready first, so it is continued and a has to queue.
  b->reach(true);
  a->reach(true);
  EXPECT_EQ(b->continues, 1);
  EXPECT_EQ(a->continues, 0);
  // The continued one fails: the next in arrival order goes on.
  b->answer(BuilderRig::failed());
  EXPECT_EQ(a->continues, 1);
  // It fails too with nobody queued: the next to arrive continues itself.
  a->answer(BuilderRig::failed());
  // c is watched but still in Connecting1, so a's failure has nothing to pass on to and the
  // builder goes back to waiting.
  EXPECT_EQ(c->continues, 0);
  c->reach(true);
  EXPECT_EQ(c->continues, 1);
  c->answer(BuilderRig::won());
  EXPECT_EQ(rig.stream->state().kind, stream::StreamState::Kind::Establish);
  EXPECT_EQ(rig.builder->state(), TunnelBuilderState::Establish);
  // Establishing drops the actions, including a and b, which had failed before.
  EXPECT_EQ(rig.builder->action_count(), 0u);
  // One reaching PreEstablish now is not queued.
  auto late = std::make_shared<HandAction>(ep("tcp", "0.0.0.0:4"));
  EXPECT_FALSE(rig.builder->add_action(late).ok());
  rig.builder->watch_action(late);
  late->reach(true);
  EXPECT_EQ(late->continues, 0);
}

// Covers the winner with another action still queued, and the refusal of a second action on a pair
// already taken.
TEST(ConnectStreamBuilderTest, AWinnerEndsTheQueueAndThePairIsTakenOnce) {
  BuilderRig rig;
  rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:7001");
  rig.builder->spawn_build(std::nullopt);
  rig.run();
  auto a = rig.add("0.0.0.0:1");
  auto b = rig.add("0.0.0.0:2");
  // The same local endpoint as a, and HandAction's remote is fixed, so the two pairs are equal
  // although the objects differ.
  auto again = std::make_shared<HandAction>(ep("tcp", "0.0.0.0:1"));
  auto refused = rig.builder->add_action(again);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), HalvoErrorCode::AlreadyExists);
  EXPECT_EQ(refused.error().msg(), "action on endpoint pair exists");
  EXPECT_EQ(rig.builder->action_count(), 2u);
  a->reach(true);
  b->reach(true);
  a->answer(BuilderRig::won());
  EXPECT_EQ(rig.stream->state().kind, stream::StreamState::Kind::Establish);
  // b had reached PreEstablish and stood in the queue. It must not be continued once a has won, or
  // a second way would be opened for an established stream.
  EXPECT_EQ(b->continues, 0);
  std::optional<HalvoResult<void>> waited;
  // Asked after the end, wait_establish answers inside the call instead of waiting for a change
  // that will not come.
  rig.builder->wait_establish([&](HalvoResult<void> r) { waited = std::move(r); });
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->ok());
}

// A tunnel that already exists for the pair must not keep the builder from making its package
// action, since the stream's SYN still has to be sent; exploring again must not make a second one.
TEST(ConnectStreamBuilderTest, AnExistingUdpPairStillGetsThePackageActionOnce) {
  BuilderRig rig;
  const Endpoint local = ep("udp", "127.0.0.1:7000");
  const Endpoint remote = ep("udp", "127.0.0.1:9000");
  rig.kinds->udp_locals = {local};
  // The callee's answer made the tunnel before the SN's answer came.
  ASSERT_TRUE(rig.container()->create_tunnel(EndpointPair{local, remote}, ProxyType::none()).ok());
  auto box = std::make_shared<protocol::PackageBox>(stream::test::remote_identity().id, protocol::test::counting_pair(4));
  box->push(protocol::SynTunnel{});
  Device desc = stream::test::remote_identity().device.clone();
  // Changing the endpoints changes the signed body, so the hash is computed anew and the body
  // signed again with the remote's key; the signature cloned with the device covers the old
  // content.
  desc.body->content.endpoints = {remote};
  auto hash = desc.body->raw_hash_value();
  ASSERT_TRUE(hash.ok());
  auto sign = stream::test::remote_identity().key.sign(hash->as_slice(), tolm_base::crypto::SignatureSource());
  ASSERT_TRUE(sign.ok());
  desc.signs.set_body_sign(*sign);
  EXPECT_FALSE(rig.builder->has_package_action());
  auto actions = rig.builder->explore_endpoint_pair(desc, box, ConnectStreamBuilder::Filter::All, false);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(rig.builder->has_package_action());
  EXPECT_EQ(rig.builder->action_count(), 1u);
  // A second exploration makes none.
  EXPECT_TRUE(rig.builder->explore_endpoint_pair(desc, box, ConnectStreamBuilder::Filter::All, false).empty());
  EXPECT_EQ(rig.builder->action_count(), 1u);
}

// Asks for the same refusal in two states: while the builder is connecting but has no package
// action, and after it has closed. The messages differ and so tell the two apart.
TEST(ConnectStreamBuilderTest, PackagesAndProxiesOutsideConnectingAreRefused) {
  BuilderRig rig;
  rig.builder->spawn_build(std::nullopt);
  rig.run();
  // No package action (nothing explored yet).
  auto r = rig.builder->on_session_data(rig.syn_ack(31, {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::ErrorState);
  EXPECT_EQ(r.error().msg(), "got syn ack while package stream not connecting");
  auto p = rig.builder->on_ack_proxy(protocol::AckProxy{}, stream::test::third_identity().id);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().msg(), "proxy builder not exists");

  EXPECT_TRUE(rig.stream->cancel_connecting_with(HalvoError(HalvoErrorCode::Timeout, "t")).ok());
  // The builder follows the stream's end directly, with no turn of the scheduler in between.
  EXPECT_EQ(rig.builder->state(), TunnelBuilderState::Closed);
  r = rig.builder->on_session_data(rig.syn_ack(31, {}));
  ASSERT_FALSE(r.ok());
  // The two spaces after "ack" are part of the expected text.
  EXPECT_EQ(r.error().msg(), "got syn ack  in no connecting1 state");
  std::optional<HalvoResult<void>> waited;
  rig.builder->wait_establish([&](HalvoResult<void> w) { waited = std::move(w); });
  ASSERT_TRUE(waited && !waited->ok());
  // A waiter who comes after the failure gets the builder's own Failed, not the Timeout the stream
  // was cancelled with.
  EXPECT_EQ(waited->error().code(), HalvoErrorCode::Failed);
  EXPECT_EQ(waited->error().msg(), "builder failed");
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
