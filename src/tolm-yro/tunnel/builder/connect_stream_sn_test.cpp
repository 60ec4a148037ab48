// A stream connected through a super node on the manual clock, over fake
// tunnels and a call manager the test answers by hand: the stream's first
// box, the nearest SN called at once for a LAN-only remote, the rest of the
// list at the limit, and the SN's answer leading to the package way.
#include <gtest/gtest.h>

#include "stream/stream_test_rig.h"
#include "tunnel/builder/builder_test_util.h"
#include "tunnel/builder/fake_calls.h"
#include "tunnel/builder/stream_connect_rig.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using protocol::test::make_identity;
using protocol::test::secp_identity;
using protocol::test::secp_identity2;
using test::device_with;
using test::ep;
using test::kTestStart;
using tolm_base::HalvoErrorCode;

const Identity& sn1() {
  static const Identity id = make_identity(23);
  return id;
}
const Identity& sn2() {
  static const Identity id = make_identity(24);
  return id;
}

struct StreamSnFixture : ::testing::Test {
  void SetUp() override {
    scheduler = std::make_shared<types::ManualScheduler>(kTestStart);
    kinds = std::make_shared<stack::test::FakeTunnelKinds>();
    kinds->udp_locals = {ep("udp", "192.168.1.2:5000")};
    calls = std::make_shared<test::FakeCalls>();
    calls->scheduler = scheduler;
    calls->local = secp_identity().id;
    builders = std::make_shared<test::KeptBuilders>();
    packages = std::make_shared<stream::test::FakePackageStreams>();
    streams = stream::StreamManagerImpl::create(builders, packages);
    const auto local = stack::test::device_at(secp_identity(), kTestStart);
    stack::YroStackParts parts{
        stack::YroStackConfig{},
        local,
        history::Keystore(secp_identity().key, secp_identity().device.desc, history::KeystoreConfig{}, nullptr),
        scheduler,
        nullptr,
        nullptr,
        nullptr,
        std::make_shared<sn::SnClientManager>(std::make_shared<sn::PingClients>(local), calls),
        nullptr,
        kinds,
        nullptr,
        streams};
    auto s = stack::YroStack::create(std::move(parts));
    ASSERT_TRUE(s.ok());
    stack = *s;
  }
  void TearDown() override {
    // The connect's own time-out ends what is left.
    scheduler->advance(10s);
    stack.reset();
  }
  static constexpr uint64_t kMs = 1000;
  uint64_t since_start(uint64_t t) const { return (t - kTestStart) / kMs; }

  std::shared_ptr<types::ManualScheduler> scheduler;
  std::shared_ptr<stack::test::FakeTunnelKinds> kinds;
  std::shared_ptr<test::FakeCalls> calls;
  std::shared_ptr<test::KeptBuilders> builders;
  std::shared_ptr<stream::test::FakePackageStreams> packages;
  std::shared_ptr<stream::StreamManagerImpl> streams;
  stack::YroStackRef stack;
};

// The remote's own description (LAN only) took the place of its
// known-peer file's in the cache: the file's WAN endpoint is dialled beside
// it, and no SN is called.
TEST_F(StreamSnFixture, AKnownPeersFileEndpointIsDialledBesideItsNewerOwnDescription) {
  auto& cache = stack->device_cache();
  ASSERT_TRUE(cache.add_known(secp_identity2().id, device_with(secp_identity2(), {test::wan("udp", "9.9.9.9:6000")})));
  const Device own = device_with(secp_identity2(), {ep("udp", "192.168.1.9:6000")}, kTestStart + 1);
  ASSERT_TRUE(cache.add(secp_identity2().id, own));
  BuildTunnelParams params{secp_identity2().device.desc, std::vector<DeviceId>{sn1().id, sn2().id}, own};
  streams->connect(80, {'q'}, params, [](HalvoResult<stream::StreamGuard>) {});
  scheduler->run_due();
  auto builder = builders->builder();
  ASSERT_TRUE(builder);
  EXPECT_EQ(kinds->made.size(), 1u);
  EXPECT_TRUE(builder->has_package_action());
  EXPECT_TRUE(calls->made.empty());
}

