// Streams connected between two loopback stacks: A runs the stack's
// stream manager and builders, B answers by hand. The package way through
// the connect builder (a known remote, its first box on a new UDP tunnel,
// or on one still Connecting, then the SYN every 100 ms until B's SYN+ACK)
// and the package action on a tunnel that is already Active.
#include <gtest/gtest.h>

#include "tolm_yro_testing/slot.h"
#include "tolm_yro/stream/package/queue_types.h"
#include "tolm_yro/tunnel/udp.h"

#include "tunnel/builder/loopback_rig.h"
#include "tunnel/builder/stream_connect_rig.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using protocol::test::secp_identity;
using protocol::test::secp_identity2;
using test::device_with;
using test::HandResponder;
using test::KeptBuilders;
using test::open_peer;
using test::pump_until;
using tolm_base::base::endpoint::EndpointArea;

struct Stacks {
  std::shared_ptr<KeptBuilders> builders = std::make_shared<KeptBuilders>();
  std::shared_ptr<stream::StreamManagerImpl> streams = stream::StreamManagerImpl::create(builders);
  std::shared_ptr<HandResponder> responder = std::make_shared<HandResponder>();
  std::unique_ptr<test::Peer> a = open_peer(secp_identity(), streams);
  std::unique_ptr<test::Peer> b = open_peer(secp_identity2(), responder);

  // The area B's known description gives its endpoint.
  EndpointArea b_area = EndpointArea::Wan;

  BuildTunnelParams params_to_b() const {
    return BuildTunnelParams{b->id->device.desc, std::nullopt, device_with(*b->id, {test::in_area(b->local(), b_area)})};
  }
  void connect(const std::shared_ptr<testing_sn::Slot<HalvoResult<stream::StreamGuard>>>& out) {
    streams->connect(80, {'h', 'i'}, params_to_b(),
                     [out](HalvoResult<stream::StreamGuard> r) { out->set(std::move(r)); });
  }
  ::testing::AssertionResult pump(const std::function<bool()>& done) { return pump_until({a.get(), b.get()}, done); }
  // A short bounded while for what should not happen.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      a->scheduler->run_due();
      b->scheduler->run_due();
      std::this_thread::sleep_for(5ms);
    }
  }
};

TEST(StreamConnectLoopbackTest, ThePackageWaySendsTheSynEvery100msUntilTheSynAck) {
  Stacks s;
  s.responder->answering = false;
  auto got = std::make_shared<testing_sn::Slot<HalvoResult<stream::StreamGuard>>>();
  s.connect(got);
  // The first box (SynTunnel and the SYN) makes the tunnel; the SYN inside
  // it reaches B too. A's scheduler waits meanwhile: the package action's
  // first SYN, posted there, would leave too if the tunnel were Active by
  // its run and stay unsent if not, and the count at B would depend on
  // which came first.
  auto container = s.a->manager().container_of(s.b->id->id);
  ASSERT_TRUE(container);
  ASSERT_TRUE(pump_until({s.b.get()}, [&] { return container->state().is_active() && s.responder->syns.load() >= 1; }));
  EXPECT_EQ(s.responder->syns.load(), 1);
  // Now the action's first run finds the tunnel Active and sends its SYN.
  ASSERT_TRUE(s.pump([&] { return s.responder->syns.load() == 2; }));
  auto builder = s.builders->builder();
  ASSERT_TRUE(builder);
  EXPECT_EQ(builder->action_count(), 1u);
  for (int i = 0; i < 3; ++i) {
    const int before = s.responder->syns.load();
    s.a->scheduler->advance(100ms);
    ASSERT_TRUE(s.pump([&] { return s.responder->syns.load() == before + 1; })) << i;
  }
  s.responder->answering = true;
  s.a->scheduler->advance(100ms);
  ASSERT_TRUE(s.pump([&] { return got->has(); }));
  const auto r = got->get();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const stream::StreamGuard guard = *r;
  EXPECT_EQ(guard->state().kind, stream::StreamState::Kind::Establish);
  uint8_t answer[8] = {};
  EXPECT_EQ(guard->read_answer(answer), 2u);
  EXPECT_EQ(answer[0], 'o');
  EXPECT_EQ(builder->state(), TunnelBuilderState::Establish);
  // Established: no SYN leaves any more.
  const int after = s.responder->syns.load();
  s.a->scheduler->advance(500ms);
  s.settle();
  EXPECT_EQ(s.responder->syns.load(), after);
  // B speaks no package stream: the stream ends as a break would end it.
  guard.stream()->on_break(HalvoError(tolm_base::HalvoErrorCode::Interrupted, "test end"));
}

