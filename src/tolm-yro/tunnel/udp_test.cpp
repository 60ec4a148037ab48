#include "tolm_yro/tunnel/udp.h"

#include <functional>

#include <gtest/gtest.h>

#include "tolm_yro_testing/test_util.h"
#include "tolm_yro_testing/udp_peer.h"

namespace tolm_yro::tunnel {
namespace {

using namespace std::chrono_literals;
using interface::testing_udp::Peer;
using interface::testing_udp::syn_of;
using protocol::AckAckTunnel;
using protocol::AckTunnel;
using protocol::Exchange;
using protocol::PackageCmdCode;
using protocol::PingTunnel;
using protocol::PingTunnelResp;
using protocol::SynTunnel;
using tolm_base::HalvoErrorCode;

constexpr uint64_t kUdpStart = 13'000'000'000'000'000ull;

// The container as the tunnel sees it: reports and handed packages are
// recorded; time is moved by hand.
class RecordingOwner final : public TunnelOwner {
 public:
  RecordingOwner(DeviceId remote, Device local) : remote_(std::move(remote)), local_(std::move(local)) {}

  std::string to_string() const override { return "RecordingOwner"; }
  DeviceId remote() const override { return remote_; }
  const stack::TunnelConfig& config() const override { return config_; }
  std::shared_ptr<types::Scheduler> scheduler() const override { return clock; }
  Device local_device() const override { return local_; }
  HalvoResult<void> verify_body(const Device&) const override {
    if (refuse_body) return *refuse_body;
    return {};
  }
  void on_tunnel_state(const DynamicTunnel& t, TunnelState former, TunnelState now) override {
    if (on_report) on_report();
    reports.push_back({t, former, now});
  }
  HalvoResult<void> on_syn_tunnel(const protocol::SynTunnel&) override { return handled("SynTunnel"); }
  HalvoResult<void> on_ack_tunnel(const protocol::AckTunnel&) override { return handled("AckTunnel"); }
  HalvoResult<void> on_datagram(protocol::Datagram d) override {
    datagram_bytes = d.data.data.data();
    return handled("Datagram");
  }
  HalvoResult<void> on_session_data(protocol::SessionData) override { return handled("SessionData"); }
  HalvoResult<void> on_udp_tcp_syn_connection(protocol::TcpSynConnection) override {
    return handled("TcpSynConnection");
  }
  HalvoResult<void> on_raw_data(std::span<const uint8_t>) override { return handled("raw"); }

  struct Report {
    DynamicTunnel tunnel;
    TunnelState former;
    TunnelState now;
  };
  std::vector<Report> reports;
  // What verify_body answers when set (else success).
  std::optional<tolm_base::HalvoError> refuse_body;
  // Runs at each report, before it is recorded.
  std::function<void()> on_report;
  std::vector<std::string> packages;
  // Where the payload of the last datagram handed over lay.
  const uint8_t* datagram_bytes = nullptr;
  std::shared_ptr<types::ManualScheduler> clock = std::make_shared<types::ManualScheduler>(kUdpStart);

 private:
  HalvoResult<void> handled(const char* what) {
    packages.emplace_back(what);
    return {};
  }
  DeviceId remote_;
  Device local_;
  stack::TunnelConfig config_;
};

Device with_update_time(Device d, uint64_t t) {
  if (d.body) d.body->update_time = t;
  return d;
}

// A tunnel on the local peer's interface toward the remote peer's; the
// remote's key store knows the tunnel key, so what the tunnel sends reaches
// the remote's recording stack.
struct TunnelFixture : ::testing::Test {
  const protocol::test::Identity& li = protocol::test::secp_identity();
  const protocol::test::Identity& ri = protocol::test::secp_identity2();
  Peer local{li};
  Peer remote{ri};
  history::MixAesKey key = protocol::test::counting_pair(11);
  std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>(ri.id, li.device);

  void SetUp() override { remote.stack->keystore().add_key(key, li.id); }
  // Reports hold tunnels, which hold their owner.
  void TearDown() override { owner->reports.clear(); }

