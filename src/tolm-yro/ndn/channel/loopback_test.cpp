// Two stacks on loopback move chunks through their channel managers over
// the real UDP and TCP tunnels: every size byte-exact, over UDP also across
// a seeded lossy, reordering link; a receiver that never answers; and a
// chunk download that breaks while the tunnel still carries traffic.
#include <gtest/gtest.h>

#include "tolm_yro/datagram/datagram.h"

#include "ndn/channel/loopback_rig.h"
#include "ndn/chunk/chunk_test_util.h"
#include "tolm_yro/ndn/channel/tunnel/tcp_channel_tunnel.h"
#include "tolm_yro/ndn/channel/tunnel/udp_channel_tunnel.h"

namespace tolm_yro::ndn::channel {
namespace {

using namespace std::chrono_literals;
using chunk::test::make_chunk;
using protocol::test::make_identity;
using test::join_tcp;
using test::join_udp;
using test::open_ndn_peer;
using test::pump_until;
using test::start_fetch;

const protocol::test::Identity& identity_a() {
  static const auto id = make_identity(61);
  return id;
}
const protocol::test::Identity& identity_b() {
  static const auto id = make_identity(62);
  return id;
}

// Fetches each size from B to A; all of them byte-exact within the bound.
void fetch_sizes(test::NdnPeer& a, test::NdnPeer& b, const std::vector<uint32_t>& sizes, uint32_t seed) {
  uint32_t session = 100;
  for (uint32_t len : sizes) {
    const auto c = make_chunk(len, seed + len);
    b.handler->add(chunk::ChunkContent(c.data));
    auto fetch = start_fetch(a, b, c.id, ++session);
    ASSERT_TRUE(pump_until(a, b, [&] { return fetch.ended(); }, 30s)) << len;
    ASSERT_EQ(fetch.session->state(), DownloadSessionState::finished())
        << len << " " << (fetch.session->error() ? fetch.session->error()->to_string() : "");
    auto got = fetch.session->take_chunk_content();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), len);
    EXPECT_TRUE(std::equal(got->bytes().begin(), got->bytes().end(), c.data.begin())) << len;
  }
}

TEST(ChannelLoopbackTest, UdpMovesEverySizeByteExact) {
  tolm_yro::test::IoThreads io;
  auto a = open_ndn_peer(io, identity_a());
  auto b = open_ndn_peer(io, identity_b());
  ASSERT_TRUE(join_udp(*a, *b));
  fetch_sizes(*a, *b, {1, 1416, 4u << 20, 64u << 20}, 1);
  auto tunnel = a->manager->channel_of(b->id->id)->tunnel();
  EXPECT_TRUE(std::dynamic_pointer_cast<UdpChannelTunnel>(tunnel));
}

void fetch_across_lossy_link(double loss, uint64_t seed) {
  tolm_yro::test::IoThreads io;
  auto a = open_ndn_peer(io, identity_a());
  auto b = open_ndn_peer(io, identity_b());
  testing::LossyLinkConfig cfg;
  cfg.seed = seed;
  cfg.loss = loss;
  cfg.reorder = 0.05;
  cfg.hold_limit = 5ms;
  auto link = testing::LossyLink::open(a->udp(), b->udp(), cfg);
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(join_udp(*a, *b, link->get()));
  fetch_sizes(*a, *b, {1, 1416, 4u << 20}, 2);
  EXPECT_GT((*link)->counts().dropped, 0u);
  EXPECT_GT((*link)->counts().reordered, 0u);
}

TEST(ChannelLoopbackTest, UdpMovesChunksAcrossALinkLosingOnePercent) { fetch_across_lossy_link(0.01, 51); }

TEST(ChannelLoopbackTest, UdpMovesChunksAcrossALinkLosingFivePercent) { fetch_across_lossy_link(0.05, 52); }

