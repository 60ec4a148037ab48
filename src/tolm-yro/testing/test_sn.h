/*
 * Plays a super node for tests: it binds a UDP interface per given address, records the pings,
 * calls and called responses that arrive, and answers pings and calls on the interface they came
 * in on. Packages go from the receive threads through Forward to on_udp_package_box, which records
 * them under mu_, copies the current Behaviour for those it answers and replies with the lock let
 * go. Test threads steer it with set and read it back through copies and timed waits on the same
 * mutex. Construction only binds; packages are handled once start has been called.
 */
#pragma once
// A super node for tests: one UDP interface on loopback that answers SnPing
// with SnPingResp (the sequence, its id, a result and the endpoints it saw,
// or a set fake outer endpoint) and can be told to misbehave. Several may
// run in one process; every wait is bounded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/test_util.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/protocol/packages.h"

namespace tolm_yro::testing_sn {

using namespace std::chrono_literals;
using interface::UdpInterface;
using protocol::PackageBox;
using protocol::test::Identity;
using tolm_base::DeviceId;
using tolm_base::Endpoint;
using tolm_base::HalvoResult;

inline Endpoint sn_udp_ep(std::string_view text) {
  // A text that does not parse fails the test but does not end it, so a default address stands in
  // and the error result is never dereferenced.
  auto a = tolm_base::SocketAddr::from_str(text);
  EXPECT_TRUE(a.ok()) << text;
  return Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, a.ok() ? *a : tolm_base::SocketAddr{});
}

class TestSn final : public interface::UdpStackHooks {
 public:
  struct Ping {
    Endpoint from;
    protocol::SnPing ping;
    // True when an Exchange package led the box, so the sender brought its key along with this
    // ping.
    bool with_exchange = false;
  };
  // Switches, read at each ping.
  struct Behaviour {
    // The package is recorded before this is read, so wait_pings still succeeds although no answer
    // leaves.
    bool drop = false;
    std::optional<uint8_t> result{};        // else 0
    std::optional<Endpoint> fake_outer{};   // else the seen source
    // Wins over fake_outer: the response then carries no endpoint at all.
    bool no_endpoints = false;
    int32_t seq_offset = 0;                 // a wrong sequence
    std::optional<DeviceId> claimed_sn{};   // sn_peer_id other than its own
    // SnCall: answered with this callee desc, else NotFound without one.
    std::optional<tolm_base::objects::object_impl::Device> callee{};
  };