  std::shared_ptr<UdpTunnel> make(ProxyType proxy = ProxyType::none()) {
    return UdpTunnel::create(owner, *local.iface, remote.iface->local(), std::move(proxy));
  }
  // The box as it came in a datagram: its encoded length is what it
  // brought to the tunnel's budget.
  PackageBox box_of(protocol::DynamicPackage p, const history::MixAesKey& k) {
    PackageBox b(li.id, k);
    b.packages.push_back(std::move(p));
    std::vector<uint8_t> buf(protocol::kMaxBoxLen);
    auto rest = protocol::raw_encode_with_context(b, protocol::MutBytes(buf.data(), buf.size()), {});
    if (rest.ok()) b.received_len = buf.size() - rest->size();
    return b;
  }
  SynTunnel syn_with(uint64_t update_time) {
    SynTunnel syn = syn_of(ri, li);
    syn.from_device_desc = with_update_time(ri.device, update_time);
    return syn;
  }
  // Active(100) through a SynTunnel, answered with an AckTunnel and a ping
  // that asks the remote endpoint for its proof.
  std::shared_ptr<UdpTunnel> make_active_unproven() {
    auto t = make();
    EXPECT_TRUE(t->on_package_box(box_of(syn_with(100), key)).ok());
    EXPECT_EQ(t->state(), TunnelState::active(100));
    EXPECT_TRUE(wait_for_ping());
    return t;
  }
  // The index of the ping asking for the proof, once the last box that came
  // is one (boxes from one socket come in the order sent; the tests' own
  // pings carry id 0).
  std::optional<size_t> wait_for_ping() {
    for (size_t n = 1; n <= 64; ++n) {
      if (!remote.stack->wait_for(0, n)) return std::nullopt;
      if (remote.stack->boxes.size() > n) continue;
      const auto& b = remote.stack->boxes[n - 1].box;
      const auto* ping = b.packages.size() == 1 ? b.packages[0].get_if<PingTunnel>() : nullptr;
      if (ping != nullptr && ping->package_id != 0) return n - 1;
    }
    return std::nullopt;
  }
  // The same, the ping answered (and taken out of the record): the
  // AckTunnel is what the remote got.
  std::shared_ptr<UdpTunnel> make_active() {
    auto t = make_active_unproven();
    auto at = wait_for_ping();
    auto ping = at ? remote.stack->take_box(*at) : std::nullopt;
    EXPECT_TRUE(ping && ping->packages.size() == 1 && ping->packages[0].get_if<PingTunnel>());
    if (ping && ping->packages.size() == 1 && ping->packages[0].get_if<PingTunnel>()) {
      PingTunnelResp resp;
      resp.ack_package_id = ping->packages[0].as<PingTunnel>().package_id;
      EXPECT_TRUE(t->on_package_box(box_of(resp, key)).ok());
    }
    EXPECT_TRUE(t->remote_proven());
    return t;
  }
};

TEST_F(TunnelFixture, ReceiptsWithoutATimestampLeaveItConnectingUntilItsTimeout) {
  auto t = make();
  ASSERT_TRUE(t->on_package_box(box_of(AckAckTunnel{}, key)).ok());
  ASSERT_TRUE(t->on_package_box(box_of(PingTunnelResp{}, key)).ok());
  EXPECT_EQ(t->state(), TunnelState::connecting());
  EXPECT_EQ(t->last_active(), 0u);
  auto waiter = t->wait_active();
  ASSERT_TRUE(waiter.has_value());

  owner->clock->advance(4999ms);
  EXPECT_EQ(t->state(), TunnelState::connecting());
  owner->clock->advance(1ms);
  EXPECT_EQ(t->state(), TunnelState::dead());
  EXPECT_TRUE(waiter->is_ready());
  ASSERT_EQ(owner->reports.size(), 1u);
  EXPECT_EQ(owner->reports[0].former, TunnelState::connecting());
  EXPECT_EQ(owner->reports[0].now, TunnelState::dead());
  EXPECT_TRUE(t->ptr_eq(owner->reports[0].tunnel));
  auto again = t->active(key, false, 5);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().msg(), "tunnel's dead");
}

TEST_F(TunnelFixture, SynTunnelActivatesAndIsAnsweredWithAnAckTunnel) {
  auto t = make_active();
  ASSERT_EQ(owner->reports.size(), 1u);
  EXPECT_EQ(owner->reports[0].former, TunnelState::connecting());
  EXPECT_EQ(owner->reports[0].now, TunnelState::active(100));
  EXPECT_EQ(owner->packages, std::vector<std::string>{"SynTunnel"});
  EXPECT_EQ(t->last_active(), kUdpStart);

  const auto& answer = remote.stack->boxes[0].box;
  ASSERT_EQ(answer.packages.size(), 1u);
  const auto& ack = answer.packages[0].as<AckTunnel>();
  EXPECT_EQ(ack.sequence, types::TempSeq(5));
  EXPECT_EQ(ack.result, 0);
  EXPECT_EQ(ack.mtu, 1472);
  EXPECT_EQ(ack.send_time, 0u);
  EXPECT_EQ(ack.to_device_desc.desc.calculate_id().ok(), true);
  EXPECT_EQ(answer.remote, li.id);

  // The same timestamp again: no report; a newer one: Active(100)=>Active(200).
  ASSERT_TRUE(t->on_package_box(box_of(syn_with(100), key)).ok());
  EXPECT_EQ(owner->reports.size(), 1u);
  ASSERT_TRUE(t->on_package_box(box_of(syn_with(200), key)).ok());
  ASSERT_EQ(owner->reports.size(), 2u);
  EXPECT_EQ(owner->reports[1].former, TunnelState::active(100));
  EXPECT_EQ(owner->reports[1].now, TunnelState::active(200));
  // An older one changes nothing.
  ASSERT_TRUE(t->on_package_box(box_of(syn_with(150), key)).ok());
  EXPECT_EQ(t->state(), TunnelState::active(200));
  EXPECT_EQ(owner->reports.size(), 2u);
}

// The caller's build waits for the AckTunnel, not for what this side sets
// going once it is Active: the answer is out before the owner hears of the
// change.
TEST_F(TunnelFixture, TheAckTunnelLeavesBeforeTheActiveStateIsReported) {
  auto t = make();
  bool answered_first = false;
  owner->on_report = [&] { answered_first = remote.stack->wait_for(0, 1); };
  ASSERT_TRUE(t->on_package_box(box_of(syn_with(100), key)).ok());
  owner->on_report = nullptr;
  EXPECT_TRUE(answered_first);
  ASSERT_EQ(owner->reports.size(), 1u);
  EXPECT_EQ(owner->reports[0].now, TunnelState::active(100));
  ASSERT_TRUE(remote.stack->wait_for(0, 1));
  EXPECT_EQ(remote.stack->boxes[0].box.packages[0].cmd_code(), PackageCmdCode::AckTunnel);
}

// A SynTunnel proves the remote only with its own description, with a
// body, addressed to this device.
TEST_F(TunnelFixture, OnlyTheRemotesOwnSynTunnelActivates) {
  struct Case {
    const char* name;
    void (*spoil)(SynTunnel&, const protocol::test::Identity& third);
  };
  const Case cases[] = {
      {"device without body", [](SynTunnel& s, const auto&) { s.from_device_desc.body.reset(); }},
      {"another device's description", [](SynTunnel& s, const auto& t) { s.from_device_desc = t.device; }},
      {"to another device", [](SynTunnel& s, const auto& t) { s.to_device_id = t.id; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make();
    SynTunnel syn = syn_of(ri, li);
    c.spoil(syn, protocol::test::rsa2048_identity());
    auto r = t->on_package_box(box_of(syn, key));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidInput);
    EXPECT_EQ(t->state(), TunnelState::connecting());
  }
  // Nor with a body its key did not sign, which the owner checks first.
  owner->refuse_body = tolm_base::HalvoError(HalvoErrorCode::InvalidInput, "body not signed");
  auto t = make();
  auto r = t->on_package_box(box_of(syn_of(ri, li), key));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg(), "body not signed");
  EXPECT_EQ(t->state(), TunnelState::connecting());
  EXPECT_TRUE(owner->packages.empty());
  EXPECT_TRUE(owner->reports.empty());
}

TEST_F(TunnelFixture, OnlyALeadingExchangeReplacesTheKey) {
  auto t = make_active();
  auto other = protocol::test::counting_pair(60);
  remote.stack->keystore().add_key(other, li.id);
  PackageBox plain = box_of(PingTunnel{7, 1, 0}, other);
  ASSERT_TRUE(t->on_package_box(std::move(plain)).ok());
  EXPECT_TRUE(t->key()->same_key(key));

  PackageBox led(li.id, other);
  led.push(Exchange{}).push(PingTunnel{8, 1, 0});
  ASSERT_TRUE(t->on_package_box(std::move(led)).ok());
  EXPECT_TRUE(t->key()->same_key(other));
  // Both pings were answered; the second under the new key.
  ASSERT_TRUE(remote.stack->wait_for(0, 3));
  EXPECT_EQ(remote.stack->boxes[1].box.packages[0].as<PingTunnelResp>().ack_package_id, 7u);
  EXPECT_EQ(remote.stack->boxes[2].box.packages[0].as<PingTunnelResp>().ack_package_id, 8u);
  EXPECT_TRUE(remote.stack->boxes[2].box.key.same_key(other));

  EXPECT_EQ(t->update_key(other).error().msg(), "same key");
  EXPECT_TRUE(t->update_key(key).ok());
  t->reset();
  EXPECT_EQ(t->update_key(other).error().msg(), "not active");
}

// A box of pings is answered once, for its latest ping; a box of more than
// 64 packages is refused whole and not answered at all.
TEST_F(TunnelFixture, OneAnswerPerBoxOfPingsAndAtMost64Packages) {
  auto t = make_active();
  PackageBox pings(li.id, key);
  for (uint32_t id = 1; id <= 64; ++id) pings.push(PingTunnel{id, 1, 0});
  ASSERT_TRUE(t->on_package_box(std::move(pings)).ok());
  PackageBox many(li.id, key);
  for (uint32_t id = 100; id <= 164; ++id) many.push(PingTunnel{id, 1, 0});
  auto r = t->on_package_box(std::move(many));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  ASSERT_TRUE(t->on_package_box(box_of(PingTunnel{200, 1, 0}, key)).ok());
  // In order from one socket: the box's one answer, then the lone ping's.
  ASSERT_TRUE(remote.stack->wait_for(0, 3));
  EXPECT_EQ(remote.stack->boxes[1].box.packages[0].as<PingTunnelResp>().ack_package_id, 64u);
  EXPECT_EQ(remote.stack->boxes[2].box.packages[0].as<PingTunnelResp>().ack_package_id, 200u);
}

TEST_F(TunnelFixture, AReceivedDatagramIsHandedOverWithoutCopyingItsPayload) {
  auto t = make_active();
  protocol::Datagram d;
  d.data = tolm_base::codec::raw::TailedOwnedData(std::vector<uint8_t>(1024, 0x5A));
  const uint8_t* payload = d.data.data.data();
  ASSERT_TRUE(t->on_package_box(box_of(std::move(d), key)).ok());
  ASSERT_FALSE(owner->packages.empty());
  EXPECT_EQ(owner->packages.back(), "Datagram");
  EXPECT_EQ(owner->datagram_bytes, payload);
}

TEST_F(TunnelFixture, WhatEachStateSends) {
  struct Case {
    const char* state;
    const char* raw;      // error of send_raw_data, or "" for success
    const char* package;  // of send_package
    const char* box;      // of send_box
  };
  const Case cases[] = {
      {"Connecting", "tunnel not active", "send packages on tunnel not active", ""},
      {"Active", "", "", ""},
      {"Dead", "tunnel dead", "send packages on tunnel not active", "tunnel dead"},
  };
  // A list goes out in the states a single package does, with its error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    auto t = std::string(c.state) == "Connecting" ? make() : make_active();
    if (std::string(c.state) == "Dead") t->reset();
    std::vector<uint8_t> raw(interface::kRawDataHeaderLen + 3, 0x30);
    auto r = t->send_raw_data(raw);
    EXPECT_EQ(r.ok() ? "" : r.error().msg(), c.raw);
    auto p = t->send_package(PingTunnel{});
    EXPECT_EQ(p.ok() ? "" : p.error().msg(), c.package);
    auto b = t->send_box(box_of(AckAckTunnel{}, key));
    EXPECT_EQ(b.ok() ? "" : b.error().msg(), c.box);
    std::vector<protocol::DynamicPackage> list;
    list.emplace_back(PingTunnel{});
    list.emplace_back(PingTunnel{});
    auto l = t->send_packages(list);
    EXPECT_EQ(l.ok() ? "" : l.error().msg(), c.package);
    if (l.ok()) {
      EXPECT_EQ(*l, 2u);
    }
  }
}

