/*
 * Builds the stack behind StreamRig and the inputs its tests feed in. The constructor creates the
 * fakes first, hands them to the stream manager and then puts that manager into the stack. Devices
 * and the clock share one start time, so they agree on what time it is. The other methods work on
 * the finished stack and the remote identity.
 */
#include "stream/stream_test_rig.h"

namespace tolm_yro::stream::test {

using stack::test::ep;

const protocol::test::Identity& local_identity() {
  // Made on the first call and kept until the process ends, so references to it stay valid in
  // every rig.
  static const auto id = protocol::test::make_identity(61);
  return id;
}
const protocol::test::Identity& remote_identity() {
  static const auto id = protocol::test::make_identity(62);
  return id;
}
const protocol::test::Identity& third_identity() {
  static const auto id = protocol::test::make_identity(63);
  return id;
}

StreamRig::StreamRig(const protocol::test::Identity& l, const protocol::test::Identity& r,
                     stack::YroStackConfig config, std::shared_ptr<PackageStreamFactory> package_streams)
    : local(l), remote(r) {
  scheduler = std::make_shared<types::ManualScheduler>(stack::test::kTestStart);
  kinds = std::make_shared<stack::test::FakeTunnelKinds>();
  // The one local UDP endpoint the stack is given; tests name the same address when they make a
  // UDP tunnel.
  kinds->udp_locals = {ep("udp", "127.0.0.1:7000")};
  builders = std::make_shared<FakeBuilders>();
  packages = std::make_shared<FakePackageStreams>();
  // `packages` is set even when a factory is passed in, so a test can read the field in either
  // case.
  manager = StreamManagerImpl::create(builders, package_streams ? std::move(package_streams) : packages);
  // Filled by position, so the entries must keep the order of the struct's fields.
  stack::YroStackParts parts{
      std::move(config),
      stack::test::device_at(l, stack::test::kTestStart),
      history::Keystore(l.key, l.device.desc, history::KeystoreConfig{}, nullptr),
      scheduler,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      kinds,
      std::make_shared<stack::test::RecordingBuilderFactory>(),
      manager,
      std::make_shared<stack::test::RecordingChunkHandler>(),
  };
  auto s = stack::YroStack::create(std::move(parts));
  // EXPECT and not ASSERT, since ASSERT returns from the function and cannot be used in a
  // constructor.
  EXPECT_TRUE(s.ok());
  stack = *s;
}

// The body runs before any member is destroyed, so the tasks it releases still find the stack and
// the fakes.
StreamRig::~StreamRig() {
  // Lets every timer run out so tasks that hold streams let go.
  scheduler->advance(600s);
}

tunnel::TunnelContainerRef StreamRig::container() const {
  auto c = stack->tunnel_manager().create_container(stack::test::device_at(remote, stack::test::kTestStart));
  EXPECT_TRUE(c.ok());
  return *c;
}

std::shared_ptr<FakeTunnel> StreamRig::active_tunnel(const std::string& protocol, const std::string& local_addr,
                                                     const std::string& remote_addr, uint64_t ts) {
  auto c = container();
  auto made = c->create_tunnel(types::EndpointPair{ep(protocol, local_addr), ep(protocol, remote_addr)},
                               tunnel::ProxyType::none());
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().to_string());
  // Finds the fake behind the tunnel just made, because only the fake lets the test set a state.
  auto t = kinds->fake(made->first);
  t->become(tunnel::TunnelState::active(ts));
  return t;
}

// The remote's session id goes into both the package and its SYN info. For example first_syn(1,
// 80, 5) has session id 5, sequence 1 and port 80, with an empty payload as its question.
protocol::SessionData StreamRig::first_syn(uint32_t sequence, uint16_t vport, uint32_t remote_session,
                                           std::vector<uint8_t> question) const {
  protocol::SessionData d;
  d.session_id = IncreaseId(remote_session);
  d.syn_info = protocol::SessionSynInfo{TempSeq(sequence), IncreaseId(remote_session), vport};
  d.payload = protocol::TailedOwnedData(std::move(question));
  d.flags = protocol::SessionData::kSyn;
  return d;
}

// Both descriptions name the rig's remote; the remaining fields keep their defaults.
tunnel::BuildTunnelParams StreamRig::params() const {
  tunnel::BuildTunnelParams p;
  p.remote_const = remote.device.desc;
  p.remote_desc = stack::test::device_at(remote, stack::test::kTestStart);
  return p;
}

}  // namespace tolm_yro::stream::test
