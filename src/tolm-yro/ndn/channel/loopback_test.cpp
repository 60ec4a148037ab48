// Two stacks on loopback move chunks through their channel managers over
// the real UDP and TCP tunnels: every size byte-exact, over UDP also across
// a seeded lossy, reordering link; a receiver that never answers; and a
// chunk download that breaks while the tunnel still carries traffic.
#include <gtest/gtest.h>

#include <array>

#include "tolm_yro/datagram/datagram.h"

#include "tolm_yro_testing/channel_loopback_rig.h"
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
// The bound only keeps a stuck fetch from hanging the suite: 64 MiB takes
// some 9 s under the sanitizers on two idle cores and over 30 s on two
// cores shared with the suite's heaviest cases.
void fetch_sizes(test::NdnPeer& a, test::NdnPeer& b, const std::vector<uint32_t>& sizes, uint32_t seed) {
  uint32_t session = 100;
  for (uint32_t len : sizes) {
    const auto c = make_chunk(len, seed + len);
    b.handler->add(chunk::ChunkContent(c.data));
    auto fetch = start_fetch(a, b, c.id, ++session);
    ASSERT_TRUE(pump_until(a, b, [&] { return fetch.ended(); }, 120s)) << len;
    ASSERT_EQ(fetch.session->state(), DownloadSessionState::finished())
        << len << " " << (fetch.session->error() ? fetch.session->error()->to_string() : "");
    auto got = fetch.session->take_chunk_content();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), len);
    EXPECT_TRUE(std::equal(got->bytes().begin(), got->bytes().end(), c.data.begin())) << len;
  }
}

// Whether `at`'s channel to `to` exists and is Dead.
bool dead(const test::NdnPeer& at, const test::NdnPeer& to) {
  auto channel = at.manager->channel_of(to.id->id);
  return channel && channel->state_name() == "Dead";
}

// Whether `at` gave up its upload to `to`: its session was canceled and
// none sends.
bool upload_given_up(const test::NdnPeer& at, const test::NdnPeer& to) {
  auto channel = at.manager->channel_of(to.id->id);
  return channel && channel->upload_session_count() == 0 && channel->canceled_upload_count() > 0;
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
  // The clocks follow the wall clock, so on a loaded machine a peer whose
  // threads wait their turn misses estimate rounds it would answer in time
  // on a quiet one, and ten such rounds break the link. What is checked here
  // is the bytes across loss; the break on silence has its own table on the
  // hand-moved clock.
  stack::YroStackConfig config;
  config.ndn.channel.no_resp_limit = 1000;
  auto a = open_ndn_peer(io, identity_a(), config);
  auto b = open_ndn_peer(io, identity_b(), config);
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

// A asks B for a chunk and then reads none of it (its chunk raw data goes
// nowhere, so B's rounds are never acknowledged): B sends one window of the
// chunk and no more, where it sent window after window until the link gave
// up, and its session times out as an idle one.
TEST(ChannelLoopbackTest, AnUploadNeverAcknowledgedSendsOneWindow) {
  tolm_yro::test::IoThreads io;
  auto a = open_ndn_peer(io, identity_a());
  auto b = open_ndn_peer(io, identity_b());
  ASSERT_TRUE(join_udp(*a, *b));
  const auto c = make_chunk(8u << 20, 6);  // some 5900 pieces
  b->handler->add(chunk::ChunkContent(c.data));
  a->gate->drop = true;
  const interface::UdpInterface& at_a = a->net->listener().udp().front();
  const uint64_t before = at_a.received_for_test();
  auto fetch = start_fetch(*a, *b, c.id, 9);
  std::shared_ptr<Channel> to_a;
  ASSERT_TRUE(pump_until(*a, *b, [&] {
    if (!to_a) to_a = b->manager->channel_of(a->id->id);
    return to_a && to_a->upload_session_count() == 0 && to_a->canceled_upload_count() == 1;
  }, 10s, 20));
  auto session = to_a->find_upload(TempSeq(9));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->state(), UploadSessionState::canceled(HalvoErrorCode::Timeout));
  EXPECT_FALSE(session->delivered());
  // The window, and the few other datagrams B sent A meanwhile.
  const uint64_t got = at_a.received_for_test() - before;
  EXPECT_GE(got, uint64_t{UploadSession::kPiecesBeforeDelivery});
  EXPECT_LE(got, uint64_t{UploadSession::kPiecesBeforeDelivery} + 50);
}