// An Active tunnel's list: a box a package under the tunnel key, in order;
// a datagram the kernel refused is missing from the count, and a list the
// kernel took none of fails.
TEST_F(TunnelFixture, AListGoesOutAsOneBoxAPackageInOrder) {
  auto t = make_active();
  constexpr size_t kCount = 5;
  auto list_of = [] {
    std::vector<protocol::DynamicPackage> list;
    for (uint32_t i = 0; i < kCount; ++i) list.emplace_back(PingTunnel{100 + i, 1, 0});
    return list;
  };
  auto list = list_of();
  auto sent = t->send_packages(list);
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_EQ(*sent, kCount);
  ASSERT_TRUE(remote.stack->wait_for(0, 1 + kCount));
  for (size_t i = 0; i < kCount; ++i) {
    const auto& box = remote.stack->boxes[1 + i].box;
    EXPECT_TRUE(box.key.same_key(key));
    EXPECT_EQ(box.remote, li.id);
    ASSERT_EQ(box.packages.size(), 1u);
    EXPECT_EQ(box.packages[0].as<PingTunnel>().package_id, 100 + i);
  }

  int call = 0;
  local.iface->set_send_list_for_test([&](std::span<const std::span<const uint8_t>> l) {
    if (call++ == 0) {
      errno = ENOBUFS;
      return -1;
    }
    return static_cast<int>(l.size());
  });
  list = list_of();
  sent = t->send_packages(list);
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_EQ(*sent, kCount - 1);
  local.iface->set_send_list_for_test([](std::span<const std::span<const uint8_t>>) {
    errno = ENOBUFS;
    return -1;
  });
  list = list_of();
  sent = t->send_packages(list);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().code(), tolm_base::HalvoError::from_errno(ENOBUFS).code());
  local.iface->set_send_list_for_test(nullptr);
}

