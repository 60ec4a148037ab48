// A stream connected back over TCP between two loopback stacks that both
// run the stack's stream manager and builders. B has opened a TCP tunnel to
// A, so A holds only an accepted connection of B's and asks B, through that
// tunnel, to connect back to A's listener; B's accepting side does, A takes
// the connection and both streams carry bytes both ways. A connection back
// to an endpoint A did not offer for the stream is refused with 1, which
// leaves B's tunnel alive.
#include <gtest/gtest.h>

#include "tolm_yro_testing/slot.h"

#include "tolm_base/log/log.h"
#include "tolm_yro/tunnel/builder/connect_stream.h"
#include "tunnel/builder/tcp_stack_rig.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using protocol::test::make_identity;
using test::kPort;
using test::TcpStack;
using tolm_yro::test::IoThreads;

// B opens a TCP tunnel to A; A then holds B's connection as a tunnel whose
// remote port is 0, the one way it has to B.
void tunnel_from_b(TcpStack& a, TcpStack& b) {
  auto cb = b.container_of(a);
  BuildTunnelParams params{a.device.desc, std::nullopt, a.device.clone()};
  (void)cb->build_send(protocol::DynamicPackage(protocol::PingTunnel{}), params, false);
  ASSERT_TRUE(until(a, b, [&] {
    auto ca = a.stack->tunnel_manager().container_of(b.id.id);
    return cb->state().is_active() && ca && ca->state().is_active();
  }));
  auto def = a.stack->tunnel_manager().container_of(b.id.id)->default_tunnel();
  ASSERT_TRUE(def.ok());
  ASSERT_TRUE((*def)->local().is_tcp());
  ASSERT_EQ((*def)->remote().addr().port, 0);
}

struct Connected {
  stream::StreamGuard at_a;
  stream::PreAcceptedStream at_b;
};

// A connects a stream to B, B confirms; both sides established.
std::optional<Connected> connect_a_to_b(TcpStack& a, TcpStack& b) {
  auto got = std::make_shared<testing_sn::Slot<HalvoResult<stream::StreamGuard>>>();
  BuildTunnelParams params{b.device.desc, std::nullopt, b.device.clone()};
  a.streams->connect(kPort, {'h', 'i'}, params, [got](HalvoResult<stream::StreamGuard> r) { got->set(std::move(r)); });
  std::optional<stream::PreAcceptedStream> in;
  EXPECT_TRUE(until(a, b, [&] { return (in = b.accepted()).has_value(); }));
  if (!in) return std::nullopt;
  EXPECT_EQ(in->question, (std::vector<uint8_t>{'h', 'i'}));
  auto confirmed = std::make_shared<testing_sn::Slot<HalvoResult<void>>>();
  in->stream->confirm({'o', 'k'}, [confirmed](HalvoResult<void> r) { confirmed->set(std::move(r)); });
  EXPECT_TRUE(until(a, b, [&] {
    return got->has() && confirmed->has() && in->stream->state().kind == stream::StreamState::Kind::Establish;
  }));
  if (!got->has() || !got->get().ok() || !confirmed->has() || !confirmed->get().ok()) {
    ADD_FAILURE() << (got->has() && !got->get().ok() ? got->get().error().to_string() : std::string("no stream"));
    return std::nullopt;
  }
  return Connected{*got->get(), std::move(*in)};
}

// Writes `bytes` on one guard and reads them whole on the other.
void cross(TcpStack& a, TcpStack& b, const stream::StreamGuard& from, const stream::StreamGuard& to,
           const std::vector<uint8_t>& bytes) {
  auto w = from.poll_write([] {}, bytes);
  ASSERT_TRUE(w.is_ready());
  ASSERT_EQ(w.value(), bytes.size());
  // A read completes once its buffer is full; it is polled again only once
  // woken.
  std::vector<uint8_t> got(bytes.size());
  size_t n = 0;
  auto woken = std::make_shared<std::atomic<bool>>(true);
  ASSERT_TRUE(until(a, b, [&] {
    if (!woken->exchange(false)) return false;
    auto r = to.poll_read([woken] { woken->store(true); }, std::span<uint8_t>(got).subspan(n));
    if (r.is_ready()) {
      n += r.value();
      woken->store(true);
    }
    return n == bytes.size();
  }));
  EXPECT_EQ(got, bytes);
}