// While A's chunk download breaks (A takes no chunk raw data: B's estimate
// rounds go unanswered and A's session makes no progress), A's channel
// dies and B's upload, which sends one window without an answer, times
// out, yet neither reports the UDP tunnel dead, since it still carries
// other traffic: datagrams between two other vports keep crossing it
// whole, before and after the break.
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
  };
  const auto c = make_chunk(4u << 20, 5);
  b->handler->add(chunk::ChunkContent(c.data));
  // A takes no chunk raw data from now on: its download never progresses.
  a->gate->drop = true;
  auto fetch = start_fetch(*a, *b, c.id, 9);
  uint64_t last_exchange = 0;
  auto step = [&] {
    if (a->scheduler->now() - last_exchange > 100'000) {
      last_exchange = a->scheduler->now();
      exchange();
    }
    for (auto& d : (*at_b)->take_received()) got.push_back(std::move(d.data));
  };
  ASSERT_TRUE(pump_until(*a, *b, [&] {
    step();
    return fetch.ended() && upload_given_up(*b, *a) && dead(*a, *b);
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

// The same over a package stream on that tunnel: A writes a counted byte
// pattern before, during and after the break, and B reads every byte in
// order; the stream never breaks.
TEST(ChannelLoopbackTest, AStreamOnTheTunnelKeepsItsBytesWhileAChunkDownloadBreaks) {
  tolm_yro::test::IoThreads io;
  auto a = open_ndn_peer(io, identity_a());
  auto b = open_ndn_peer(io, identity_b());
  ASSERT_TRUE(join_udp(*a, *b));
  auto pair = test::connect_stream(*a, *b);
  ASSERT_TRUE(pair.a && pair.b);
  std::vector<uint8_t> written;
  std::vector<uint8_t> read;
  bool broke = false;
  uint64_t last_write = 0;
  // A stream keeps one pending read and one pending write: poll again only
  // once the waker of the last pending one ran.
  auto read_waits = std::make_shared<std::atomic<bool>>(false);
  auto write_waits = std::make_shared<std::atomic<bool>>(false);
  std::vector<uint8_t> pending;
  // A KiB of the pattern every 50 ms of the clocks, and whatever B can read.
  auto step = [&] {
    if (pending.empty() && a->scheduler->now() - last_write > 50'000) {
      last_write = a->scheduler->now();
      pending.resize(1024);
      for (size_t i = 0; i < pending.size(); ++i) pending[i] = static_cast<uint8_t>(written.size() + i);
    }
    if (!pending.empty() && !write_waits->load()) {
      write_waits->store(true);
      auto w = pair.a->poll_write([write_waits] { write_waits->store(false); }, pending);
      if (!w.is_pending()) write_waits->store(false);
      if (w.is_error()) broke = true;
      if (w.is_ready()) {
        written.insert(written.end(), pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(w.value()));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(w.value()));
      }
    }
    std::array<uint8_t, 512> buf{};
    while (!read_waits->load()) {
      read_waits->store(true);
      auto r = pair.b->poll_read([read_waits] { read_waits->store(false); }, buf);
      if (!r.is_pending()) read_waits->store(false);
      if (r.is_error() || (r.is_ready() && r.value() == 0)) {
        broke = true;
        break;
      }
      if (!r.is_ready()) break;
      read.insert(read.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.value()));
    }
  };
  const auto c = make_chunk(4u << 20, 6);
  b->handler->add(chunk::ChunkContent(c.data));
  ASSERT_TRUE(pump_until(*a, *b, [&] {
    step();
    return written.size() >= 4096 && read.size() == written.size();
  }, 5s));
  a->gate->drop = true;
  auto fetch = start_fetch(*a, *b, c.id, 11);
  // B's upload times out on its unanswered window; A's download ends on its
  // stall or on the error B's canceled session repeats.
  ASSERT_TRUE(pump_until(*a, *b, [&] {
    step();
    return fetch.ended() && upload_given_up(*b, *a);
  }, 5s, 10));
  EXPECT_EQ(fetch.session->state().tag, DownloadSessionState::Tag::Canceled);
  const size_t at_break = written.size();
  pump_until(*a, *b, [&] {
    step();
    return written.size() >= at_break + 8192 && read.size() == written.size();
  }, 5s, 5);
  EXPECT_FALSE(broke);
  EXPECT_GE(written.size(), at_break + 8192);
  ASSERT_EQ(read.size(), written.size());
  EXPECT_EQ(read, written);
}

}  // namespace
}  // namespace tolm_yro::ndn::channel