TEST_F(TunnelFixture, KeeperPingsAnIdleTunnelAndDeclaresItDead) {
  auto connecting = make();
  connecting->retain_keeper();
  // Only the connecting timeout is queued: no keeper on a Connecting tunnel.
  EXPECT_EQ(owner->clock->pending(), 1u);

  auto t = make_active();
  owner->reports.clear();
  size_t before = owner->clock->pending();
  t->retain_keeper();
  t->retain_keeper();
  EXPECT_EQ(t->keeper_count(), 2u);
  EXPECT_EQ(owner->clock->pending(), before + 1);  // one keeper

  // Checks at 30 s, 60 s, ...: idle must exceed 30 s for a ping.
  owner->clock->advance(30s);
  EXPECT_EQ(remote.stack->boxes.size(), 1u);  // just the AckTunnel
  owner->clock->advance(30s);
  ASSERT_TRUE(remote.stack->wait_for(0, 2));
  EXPECT_EQ(remote.stack->boxes[1].box.packages[0].cmd_code(), PackageCmdCode::PingTunnel);
  EXPECT_EQ(t->state(), TunnelState::active(100));

  owner->clock->advance(120s);  // idle 180 s: not more than the timeout
  EXPECT_EQ(t->state(), TunnelState::active(100));
  owner->clock->advance(30s);
  EXPECT_EQ(t->state(), TunnelState::dead());
  // The connecting tunnel died of its timeout on the way; t's one report:
  std::vector<RecordingOwner::Report> of_t;
  for (const auto& r : owner->reports) {
    if (t->ptr_eq(r.tunnel)) of_t.push_back(r);
  }
  ASSERT_EQ(of_t.size(), 1u);
  EXPECT_EQ(of_t[0].former, TunnelState::active(100));
  EXPECT_EQ(of_t[0].now, TunnelState::dead());

  t->release_keeper();
  t->release_keeper();
  t->release_keeper();  // saturates
  EXPECT_EQ(t->keeper_count(), 0u);
}

