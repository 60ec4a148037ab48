// A build to a known remote that only TCP pairs reach sends the TCP
// connect's first box alone: the caller signs one Exchange, the one that
// box carries, for a tunnel and for a stream alike, and the remote goes
// Active under the key it announces.
#include <gtest/gtest.h>

#include "tolm_yro_testing/slot.h"

#include "tunnel/builder/tcp_stack_rig.h"

namespace tolm_yro::tunnel::builder {
namespace {

using protocol::test::Identity;
using protocol::test::make_identity;
using test::kPort;
using test::TcpStack;
using tolm_yro::test::IoThreads;

TEST(TcpOnlyBuildTest, ATunnelBuildSignsTheConnectsExchangeOnly) {
  IoThreads io;
  const Identity ia = make_identity(61);
  const Identity ib = make_identity(62);
  TcpStack a(io, ia);
  TcpStack b(io, ib);
  auto ca = a.container_of(b);
  BuildTunnelParams params{b.device.desc, std::nullopt, b.device.clone()};
  (void)ca->build_send(protocol::DynamicPackage(protocol::PingTunnel{}), params, false);
  ASSERT_TRUE(until(a, b, [&] {
    auto cb = b.stack->tunnel_manager().container_of(ia.id);
    return ca->state().is_active() && cb && cb->state().is_active();
  }));
  EXPECT_EQ(a.signer->signs.load(), 1);
  auto key = a.stack->keystore().get_key_by_remote(ib.id, false);
  ASSERT_TRUE(key.has_value());
  // B records the announced key once its stack has taken the box that
  // carried it, a moment after that box made its container Active.
  EXPECT_TRUE(until(a, b, [&] {
    return b.stack->keystore().get_key_by_mix_hash(key->key.base_hash(), false, false).has_value();
  }));
}

TEST(TcpOnlyBuildTest, AStreamConnectedTheTcpWaySignsTheConnectsExchangeOnly) {
  IoThreads io;
  const Identity ia = make_identity(63);
  const Identity ib = make_identity(64);
  TcpStack a(io, ia);
  TcpStack b(io, ib);
  auto got = std::make_shared<testing_sn::Slot<HalvoResult<stream::StreamGuard>>>();
  BuildTunnelParams params{b.device.desc, std::nullopt, b.device.clone()};
  a.streams->connect(kPort, {'h', 'i'}, params, [got](HalvoResult<stream::StreamGuard> r) { got->set(std::move(r)); });
  std::optional<stream::PreAcceptedStream> in;
  ASSERT_TRUE(until(a, b, [&] { return (in = b.accepted()).has_value(); }));
  in->stream->confirm({'o', 'k'}, [](HalvoResult<void>) {});
  ASSERT_TRUE(until(a, b, [&] { return got->has(); }));
  const auto r = got->get();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE((*r)->local_endpoint().has_value());
  EXPECT_EQ(a.signer->signs.load(), 1);
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
