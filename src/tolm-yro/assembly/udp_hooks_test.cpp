#include "assembly/udp_hooks.h"

#include <gtest/gtest.h>

#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro_testing/udp_peer.h"
#include "tolm_test/eventually.h"

namespace tolm_yro::stack {
namespace {

using namespace std::chrono_literals;
using interface::UdpInterface;
using protocol::Exchange;
using protocol::SynTunnel;

// A stranger's first box crosses a real interface: its Exchange verified on
// the receive thread, the box routed to the tunnel manager, which makes the
// container; raw data under the key it brought, read right behind it, then
// reaches that container with nothing run on the stack's scheduler. A later
// box of the now known remote, its Exchange verified too, whose first
// package the stack refuses leaves its key out: raw data under it goes
// nowhere.
TEST(UdpStackHooksTest, CarriesAStrangersFirstBoxIntoTheStack) {
  const auto& li = protocol::test::secp_identity();
  const auto& ri = protocol::test::secp_identity2();
  auto bound = UdpInterface::bind(interface::testing_udp::udp_ep("127.0.0.1:0"), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(bound.ok());
  UdpInterface iface = *bound;
  auto ts = test::make_test_stack(li, {iface.local()});
  auto hooks = make_udp_stack_hooks(ts.stack);
  iface.start(hooks);
  interface::testing_udp::Peer stranger(ri);
  // The test stack's key store reads the system clock.
  stranger.iface->set_clock_for_test(types::system_wall_clock());

  auto made = li.device.desc.public_key.gen_aeskey_and_encrypt();
  ASSERT_TRUE(made.ok());
  history::MixAesKey key{made->first, protocol::test::counting_pair(70).mix_key};
  SynTunnel syn = interface::testing_udp::syn_of(ri, li);
  syn.from_device_desc = test::device_at(ri, 1);  // a description counts only with its body signed
  Exchange ex = Exchange::from_syn_tunnel(syn, made->second, key.mix_key);
  ASSERT_TRUE(ex.sign(*ri.signer).ok());
  protocol::PackageBox box(li.id, key);
  box.push(std::move(ex)).push(std::move(syn));
  ASSERT_TRUE(stranger.iface->send_box_to({}, box, iface.local()).ok());
  std::vector<uint8_t> raw(interface::kRawDataHeaderLen, 0);
  raw.insert(raw.end(), {0x60, 1, 2, 3});  // no package code: chunk data
  ASSERT_TRUE(stranger.iface->send_raw_data(key, raw, iface.local()).ok());

  auto made2 = li.device.desc.public_key.gen_aeskey_and_encrypt();
  ASSERT_TRUE(made2.ok());
  history::MixAesKey refused_key{made2->first, protocol::test::counting_pair(71).mix_key};
  SynTunnel signed_syn = interface::testing_udp::syn_of(ri, li);
  signed_syn.sequence = types::TempSeq(6);  // an Exchange of its own, no replay
  signed_syn.from_device_desc = test::device_at(ri, 1);
  Exchange ex2 = Exchange::from_syn_tunnel(signed_syn, made2->second, refused_key.mix_key);
  ASSERT_TRUE(ex2.sign(*ri.signer).ok());
  protocol::PackageBox refused(li.id, refused_key);
  protocol::SynProxy proxy;  // this device is no proxy
  proxy.seq = types::TempSeq(1);
  proxy.to_peer_id = li.id;
  proxy.from_peer_info = test::device_at(ri, 1);
  proxy.mix_key = refused_key.mix_key;
  refused.push(std::move(ex2)).push(std::move(proxy));
  ASSERT_TRUE(stranger.iface->send_box_to({}, refused, iface.local()).ok());
  ASSERT_TRUE(stranger.iface->send_raw_data(refused_key, raw, iface.local()).ok());
  ASSERT_TRUE(tolm_test::eventually([&] { return iface.received_for_test() == 4; }, 5s));
  // Joined: what the receive thread handed on is settled.
  iface.stop();
  EXPECT_TRUE(ts.stack->keystore().get_key_by_mix_hash(key.base_hash(), false, false).has_value());
  EXPECT_FALSE(ts.stack->keystore().get_key_by_mix_hash(refused_key.base_hash(), false, false).has_value());
  EXPECT_EQ(ts.stack->keystore().remote_keys_for_test(ri.id), 1u);

  auto container = ts.manager().container_of(ri.id);
  ASSERT_NE(container, nullptr);
  ASSERT_EQ(ts.kinds->made.size(), 1u);
  EXPECT_TRUE(ts.kinds->made[0]->remote().eq(stranger.iface->local()));
  ASSERT_EQ(ts.chunks->received.size(), 1u);
  EXPECT_EQ(ts.chunks->received[0], (std::vector<uint8_t>{0x60, 1, 2, 3}));
}

}  // namespace
}  // namespace tolm_yro::stack
