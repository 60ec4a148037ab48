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