  // Keeps a reference to `id`, which must outlive this object. An address that fails to bind fails
  // the test and is left out, so interfaces() can be shorter than `at`.
  TestSn(const Identity& id, std::vector<std::string_view> at)
      : id_(id), keystore_(id.key, id.device.desc, history::KeystoreConfig{}, nullptr) {
    for (auto a : at) {
      auto b = UdpInterface::bind(sn_udp_ep(a), std::nullopt, std::nullopt, interface::UdpInterfaceConfig{});
      EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().to_string());
      if (b.ok()) ifaces_.push_back(*b);
    }
  }
  // Runs before the members are destroyed, so a handler still busy on a receive thread finds the
  // mutex, the keystore and the lists alive.
  ~TestSn() override {
    for (auto& i : ifaces_) i.stop();
  }
  // The receive threads reach this SN through a forwarder the SN owns, so
  // they never hold the SN itself: it is destroyed (and joins them) only on
  // the thread that drops it.
  void start() {
    forward_ = std::make_shared<Forward>(this);
    for (auto& i : ifaces_) i.start(forward_);
  }

  // The SN's device: its identity with the interfaces' endpoints.
  tolm_base::objects::object_impl::Device device() const {
    // Works on a clone, as the identity belongs to the test. The endpoints come from the bound
    // interfaces, so a requested port 0 appears as the port really taken.
    auto d = id_.device.clone();
    if (d.body) {
      d.body->content.endpoints.clear();
      for (const auto& i : ifaces_) d.body->content.endpoints.push_back(i.local());
    }
    return d;
  }
  const DeviceId& id() const { return id_.id; }
  const std::vector<UdpInterface>& interfaces() const { return ifaces_; }

  void set(Behaviour b) {
    std::lock_guard l(mu_);
    behaviour_ = std::move(b);
  }
  std::vector<Ping> pings() {
    std::lock_guard l(mu_);
    return pings_;
  }
  // Waits (at most `limit`) until n pings arrived.
  bool wait_pings(size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock l(mu_);
    // Counts all pings since construction, as the list is never cleared: after two pings, waiting
    // for one more means n = 3. False means the limit passed first.
    return cv_.wait_for(l, limit, [&] { return pings_.size() >= n; });
  }

  std::vector<protocol::SnCalledResp> called_resps() {
    std::lock_guard l(mu_);
    return called_resps_;
  }
  bool wait_called_resps(size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return called_resps_.size() >= n; });
  }

  // ---- UdpStackHooks ----
  const history::Keystore& keystore() const override { return keystore_; }
  DeviceId local_device_id() const override { return id_.id; }
  std::shared_ptr<types::Scheduler> scheduler() const override { return scheduler_; }
  HalvoResult<void> on_udp_raw_data(const UdpInterface&, const Endpoint&, const protocol::BoxKeyLookup::Found&,
                                    std::span<const uint8_t>) override {
    return {};
  }
  HalvoResult<void> on_udp_package_box(PackageBox box, const UdpInterface& iface, const Endpoint& from) override {
    bool exchange = false;
    if (!box.packages.empty() && box.packages.front().cmd_code() == protocol::PackageCmdCode::Exchange) {
      // Stored before the reply is made, in the keystore the interfaces reach through keystore().
      keystore_.add_key(box.key, box.remote);
      exchange = true;
    }
    const auto* first = box.first_non_exchange();
    // Only the first package behind an Exchange is looked at; a box with none is accepted and
    // leaves no record.
    if (first == nullptr) return {};
    if (const auto* resp = first->get_if<protocol::SnCalledResp>()) {
      std::lock_guard l(mu_);
      called_resps_.push_back(*resp);
      cv_.notify_all();
      return {};
    }
    if (const auto* call = first->get_if<protocol::SnCall>()) return answer_call(box, *call, iface, from);
    const auto* ping = first->get_if<protocol::SnPing>();
    if (ping == nullptr) return {};
    Behaviour b;
    {
      // Recording the ping and copying the switches share one lock, so a test woken by wait_pings
      // that then calls set cannot change the answer to the ping that woke it.
      std::lock_guard l(mu_);
      pings_.push_back({from, *ping, exchange});
      b = behaviour_;
      cv_.notify_all();
    }
    if (b.drop) return {};
    protocol::SnPingResp resp;
    // The cast makes a negative offset wrap: with 32-bit sequences, 10 and -1 give 9.
    resp.seq = types::TempSeq(ping->seq.value() + static_cast<uint32_t>(b.seq_offset));
    resp.sn_peer_id = b.claimed_sn ? *b.claimed_sn : id_.id;
    resp.result = b.result.value_or(0);
    if (!b.no_endpoints) resp.end_point_array = {b.fake_outer ? *b.fake_outer : from};
    // Answers with the key of the caller's box and goes to the source really seen, even when the
    // response names a fake outer endpoint.
    PackageBox answer(box.remote, box.key);
    answer.push(std::move(resp));
    protocol::PackageBoxEncodeContext ctx;
    (void)iface.send_box_to(ctx, answer, from);
    return {};
  }

  std::vector<protocol::SnCall> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  struct Forward final : interface::UdpStackHooks {
    explicit Forward(TestSn* owner) : sn(owner) {}
    const history::Keystore& keystore() const override { return sn->keystore(); }
    DeviceId local_device_id() const override { return sn->local_device_id(); }
    std::shared_ptr<types::Scheduler> scheduler() const override { return sn->scheduler(); }
    HalvoResult<void> on_udp_raw_data(const UdpInterface& i, const Endpoint& f, const protocol::BoxKeyLookup::Found& k,
                                      std::span<const uint8_t> d) override {
      return sn->on_udp_raw_data(i, f, k, d);
    }
    HalvoResult<void> on_udp_package_box(PackageBox box, const UdpInterface& i, const Endpoint& f) override {
      return sn->on_udp_package_box(std::move(box), i, f);
    }
    TestSn* sn;
  };

  // Follows the ping path, but reads only drop, seq_offset, claimed_sn and callee; the result and
  // endpoint switches have no effect on calls.
  HalvoResult<void> answer_call(const PackageBox& box, const protocol::SnCall& call, const UdpInterface& iface,
                                const Endpoint& from) {
    Behaviour b;
    {
      std::lock_guard l(mu_);
      calls_.push_back(call);
      b = behaviour_;
      cv_.notify_all();
    }
    if (b.drop) return {};
    protocol::SnCallResp resp;
    resp.seq = types::TempSeq(call.seq.value() + static_cast<uint32_t>(b.seq_offset));
    resp.sn_peer_id = b.claimed_sn ? *b.claimed_sn : id_.id;
    if (b.callee) resp.to_peer_info = b.callee->clone();
    else resp.result = static_cast<uint8_t>(tolm_base::HalvoErrorCode(tolm_base::HalvoErrorCode::NotFound).as_u16());
    PackageBox answer(box.remote, box.key);
    answer.push(std::move(resp));
    protocol::PackageBoxEncodeContext ctx;
    (void)iface.send_box_to(ctx, answer, from);
    return {};
  }

  const Identity& id_;
  history::Keystore keystore_;
  std::vector<UdpInterface> ifaces_;
  std::shared_ptr<Forward> forward_;
  std::shared_ptr<types::Scheduler> scheduler_ = std::make_shared<types::ThreadScheduler>();
  // Guards behaviour_ and the three lists below it. The one condition variable serves all of them,
  // so each wait checks its own list again when woken.
  std::mutex mu_;
  std::condition_variable cv_;
  Behaviour behaviour_;
  std::vector<Ping> pings_;
  std::vector<protocol::SnCalledResp> called_resps_;
  std::vector<protocol::SnCall> calls_;
};

}  // namespace tolm_yro::testing_sn