TEST(ChannelLoopbackTest, TcpMovesEverySizeByteExact) {
  tolm_yro::test::IoThreads io;
  auto a = open_ndn_peer(io, identity_a());
  auto b = open_ndn_peer(io, identity_b());
  ASSERT_TRUE(join_tcp(*a, *b));
  fetch_sizes(*a, *b, {1, 1416, 4u << 20, 64u << 20}, 3);
  auto tunnel = a->manager->channel_of(b->id->id)->tunnel();
  EXPECT_TRUE(std::dynamic_pointer_cast<TcpChannelTunnel>(tunnel));
  tunnel = b->manager->channel_of(a->id->id)->tunnel();
  EXPECT_TRUE(std::dynamic_pointer_cast<TcpChannelTunnel>(tunnel));
}

TEST(ChannelLoopbackTest, ASilentUploaderEndsTheDownloadOnTheInterestTimeout) {
  tolm_yro::test::IoThreads io;
  auto a = open_ndn_peer(io, identity_a());
  auto b = open_ndn_peer(io, identity_b());
  ASSERT_TRUE(join_udp(*a, *b));
  b->handler->silent = true;
  const auto c = make_chunk(5000, 4);
  const uint64_t started = a->scheduler->now();
  auto fetch = start_fetch(*a, *b, c.id, 7);
  // The clocks run 20 times faster than the wall: nothing but time-outs.
  ASSERT_TRUE(pump_until(*a, *b, [&] { return fetch.ended(); }, 5s, 20));
  const uint64_t took = a->scheduler->now() - started;
  ASSERT_TRUE(fetch.session->error());
  EXPECT_EQ(fetch.session->error()->code(), HalvoErrorCode::Timeout);
  EXPECT_EQ(fetch.session->error()->msg(), "interest timeout");
  EXPECT_GT(took, 5'000'000u);
  EXPECT_LT(took, 5'600'000u);
  // The Interest went again about every 500 ms: 10 or 11 times in all.
  EXPECT_GE(b->handler->interests.load(), 9);
  EXPECT_LE(b->handler->interests.load(), 11);
}

// While A's chunk download breaks (A stops taking chunk raw data: B's
// estimate rounds go unanswered and A's session makes no progress), both
// channels die, yet neither reports the UDP tunnel dead, since it still
// carries other traffic: datagrams between two other vports keep crossing
// it whole, before and after the break.
TEST(ChannelLoopbackTest, AChunkDownloadThatBreaksLeavesTheTunnelCarryingOtherTraffic) {
  tolm_yro::test::IoThreads io;
  auto a = open_ndn_peer(io, identity_a());
  auto b = open_ndn_peer(io, identity_b());
  ASSERT_TRUE(join_udp(*a, *b));
  auto to_b = a->stack->datagram_manager().bind(5000);
  auto at_b = b->stack->datagram_manager().bind(6000);
  ASSERT_TRUE(to_b.ok() && at_b.ok());
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::vector<uint8_t>> got;
  auto exchange = [&] {
    std::vector<uint8_t> data(1000, static_cast<uint8_t>(sent.size()));
    datagram::DatagramOptions o;
    if ((*to_b)->send_to(data, o, b->id->id, 6000).ok()) sent.push_back(data);
    for (auto& d : (*at_b)->take_received()) got.push_back(std::move(d.data));
  };
  const auto c = make_chunk(4u << 20, 5);
  b->handler->add(chunk::ChunkContent(c.data));
  auto fetch = start_fetch(*a, *b, c.id, 9);
  ASSERT_TRUE(pump_until(*a, *b, [&] { return b->manager->total_upload_sessions() > 0; }, 5s));
  a->gate->drop = true;
  uint64_t last_exchange = 0;
  auto step = [&] {
    if (a->scheduler->now() - last_exchange > 100'000) {
      last_exchange = a->scheduler->now();
      exchange();
    }
  };
  ASSERT_TRUE(pump_until(*a, *b, [&] {
    step();
    return fetch.ended() && b->manager->channel_of(a->id->id)->state_name() == "Dead" &&
           a->manager->channel_of(b->id->id)->state_name() == "Dead";
  }, 5s, 20));
  EXPECT_EQ(fetch.session->state().code, HalvoErrorCode::Timeout);
  EXPECT_TRUE(test::both_active(*a, *b));
  const size_t before = sent.size();
  pump_until(*a, *b, [&] {
    step();
    return sent.size() >= before + 5 && got.size() == sent.size();
  }, 3s, 5);
  EXPECT_GE(sent.size(), before + 5);
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace tolm_yro::ndn::channel
