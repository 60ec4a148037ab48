#include "tolm_yro/ndn/channel/channel_manager.h"

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_yro_testing/test_stack.h"
#include "tolm_base/objects/unique_id.h"
#include "tolm_yro/datagram/datagram.h"

namespace tolm_yro::ndn::channel {
namespace {

using namespace std::chrono_literals;
using protocol::test::make_identity;

struct ManagerRig {
  stack::test::TestStack t;
  std::shared_ptr<ChannelManager> manager;

  explicit ManagerRig(stack::YroStackConfig config = {})
      : t(stack::test::make_test_stack(protocol::test::secp_identity(), {}, std::move(config))) {
    auto m = ChannelManager::create(t.stack);
    EXPECT_TRUE(m.ok());
    manager = *m;
  }
  ~ManagerRig() { manager->close(); }

  // A datagram from `from` on vport 1, as a tunnel container hands it in.
  void deliver(const DeviceId& from, std::vector<uint8_t> body, std::optional<uint32_t> seq = std::nullopt) {
    protocol::Datagram d;
    d.to_vport = kChannelVport;
    d.from_vport = kChannelVport;
    if (seq) d.sequence = TempSeq(*seq);
    d.data = tolm_base::codec::raw::TailedOwnedData(std::move(body));
    auto tunnel = t.stack->datagram_manager().tunnel_of(kChannelVport);
    ASSERT_TRUE(tunnel);
    ASSERT_TRUE(tunnel->on_package(d, from, "test", false).ok());
    t.scheduler->run_due();
  }
  // An Interest or RespInterest from `from`, encoded as a channel sends it.
  template <class P>
  void send(const DeviceId& from, const P& package) {
    std::vector<uint8_t> buf(kPackageBufferLen);
    datagram::DatagramOptions o;
    auto rest = package.raw_encode(buf, o);
    ASSERT_TRUE(rest.ok());
    buf.resize(buf.size() - rest->size());
    deliver(from, std::move(buf), o.sequence ? std::optional<uint32_t>(o.sequence->value()) : std::nullopt);
  }
};

ChunkId chunk_of(uint8_t n) {
  std::array<uint8_t, 32> bytes{};
  bytes[0] = n;
  return ChunkId::create(tolm_base::HashValue(bytes), 1000);
}

Interest interest_of(uint32_t session_id) {
  return Interest{TempSeq(session_id), chunk_of(2), PieceSessionType::stream(), std::nullopt, std::nullopt};
}

// A device id of its own for each n, as a stranger's.
DeviceId stranger_id(uint32_t n) {
  tolm_base::UniqueId::Bytes b{};
  std::memcpy(b.data(), &n, sizeof(n));
  b[8] = 0x67;
  tolm_base::DeviceDesc desc(tolm_base::DeviceDescContent{tolm_base::UniqueId(b)});
  desc.public_key = protocol::test::secp_identity2().device.desc.public_key;
  return *tolm_base::device_id(desc);
}

TEST(ChannelManagerTest, RawDataWithoutChannelIsNotFoundAndMakesNone) {
  ManagerRig rig;
  const DeviceId remote = make_identity(9).id;
  const std::vector<uint8_t> piece{0x60, 0, 0, 0, 0};
  auto r = rig.manager->on_raw_data_of(piece, remote);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "channel not exists");
  EXPECT_FALSE(rig.manager->channel_of(remote));
  EXPECT_TRUE(rig.manager->channels().empty());
}

TEST(ChannelManagerTest, CreateChannelGivesOneChannelPerRemoteInIdOrder) {
  ManagerRig rig;
  const DeviceId a = make_identity(9).id;
  const DeviceId b = make_identity(10).id;
  auto first = rig.manager->create_channel(a);
  EXPECT_EQ(rig.manager->create_channel(a), first);
  EXPECT_EQ(rig.manager->channel_of(a), first);
  auto second = rig.manager->create_channel(b);
  EXPECT_NE(second, first);
  auto all = rig.manager->channels();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->remote(), std::min(a, b));
  EXPECT_EQ(all[1]->remote(), std::max(a, b));
}

TEST(ChannelManagerTest, OnlyAnInterestMakesItsSendersChannel) {
  ManagerRig rig;
  const DeviceId a = make_identity(9).id;
  const DeviceId b = make_identity(10).id;
  // First byte 2 is no channel command, an Interest cut short does not
  // decode, and an answer answers nothing this device asked: none makes a
  // channel, and the loop goes on with the next batch.
  rig.deliver(a, {2, 0, 0});
  rig.deliver(a, {0, 0, 0});
  rig.send(a, RespInterest{TempSeq(3), chunk_of(1), HalvoErrorCode::NotFound, {}, {}, {}});
  EXPECT_FALSE(rig.manager->channel_of(a));
  rig.send(b, interest_of(3));
  EXPECT_TRUE(rig.manager->channel_of(b));
  EXPECT_EQ(rig.manager->channels().size(), 1u);
}