// Both sides run the stack's stream manager and builders.
struct RealStacks {
  std::shared_ptr<stream::StreamManagerImpl> streams_a = stream::StreamManagerImpl::create(make_stack_stream_builders());
  std::shared_ptr<stream::StreamManagerImpl> streams_b = stream::StreamManagerImpl::create(make_stack_stream_builders());
  std::unique_ptr<test::Peer> a = open_peer(secp_identity(), streams_a);
  std::unique_ptr<test::Peer> b = open_peer(secp_identity2(), streams_b);
  std::optional<stream::StreamListenerGuard> listener;

  RealStacks() {
    auto l = streams_b->listen(80);
    EXPECT_TRUE(l.ok());
    listener.emplace(std::move(*l));
  }
  ::testing::AssertionResult pump(const std::function<bool()>& done) { return pump_until({a.get(), b.get()}, done); }
  // The next stream B's listener holds, if any.
  std::optional<stream::PreAcceptedStream> accepted() {
    auto p = listener->poll_next([] {});
    if (!p.is_ready() || !p.value()) return std::nullopt;
    return *p.value();
  }

  // A's stream to B's listener, B's side accepted and confirmed with "ok"
  // (B still accepting: A's first data ends that); nothing when a step
  // failed.
  std::optional<std::pair<stream::StreamGuard, stream::PreAcceptedStream>> connect() {
    auto got = std::make_shared<testing_sn::Slot<HalvoResult<stream::StreamGuard>>>();
    BuildTunnelParams params{b->id->device.desc, std::nullopt,
                             device_with(*b->id, {test::in_area(b->local(), EndpointArea::Wan)})};
    streams_a->connect(80, {'h', 'i'}, params, [got](HalvoResult<stream::StreamGuard> r) { got->set(std::move(r)); });
    std::optional<stream::PreAcceptedStream> in;
    if (!pump([&] { return (in = accepted()).has_value(); })) return std::nullopt;
    EXPECT_EQ(in->question, (std::vector<uint8_t>{'h', 'i'}));
    auto confirmed = std::make_shared<testing_sn::Slot<HalvoResult<void>>>();
    in->stream->confirm({'o', 'k'}, [confirmed](HalvoResult<void> r) { confirmed->set(std::move(r)); });
    if (!pump([&] { return confirmed->has() && got->has(); })) return std::nullopt;
    EXPECT_TRUE(confirmed->get().ok()) << confirmed->get().error().to_string();
    const auto r = got->get();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (!r.ok() || !confirmed->get().ok()) return std::nullopt;
    return std::make_pair(*r, std::move(*in));
  }
};

// With no super node to call, a known remote's LAN endpoints are dialled:
// they are all a device's own description names.
TEST(StreamConnectLoopbackTest, AKnownLanRemoteIsConnectedWhenThereIsNoSuperNode) {
  Stacks s;
  s.b_area = EndpointArea::Lan;
  auto got = std::make_shared<testing_sn::Slot<HalvoResult<stream::StreamGuard>>>();
  s.connect(got);
  ASSERT_TRUE(s.pump([&] { return got->has(); }));
  const auto r = got->get();
  EXPECT_TRUE(r.ok()) << r.error().to_string();
}

TEST(StreamConnectLoopbackTest, TwoStacksConnectByThePackageWay) {
  RealStacks s;
  auto both = s.connect();
  ASSERT_TRUE(both);
  const stream::StreamGuard guard = both->first;
  auto* in = &both->second;
  uint8_t answer[8] = {};
  EXPECT_EQ(guard->read_answer(answer), 2u);
  EXPECT_EQ(answer[0], 'o');
  // A's first data establishes B's side.
  const std::vector<uint8_t> bytes{'x', 'y'};
  auto w = guard.poll_write([] {}, bytes);
  ASSERT_TRUE(w.is_ready());
  ASSERT_TRUE(s.pump([&] {
    s.a->scheduler->advance(1ms);
    return in->stream->state().kind == stream::StreamState::Kind::Establish;
  }));
  guard.stream()->on_break(HalvoError(tolm_base::HalvoErrorCode::Interrupted, "test end"));
  in->stream.stream()->on_break(HalvoError(tolm_base::HalvoErrorCode::Interrupted, "test end"));
}