// Before a round trip proves the remote endpoint, the tunnel sends there
// at most three times what came from it, whatever asks: the answers to its
// SynTunnel, raw data, a list, the keeper's pings. A PingTunnelResp naming
// another id proves nothing; one naming the id of the ping that asked for
// the proof lifts the limit.
TEST_F(TunnelFixture, AnUnprovenEndpointGetsAtMostThreeTimesWhatCameFromIt) {
  auto t = make_active_unproven();
  const auto& budget = t->budget();
  const uint64_t came = budget.received();
  ASSERT_GT(came, 0u);
  // AckTunnel and the ping that asks for the proof, from the budget.
  const auto asking = remote.stack->boxes[1].box.packages.at(0).as<PingTunnel>();
  EXPECT_NE(asking.package_id, 0u);
  EXPECT_GT(budget.sent(), 0u);
  EXPECT_LE(budget.sent(), 3 * came);

  std::vector<uint8_t> piece(interface::kRawDataHeaderLen + 400, 0x61);
  size_t went = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = t->send_raw_data(piece);
    if (!r.ok()) {
      EXPECT_EQ(r.error().to_string(), interface::AddressBudget::spent().to_string());
      break;
    }
    ++went;
  }
  EXPECT_LT(went, 20u);
  // Small packages take what room is left, a list stops at the first refused.
  size_t small = 0;
  while (t->send_package(PingTunnel{}).ok()) ASSERT_LT(++small, 100u);
  std::vector<protocol::DynamicPackage> list;
  list.emplace_back(PingTunnel{});
  EXPECT_FALSE(t->send_packages(list).ok());
  const uint64_t spent = budget.sent();
  EXPECT_LE(spent, 3 * came);

  // The keeper's pings come from the same budget: none goes while it is spent.
  t->retain_keeper();
  owner->clock->advance(61s);
  EXPECT_EQ(budget.sent(), spent);

  // Another answer than the asked one proves nothing; what it brings lets the
  // keeper's next ping go, asking again.
  ASSERT_TRUE(t->on_package_box(box_of(PingTunnelResp{asking.package_id + 1, 0, 0}, key)).ok());
  EXPECT_FALSE(t->remote_proven());
  owner->clock->advance(61s);
  ASSERT_TRUE(remote.stack->wait_for(went, 3 + small));
  EXPECT_EQ(remote.stack->boxes.back().box.packages.at(0).as<PingTunnel>().package_id, asking.package_id);
  EXPECT_GT(budget.sent(), spent);
  EXPECT_LE(budget.sent(), 3 * budget.received());

  ASSERT_TRUE(t->on_package_box(box_of(PingTunnelResp{asking.package_id, 0, 0}, key)).ok());
  EXPECT_TRUE(t->remote_proven());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(t->send_raw_data(piece).ok()) << i;
  EXPECT_TRUE(t->send_packages(list).ok());
  t->release_keeper();
  owner->clock->advance(30s);  // the keeper sees itself released and ends
}