TEST(ReverseTcpE2eTest, TheRemoteConnectsBackAndBothStreamsCarryBytes) {
  IoThreads io;
  const Identity ia = make_identity(94);
  const Identity ib = make_identity(95);
  TcpStack a(io, ia);
  TcpStack b(io, ib);
  tunnel_from_b(a, b);
  if (HasFatalFailure()) return;

  auto c = connect_a_to_b(a, b);
  ASSERT_TRUE(c.has_value());
  // A's stream went the reverse way: its one action took B's connection.
  {
    std::lock_guard l(a.builders->mu);
    ASSERT_EQ(a.builders->actions.size(), 1u);
    auto reverse = std::dynamic_pointer_cast<AcceptReverseTcpStream>(a.builders->actions[0]);
    ASSERT_TRUE(reverse);
    EXPECT_EQ(reverse->state(), ConnectStreamState::Establish);
  }
  uint8_t answer[8] = {};
  EXPECT_EQ(c->at_a->read_answer(answer), 2u);
  EXPECT_EQ(answer[0], 'o');
  // The stream's connection is the one B opened to A's listener.
  ASSERT_TRUE(c->at_a->local_endpoint().has_value());
  EXPECT_TRUE(c->at_a->local_endpoint()->eq(a.listener->tcp()[0].local()));
  ASSERT_TRUE(c->at_b.stream->remote_endpoint().has_value());
  EXPECT_TRUE(c->at_b.stream->remote_endpoint()->eq(a.listener->tcp()[0].local()));

  cross(a, b, c->at_a, c->at_b.stream, {'p', 'i', 'n', 'g'});
  cross(a, b, c->at_b.stream, c->at_a, {'p', 'o', 'n', 'g', '!'});
}

TEST(ReverseTcpE2eTest, AConnectionBackToAnEndpointNotOfferedIsRefusedAndTheTunnelLives) {
  IoThreads io;
  const Identity ia = make_identity(96);
  const Identity ib = make_identity(97);
  // A has two listeners and announces the first; the first tells the
  // second as its outer endpoint, so A offers both and expects the stream
  // back on the first, where B's tunnel came in.
  TcpStack a(io, ia, 2, 1);
  TcpStack b(io, ib);
  const Endpoint first = a.listener->tcp()[0].local();
  const Endpoint second = a.listener->tcp()[1].local();
  ASSERT_TRUE(a.listener->tcp()[0].update_outer(second));
  tunnel_from_b(a, b);
  if (HasFatalFailure()) return;

  tolm_base::log::ScopedCapture capture;
  auto c = connect_a_to_b(a, b);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->at_a->local_endpoint()->eq(first));
  // B's connect back to the second listener was answered with 1. B logs
  // the refusal it got, A the one it sent once its write completed, each on
  // a thread of its own: either may come first.
  ASSERT_TRUE(until(a, b, [&] {
    return capture->contains("remote rejected") && capture->contains("with refuse tcp connection ");
  }));
  // Its tunnel is alive, and so is the container.
  auto cb = b.stack->tunnel_manager().container_of(a.id.id);
  ASSERT_TRUE(cb);
  EXPECT_TRUE(cb->state().is_active());
  auto refused = cb->tunnel_of(EndpointPair{Endpoint::default_of(second), second});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->state().is_dead()) << refused->state().to_string();
  cross(a, b, c->at_a, c->at_b.stream, {'s', 't', 'i', 'l', 'l'});
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
