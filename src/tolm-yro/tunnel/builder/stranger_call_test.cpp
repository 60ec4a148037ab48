// What a stranger's call relayed by a super node has this stack send: the
// answers to the endpoints its self-signed description names draw on one
// budget of sends for the whole call, and loopback endpoints are dialled
// only when the super node is on this host too. A stack with a real UDP
// interface on the manual clock, and sockets that only count.
#include <gtest/gtest.h>

#include "tunnel/builder/loopback_rig.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using protocol::test::make_identity;
using test::device_with;
using test::ep;
using test::SilentSocket;

struct StrangerCall : ::testing::Test {
  const protocol::test::Identity caller = make_identity(91);
  const protocol::test::Identity own = make_identity(92);
  std::unique_ptr<test::Peer> callee = test::open_peer(own);
  std::vector<std::unique_ptr<SilentSocket>> sockets;

  // A call naming one loopback UDP endpoint per counting socket.
  std::pair<protocol::SnCalled, protocol::PackageBox> call(size_t endpoints) {
    std::vector<Endpoint> named;
    for (size_t i = 0; i < endpoints; ++i) {
      sockets.push_back(std::make_unique<SilentSocket>());
      named.push_back(ep("udp", "127.0.0.1:" + std::to_string(sockets.back()->port)));
    }
    const Device desc = device_with(caller, named, tolm_base::halvo_time_now());
    protocol::SynTunnel syn;
    syn.sequence = types::TempSeq(77);
    syn.to_device_id = own.id;
    syn.from_device_desc = desc.clone();
    syn.send_time = tolm_base::halvo_time_now();
    protocol::PackageBox box(caller.id, protocol::test::counting_pair(5));
    box.push(syn);
    protocol::SnCalled called;
    called.seq = types::TempSeq(3);
    called.to_peer_id = own.id;
    called.peer_info = desc.clone();
    return {std::move(called), std::move(box)};
  }
  // Runs the callee's clock past every connecting limit and counts what
  // reached the sockets.
  size_t sent_over(std::chrono::seconds span) {
    callee->scheduler->run_due();
    for (auto t = 0ms; t < span; t += 100ms) callee->scheduler->advance(100ms);
    size_t n = 0;
    for (auto& s : sockets) n += s->drain();
    return n;
  }
};

TEST_F(StrangerCall, SixteenEndpointsShareTheCallsBudgetOfSends) {
  auto [called, box] = call(16);
  ASSERT_TRUE(callee->manager().on_called(called, box, ep("udp", "127.0.0.1:7000")).ok());
  const size_t sent = sent_over(8s);
  // Every endpoint is answered at once; the resends stop with the budget
  // (without it, 16 endpoints got about 25 each in the 5 s).
  EXPECT_GE(sent, 16u);
  EXPECT_LE(sent, kCalledSendBudget);
}

TEST_F(StrangerCall, OneEndpointStillGetsItsResends) {
  auto [called, box] = call(1);
  ASSERT_TRUE(callee->manager().on_called(called, box, ep("udp", "127.0.0.1:7000")).ok());
  callee->scheduler->run_due();
  EXPECT_EQ(sockets[0]->drain(), 2u);  // the first box and the ping behind it
  callee->scheduler->advance(200ms);
  EXPECT_EQ(sockets[0]->drain(), 1u);
  callee->scheduler->advance(1s);
  EXPECT_EQ(sockets[0]->drain(), 5u);
}

TEST_F(StrangerCall, LoopbackEndpointsOfACallFromARoutedSuperNodeGetNothing) {
  auto [called, box] = call(4);
  called.reverse_endpoint_array = {ep("tcp", "127.0.0.1:9"), ep("tcp", "[::1]:9")};
  // First the reverse connect case, then the accepting builder's.
  ASSERT_TRUE(callee->manager().on_called(called, box, ep("udp", "198.51.100.1:8000")).ok());
  called.reverse_endpoint_array.clear();
  ASSERT_TRUE(callee->manager().on_called(called, box, ep("udp", "198.51.100.1:8000")).ok());
  EXPECT_EQ(sent_over(2s), 0u);
  auto c = callee->manager().container_of(caller.id);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->tunnels().empty());
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