// Ten thousand strangers send one Interest each and go. The channels their
// Interests made and no session holds stay within the cap, the least lately
// heard making room, and once nothing came from them for the idle period
// every one of them is gone; a peer with a session keeps its channel.
TEST(ChannelManagerTest, StrangersChannelsStayWithinTheCapAndGoOnceIdle) {
  stack::YroStackConfig config;
  config.ndn.max_sessionless_channels = 64;
  ManagerRig rig(config);
  const DeviceId peer = make_identity(9).id;
  auto channel = rig.manager->create_channel(peer);
  auto held = UploadSession::create(channel, TempSeq(1), PieceSessionType::stream(), chunk_of(1));
  ASSERT_TRUE(channel->upload(held).ok());
  channel.reset();
  constexpr uint32_t kStrangers = 10000;
  size_t most = 0;
  for (uint32_t i = 0; i < kStrangers; ++i) {
    rig.send(stranger_id(i), interest_of(i + 1));
    most = std::max(most, rig.manager->channels().size());
  }
  EXPECT_LE(most, 64u + 1u);
  // The newest are the ones kept.
  EXPECT_TRUE(rig.manager->channel_of(stranger_id(kStrangers - 1)));
  EXPECT_FALSE(rig.manager->channel_of(stranger_id(0)));

  // Idle for less than the period: all stay.
  rig.t.scheduler->advance(119s);
  rig.manager->on_time_escape(rig.t.scheduler->now());
  EXPECT_EQ(rig.manager->channels().size(), 65u);
  rig.t.scheduler->advance(2s);
  rig.manager->on_time_escape(rig.t.scheduler->now());
  ASSERT_EQ(rig.manager->channels().size(), 1u);
  EXPECT_TRUE(rig.manager->channel_of(peer));
  // The peer's session ends: its channel goes one idle period after it was
  // last heard from.
  rig.manager->channel_of(peer)->close();
  held.reset();
  rig.t.scheduler->advance(1s);
  rig.manager->on_time_escape(rig.t.scheduler->now());
  EXPECT_TRUE(rig.manager->channels().empty());
}

TEST(ChannelManagerTest, StatisticWithoutSessionsRepeatsTheNewestSample) {
  ManagerRig rig;
  rig.manager->create_channel(make_identity(9).id);
  rig.manager->calc_speed(rig.t.scheduler->now() + 1'000'000);
  EXPECT_EQ(rig.manager->download_speed(), 0u);
  EXPECT_EQ(rig.manager->upload_speed(), 0u);
  EXPECT_EQ(rig.manager->download_history_average(), 0u);
  EXPECT_EQ(rig.manager->total_upload_sessions(), 0u);
}

TEST(ChannelManagerTest, NewChannelsAreSeededWithTheirShareOfTheStacksSpeeds) {
  ManagerRig rig;
  auto first = rig.manager->create_channel(make_identity(9).id);
  EXPECT_EQ(first->initial_download_speed(), 0u);
  auto session = DownloadSession::create(first, ChunkId::create(tolm_base::HashValue{}, 100000), TempSeq(5),
                                         PieceSessionType::stream(), std::nullopt);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(first->download(*session).ok());
  PieceData piece;
  piece.session_id = TempSeq(5);
  piece.chunk = (*session)->chunk();
  piece.desc = PieceDesc::range(0, 1416);
  piece.data.assign(1416, 7);
  for (int i = 0; i < 100; ++i) (void)first->on_piece_data(piece);
  rig.manager->calc_speed(rig.t.scheduler->now() + 1'000'000);
  EXPECT_EQ(rig.manager->download_speed(), 141600u);
  const uint32_t average = rig.manager->download_history_average();
  ASSERT_GT(average, 0u);
  // Channels 2 to 4, then the fifth gets a fifth.
  for (uint8_t seed = 10; seed < 13; ++seed) rig.manager->create_channel(make_identity(seed).id);
  auto fifth = rig.manager->create_channel(make_identity(13).id);
  EXPECT_EQ(fifth->initial_download_speed(), average / 5);
  EXPECT_EQ(rig.manager->channels().size(), 5u);
}

// The linger rows: a download that finished or was interrupted stays
// findable for twice the msl (120 s), one that ended otherwise goes at once.
TEST(ChannelManagerTest, EndedDownloadsLingerByHowTheyEnded) {
  ManagerRig rig;
  auto channel = rig.manager->create_channel(make_identity(9).id);
  auto start = [&](uint32_t id) {
    auto s = DownloadSession::create(channel, ChunkId::create(tolm_base::HashValue{}, 10), TempSeq(id),
                                     PieceSessionType::stream(), std::nullopt);
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(channel->download(*s).ok());
    return *s;
  };
  start(5)->cancel_by_error(HalvoError(HalvoErrorCode::Interrupted, "stop"));
  start(6)->cancel_by_error(HalvoError(HalvoErrorCode::Timeout, "interest timeout"));
  rig.t.scheduler->run_due();
  EXPECT_TRUE(channel->find_download(TempSeq(5)));
  EXPECT_FALSE(channel->find_download(TempSeq(6)));
  rig.t.scheduler->advance(119s);
  EXPECT_TRUE(channel->find_download(TempSeq(5)));
  rig.t.scheduler->advance(2s);
  EXPECT_FALSE(channel->find_download(TempSeq(5)));
}

TEST(ChannelManagerTest, TickerTicksEachIntervalAfterTheLastTickUntilStopped) {
  auto scheduler = std::make_shared<types::ManualScheduler>(stack::test::kTestStart);
  std::vector<uint64_t> ticks;
  auto ticker = ChannelTicker::start(scheduler, 10ms, [&](uint64_t now) { ticks.push_back(now); });
  scheduler->advance(35ms);
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_EQ(ticks[0], stack::test::kTestStart + 10'000);
  EXPECT_EQ(ticks[2], stack::test::kTestStart + 30'000);
  ticker->stop();
  scheduler->advance(50ms);
  EXPECT_EQ(ticks.size(), 3u);
}

}  // namespace
}  // namespace tolm_yro::ndn::channel
