// A stream accepted from a SYN that came relayed by the test super node:
// the caller knows no endpoint of the callee, so its SYN reaches the callee
// inside an SnCalled and the SN's answer gives it the callee's endpoint;
// the callee's acceptor answers once confirmed, and both sides establish. Real
// loopback sockets, clocks moved by hand, bounded waits.
#include <gtest/gtest.h>

#include "tolm_yro_testing/sn_rig.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/manager.h"
#include "tunnel/builder/builder_test_util.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using protocol::test::make_identity;
using test::device_with;
using testing_sn::ClientStack;
using testing_sn::Slot;
using testing_sn::TestSn;

stream::StreamManager& streams_of(const ClientStack& c) { return c.stack->stream_manager(); }

TEST(AcceptStreamSnTest, ASynRelayedByTheSnIsAnsweredOnTheCallersEndpointsAfterTheConfirm) {
  const Identity a_id = make_identity(91);  // the callee, online at the SN
  const Identity b_id = make_identity(92);  // the caller
  const Identity sn_id = make_identity(93);
  auto sn = std::make_shared<TestSn>(sn_id, std::vector<std::string_view>{"127.0.0.1:0"});
  // What the stacks' callbacks write into (from the stacks' threads) is
  // locked and outlives the stacks, should a step below fail while a
  // connect is still under way.
  auto got = std::make_shared<Slot<HalvoResult<stream::StreamGuard>>>();
  auto confirmed = std::make_shared<Slot<HalvoResult<void>>>();
  // Each stack announces the LAN endpoint it bound.
  ClientStack a{a_id, {"127.0.0.1:0"}, {.announce_udp = true}};
  ClientStack b{b_id, {"127.0.0.1:0"}, {.announce_udp = true}};
  // A loaded machine can take seconds over the round trips through the SN.
  auto pump_both = [&](auto pred) { return testing_sn::pump_both(a, b, pred, 10000ms); };
  // The SN answers the caller with the callee's pinged device.
  sn->start();
  auto set = a.client().reset_sn_list({sn->device()});
  auto online = std::make_shared<Slot<HalvoResult<sn::SnStatus>>>();
  set->wait_online([online](HalvoResult<sn::SnStatus> r) { online->set(std::move(r)); });
  ASSERT_TRUE(pump_both([&] { return online->has(); }));
  ASSERT_TRUE(online->get().ok());
  auto listening = streams_of(a).listen(80);
  ASSERT_TRUE(listening.ok());
  ASSERT_TRUE(b.stack->device_cache().add(sn->id(), sn->device()));

  BuildTunnelParams params{a_id.device.desc, std::vector<DeviceId>{sn->id()}, a.stack->local_desc()};
  streams_of(b).connect(80, {'q'}, params, [got](HalvoResult<stream::StreamGuard> r) { got->set(std::move(r)); });
  // The callee's stream is made by the SYN inside the SnCalled.
  std::optional<stream::PreAcceptedStream> in;
  ASSERT_TRUE(pump_both([&] {
    auto p = listening->poll_next([] {});
    if (p.is_ready() && p.value()) in = *p.value();
    return in.has_value();
  }));
  ASSERT_EQ(sn->forwarded().size(), 1u);
  EXPECT_EQ(sn->forwarded()[0].to_peer_id, a_id.id);
  EXPECT_EQ(in->question, std::vector<uint8_t>{'q'});
  // No answer before the confirm.
  EXPECT_FALSE(got->has());

  in->stream->confirm({'o', 'k'}, [confirmed](HalvoResult<void> r) { confirmed->set(std::move(r)); });
  ASSERT_TRUE(pump_both([&] { return confirmed->has() && got->has(); }));
  ASSERT_TRUE(confirmed->get().ok()) << confirmed->get().error().to_string();
  const auto r = got->get();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const stream::StreamGuard guard = *r;
  uint8_t answer[8] = {};
  EXPECT_EQ(guard->read_answer(answer), 2u);
  EXPECT_EQ(answer[0], 'o');
  // The caller's first data establishes the callee's side.
  const std::vector<uint8_t> bytes{'x', 'y'};
  ASSERT_TRUE(guard.poll_write([] {}, bytes).is_ready());
  ASSERT_TRUE(pump_both([&] {
    b.scheduler->advance(1ms);
    return in->stream->state().kind == stream::StreamState::Kind::Establish;
  }));
  guard.stream()->on_break(tolm_base::HalvoError(tolm_base::HalvoErrorCode::Interrupted, "test end"));
  in->stream.stream()->on_break(tolm_base::HalvoError(tolm_base::HalvoErrorCode::Interrupted, "test end"));
  a.scheduler->advance(20s);
  b.scheduler->advance(20s);
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
