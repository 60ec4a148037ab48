#include "tolm_yro/ndn/channel/channel_manager.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "stack/test_stack.h"
#include "tolm_yro/datagram/datagram.h"

namespace tolm_yro::ndn::channel {
namespace {

using namespace std::chrono_literals;
using protocol::test::make_identity;

struct ManagerRig {
  stack::test::TestStack t = stack::test::make_test_stack(protocol::test::secp_identity(), {});
  std::shared_ptr<ChannelManager> manager;

  ManagerRig() {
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
};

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

TEST(ChannelManagerTest, DatagramsMakeTheirSendersChannelAndABadOneIsDropped) {
  ManagerRig rig;
  const DeviceId a = make_identity(9).id;
  const DeviceId b = make_identity(10).id;
  // First byte 2 is no channel command: the channel's error is dropped.
  rig.deliver(a, {2, 0, 0});
  EXPECT_TRUE(rig.manager->channel_of(a));
  // The loop goes on with the next batch.
  rig.deliver(b, {0, 0, 0});
  EXPECT_TRUE(rig.manager->channel_of(b));
  EXPECT_EQ(rig.manager->channels().size(), 2u);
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