// A box from B under a key both still hold (a late SYN-ACK of a stream
// that ended before the containers were closed) made A's tunnel on the pair
// before the connect, and left it Connecting. The connect still reaches B:
// the tunnel gets the first box, as a new one would.
TEST(StreamConnectLoopbackTest, AConnectOnAPairWhoseTunnelABoxLeftConnectingReachesTheRemote) {
  RealStacks s;
  auto container =
      s.a->manager().create_container(device_with(*s.b->id, {test::in_area(s.b->local(), EndpointArea::Wan)}));
  ASSERT_TRUE(container.ok());
  auto made = (*container)->create_tunnel(EndpointPair{s.a->local(), s.b->local()}, ProxyType::none());
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(made->first->state().is_connecting());
  auto both = s.connect();
  ASSERT_TRUE(both);
  EXPECT_TRUE((*container)->state().is_active());
  // A's first data ends B's accept, as after any connect.
  const stream::StreamGuard guard = both->first;
  const stream::StreamGuard in = both->second.stream;
  const std::vector<uint8_t> bytes{'x', 'y'};
  ASSERT_TRUE(guard.poll_write([] {}, bytes).is_ready());
  ASSERT_TRUE(s.pump([&] {
    s.a->scheduler->advance(1ms);
    return in->state().kind == stream::StreamState::Kind::Establish;
  }));
  guard.stream()->on_break(HalvoError(tolm_base::HalvoErrorCode::Interrupted, "test end"));
  in.stream()->on_break(HalvoError(tolm_base::HalvoErrorCode::Interrupted, "test end"));
}

// A's first write of two whole segments leaves as two packages at once;
// both reach B while it still accepts. The first ends the accept where it
// comes in, and the accept's builder goes with it; the second, behind it,
// still reaches the stream: B has every byte long before A would resend
// (its rto is 200 ms at the least), with no turn of B's scheduler between.
TEST(StreamConnectLoopbackTest, TheCallersPackagesThatComeDuringTheAcceptAllReachTheStream) {
  RealStacks s;
  auto both = s.connect();
  ASSERT_TRUE(both);
  // Past the round trip that proves B's endpoint to A (its answer comes
  // right behind the AckTunnel, but B's SYN-ACK, sent from another thread,
  // may overtake it): before it A sends B no more than three times what
  // came from B, and the rest would wait for A's resend.
  ASSERT_TRUE(s.pump([&] {
    auto c = s.a->manager().container_of(s.b->id->id);
    auto def = c ? c->default_tunnel() : HalvoResult<DynamicTunnel>(HalvoError(tolm_base::HalvoErrorCode::NotFound, ""));
    auto udp = def.ok() ? tunnel_as<UdpTunnel>(*def) : nullptr;
    return udp && udp->remote_proven();
  }));
  const stream::StreamGuard guard = both->first;
  const stream::StreamGuard in = both->second.stream;
  std::vector<uint8_t> bytes(2 * stream::package::kSegment);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  auto w = guard.poll_write([] {}, bytes);
  ASSERT_TRUE(w.is_ready());
  ASSERT_EQ(w.value(), bytes.size());
  // Both packages are B's with B's scheduler not run: the accept ended on
  // the receive thread, and every byte is there to read.
  (void)tolm_test::eventually([&] { return in->buffered() >= bytes.size(); }, 2s);
  EXPECT_EQ(in->state().kind, stream::StreamState::Kind::Establish);
  ASSERT_EQ(in->buffered(), bytes.size());
  std::vector<uint8_t> got;
  for (int i = 0; i < 100 && got.size() < bytes.size(); ++i) {
    s.a->scheduler->advance(1ms);
    s.b->scheduler->advance(1ms);
    std::vector<uint8_t> buf(bytes.size() - got.size());
    auto r = in.poll_read([] {}, buf);
    if (r.is_ready()) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.value()));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(in->state().kind, stream::StreamState::Kind::Establish);
  guard.stream()->on_break(HalvoError(tolm_base::HalvoErrorCode::Interrupted, "test end"));
  in.stream()->on_break(HalvoError(tolm_base::HalvoErrorCode::Interrupted, "test end"));
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