TEST_F(StreamSnFixture, ALanOnlyRemoteIsCalledThroughTheNearestSnThenReachedTheAnsweredWay) {
  std::optional<HalvoResult<stream::StreamGuard>> got;
  BuildTunnelParams params{secp_identity2().device.desc, std::vector<DeviceId>{sn1().id, sn2().id},
                           device_with(secp_identity2(), {ep("udp", "192.168.1.9:6000")})};
  streams->connect(80, {'q'}, params, [&](HalvoResult<stream::StreamGuard> r) { got = std::move(r); });
  scheduler->run_due();
  auto builder = builders->builder();
  ASSERT_TRUE(builder);
  // Nothing static WAN was known: no action, the nearest SN at once.
  EXPECT_EQ(builder->action_count(), 0u);
  EXPECT_TRUE(kinds->made.empty());
  ASSERT_EQ(calls->made.size(), 1u);
  EXPECT_EQ(since_start(calls->made[0].at), 0u);
  ASSERT_EQ(calls->made[0].sn_list.size(), 1u);
  ASSERT_TRUE(calls->made[0].payload.ok());
  EXPECT_FALSE(calls->made[0].payload->empty());

  // The first box: an Exchange for the fresh key, the SynTunnel and the
  // stream's SYN, both with the stream's sequence and the SYN's send time.
  auto box = builder->first_box(stack->local_desc());
  ASSERT_TRUE(box.ok() && *box);
  const auto& packages_of = (**box)->packages;
  ASSERT_EQ(packages_of.size(), 3u);
  EXPECT_TRUE(packages_of[0].get_if<protocol::Exchange>());
  const auto* syn = packages_of[1].get_if<protocol::SynTunnel>();
  const auto* data = packages_of[2].get_if<protocol::SessionData>();
  ASSERT_TRUE(syn && data && data->syn_info);
  EXPECT_EQ(syn->sequence, builder->sequence());
  EXPECT_EQ(data->syn_info->sequence, builder->sequence());
  EXPECT_EQ(syn->send_time, data->send_time);
  EXPECT_EQ(data->payload.data, std::vector<uint8_t>{'q'});

  // The SN answers at 0.5 s: its endpoints are tried unfiltered, with the
  // package way; the rest of the list waits until 2 s after the start.
  scheduler->advance(500ms);
  calls->made[0].sessions->push(
      sn::CallSessionResult{sn1().id, HalvoResult<Device>(device_with(secp_identity2(), {ep("udp", "10.0.0.1:6000")}))});
  calls->made[0].sessions->end();
  ASSERT_EQ(kinds->made.size(), 1u);
  EXPECT_EQ(builder->action_count(), 1u);
  scheduler->advance(1499ms);
  EXPECT_EQ(calls->made.size(), 1u);
  scheduler->advance(1ms);
  ASSERT_EQ(calls->made.size(), 2u);
  EXPECT_EQ(since_start(calls->made[1].at), 2000u);

  // The remote answers on the new tunnel; the SYN goes out on it until the
  // SYN+ACK, which establishes the stream.
  auto tunnel = kinds->made[0];
  tunnel->become(TunnelState::active(kTestStart + 5));
  scheduler->advance(100ms);
  size_t syns = 0;
  for (const auto& p : tunnel->sent)
    if (const auto* d = p.get_if<protocol::SessionData>(); d && d->syn_info) ++syns;
  EXPECT_GE(syns, 1u);
  protocol::SessionData ack;
  ack.syn_info = protocol::SessionSynInfo{builder->sequence(), types::IncreaseId(77), 0};
  ack.to_session_id = data->session_id;  // the stream's own id, as its SYN gave it
  ack.payload = protocol::TailedOwnedData(std::vector<uint8_t>{'a'});
  ack.flags = protocol::SessionData::kSyn | protocol::SessionData::kAck;
  auto container = stack->tunnel_manager().container_of(secp_identity2().id);
  ASSERT_TRUE(container);
  EXPECT_TRUE(container->on_session_data(ack).ok());
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().to_string();
  EXPECT_EQ(packages->remote_ids, std::vector<uint32_t>{77});
  EXPECT_EQ(builder->state(), TunnelBuilderState::Establish);
  EXPECT_EQ(builder->action_count(), 0u);
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
