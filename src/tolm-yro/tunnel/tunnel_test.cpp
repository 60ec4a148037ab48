/*
 * Checks the state texts, state equality and wrap_active without any network. StateOnlyTunnel
 * reports a fixed state and stubs the rest of the Tunnel interface, so what wrap_active returns
 * depends on that state alone.
 */
#include "tolm_yro/tunnel/tunnel.h"

#include <gtest/gtest.h>

namespace tolm_yro::tunnel {
namespace {

using tolm_base::HalvoErrorCode;

// A tunnel whose state the test sets; only the reads matter here.
class StateOnlyTunnel final : public Tunnel {
 public:
  explicit StateOnlyTunnel(TunnelState s) : state_(s) {}
  std::string to_string() const override { return "StateOnlyTunnel"; }
  Endpoint local() const override { return Endpoint(); }
  Endpoint remote() const override { return Endpoint(); }
  TunnelState state() const override { return state_; }
  ProxyType proxy() const override { return ProxyType::none(); }
  HalvoResult<void> send_package(protocol::DynamicPackage) override { return {}; }
  size_t raw_data_header_len() const override { return 0; }
  HalvoResult<size_t> send_raw_data(std::span<uint8_t> b) override { return b.size(); }
  // Compares addresses, which lets the test below prove that wrapping keeps the very same tunnel
  // object.
  bool ptr_eq(const DynamicTunnel& o) const override { return o.get() == this; }
  void retain_keeper() override {}
  void release_keeper() override {}
  void reset() override {}
  size_t mtu() const override { return 0; }

 private:
  TunnelState state_;
};

TEST(TunnelStateTest, TextsAndEquality) {
  EXPECT_EQ(TunnelState::connecting().to_string(), "Connecting");
  EXPECT_EQ(TunnelState::active(42).to_string(), "Active(42)");
  EXPECT_EQ(TunnelState::dead().to_string(), "Dead");
  // The timestamp is part of equality: two active states with different remote timestamps differ.
  EXPECT_NE(TunnelState::active(1), TunnelState::active(2));
  // A state that is not active has no remote timestamp to give and reads as 0.
  EXPECT_EQ(TunnelState::dead().remote_timestamp(), 0u);
  EXPECT_EQ(ProxyType::none().to_string(), "None");
}

TEST(WrapActiveTest, OnlyAnActiveTunnelWraps) {
  auto active = std::make_shared<StateOnlyTunnel>(TunnelState::active(7));
  auto wrapped = wrap_active(active);
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->remote_timestamp, 7u);
  EXPECT_TRUE(wrapped->tunnel->ptr_eq(active));
  // Both inactive states get the same error, so a tunnel that is still connecting is also answered
  // with "tunnel's dead".
  for (auto s : {TunnelState::connecting(), TunnelState::dead()}) {
    auto r = wrap_active(std::make_shared<StateOnlyTunnel>(s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::ErrorState);
    EXPECT_EQ(r.error().msg(), "tunnel's dead");
  }
}

}  // namespace
}  // namespace tolm_yro::tunnel