TEST_F(TunnelFixture, AReleasedKeeperStopsSilently) {
  auto t = make_active();
  owner->reports.clear();
  t->retain_keeper();
  owner->clock->run_due();
  t->release_keeper();
  owner->clock->advance(400s);
  EXPECT_EQ(t->state(), TunnelState::active(100));
  EXPECT_TRUE(owner->reports.empty());
  EXPECT_EQ(owner->clock->pending(), 0u);
}

// Through a proxy a box goes without the key block and the Exchange.
TEST_F(TunnelFixture, AProxiedTunnelLeavesTheExchangeOut) {
  auto t = make(ProxyType::active(ri.id));
  auto made = ri.device.desc.public_key.gen_aeskey_and_encrypt();
  ASSERT_TRUE(made.ok());
  SynTunnel syn = syn_of(li, ri);
  Exchange ex = Exchange::from_syn_tunnel(syn, made->second, key.mix_key);
  PackageBox b(ri.id, key);
  b.push(ex).push(syn);
  ASSERT_TRUE(t->send_box(b).ok());
  ASSERT_TRUE(remote.stack->wait_for(0, 1));
  const auto& got = remote.stack->boxes[0].box;
  ASSERT_EQ(got.packages.size(), 1u);
  EXPECT_EQ(got.packages[0].cmd_code(), PackageCmdCode::SynTunnel);
}

TEST_F(TunnelFixture, HandlesAreTheTunnelItself) {
  auto t = make();
  DynamicTunnel a = t;
  DynamicTunnel copy = a;
  EXPECT_EQ(tunnel_as<UdpTunnel>(copy), t);
  EXPECT_TRUE(a->ptr_eq(copy));
  DynamicTunnel twin = make();
  EXPECT_FALSE(a->ptr_eq(twin));
  EXPECT_EQ(a->to_string(), "UdpTunnel{local:" + local.iface->local().to_string() +
                                ",remote:" + remote.iface->local().to_string() + "}");
  EXPECT_EQ(a->mtu(), 1472u);
  EXPECT_EQ(a->raw_data_header_len(), 8u);
}

}  // namespace
}  // namespace tolm_yro::tunnel
