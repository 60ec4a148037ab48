#pragma once
// A super node for tests: UDP interfaces on loopback (and, when asked, TCP
// listeners) that answer SnPing with SnPingResp (the sequence, its id, a
// result and the endpoints it saw, or a set fake outer endpoint), and that
// pass an SnCall on: the callee (a device that pinged it) gets an SnCalled
// at the endpoint of its last ping, and the caller an SnCallResp with the
// callee's description (NotFound without one when the callee never pinged).
// A call may come over UDP or as the first box of a TCP connection, whose
// answer goes back on that connection. Switches make it misbehave. Several
// may run in one process; every wait is bounded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "tolm_yro_testing/test_util.h"
#include "tolm_yro/interface/tcp.h"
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
using SnDevice = tolm_base::objects::object_impl::Device;

inline Endpoint sn_ep(tolm_base::Protocol protocol, std::string_view text) {
  auto a = tolm_base::SocketAddr::from_str(text);
  EXPECT_TRUE(a.ok()) << text;
  return Endpoint::from_protocol_addr(protocol, a.ok() ? *a : tolm_base::SocketAddr{});
}
inline Endpoint sn_udp_ep(std::string_view text) { return sn_ep(tolm_base::Protocol::Udp, text); }
inline Endpoint sn_tcp_ep(std::string_view text) { return sn_ep(tolm_base::Protocol::Tcp, text); }

class TestSn final : public interface::UdpStackHooks {
 public:
  struct Ping {
    Endpoint from;
    protocol::SnPing ping;
    bool with_exchange = false;
  };
  struct Call {
    protocol::SnCall call;
    bool over_tcp = false;
    bool with_exchange = false;
  };
  // What a TCP caller gets back on its connection.
  enum class TcpAnswer { Resp, Empty, OtherType };
  // Switches, read at each ping or call.
  struct Behaviour {
    bool drop = false;
    std::optional<uint8_t> result{};        // else 0
    std::optional<Endpoint> fake_outer{};   // else the seen source
    bool no_endpoints = false;
    int32_t seq_offset = 0;                 // a wrong sequence
    std::optional<DeviceId> claimed_sn{};   // sn_peer_id other than its own
    // SnCall: answered with this callee desc, else with the desc the callee
    // last pinged with, else NotFound without one.
    std::optional<SnDevice> callee{};
    // Real time the answer waits on the receiving thread (kept under 1 s).
    std::chrono::milliseconds delay{0};
    // Answers open with an Exchange under a fresh key of this SN's.
    bool answer_exchange = false;
    // Answers go under this key, as if from the device it belongs to.
    std::optional<std::pair<DeviceId, protocol::MixAesKey>> answer_key{};
    // Forwards no SnCalled.
    bool no_forward = false;
    TcpAnswer tcp_answer = TcpAnswer::Resp;
  };

  TestSn(const Identity& id, std::vector<std::string_view> at)
      : id_(id), keystore_(id.key, id.device.desc, history::KeystoreConfig{}, nullptr) {
    for (auto a : at) {
      auto b = UdpInterface::bind(sn_udp_ep(a), std::nullopt, std::nullopt, interface::UdpInterfaceConfig{});
      EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().to_string());
      if (b.ok()) ifaces_.push_back(*b);
    }
  }
  ~TestSn() override {
    for (auto& i : ifaces_) i.stop();
    for (auto& l : tcp_) l.stop();
    for (auto& h : held_) h.connection.shutdown();
  }
  // A TCP listener (before `start`); its connections run on `ex`.
  void listen_tcp(interface::Executor ex, std::string_view at) {
    executor_ = std::move(ex);
    auto l = interface::TcpListener::bind(sn_tcp_ep(at), std::nullopt, std::nullopt);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().to_string());
    if (l.ok()) tcp_.push_back(*l);
  }
  // The receive threads reach this SN through a forwarder the SN owns, so
  // they never hold the SN itself: it is destroyed (and joins them) only on
  // the thread that drops it.
  void start() {
    forward_ = std::make_shared<Forward>(this);
    tcp_forward_ = std::make_shared<TcpForward>(this);
    for (auto& i : ifaces_) i.start(forward_);
    for (auto& l : tcp_) l.start(tcp_forward_);
  }

  // The SN's device: its identity with the interfaces' endpoints.
  SnDevice device() const {
    auto d = id_.device.clone();
    if (d.body) {
      d.body->content.endpoints.clear();
      for (const auto& i : ifaces_) d.body->content.endpoints.push_back(i.local());
      for (const auto& l : tcp_) d.body->content.endpoints.push_back(l.local());
    }
    return d;
  }
  const DeviceId& id() const { return id_.id; }
  const Identity& identity() const { return id_; }
  const std::vector<UdpInterface>& interfaces() const { return ifaces_; }
  const std::vector<interface::TcpListener>& tcp_listeners() const { return tcp_; }
  const history::Keystore& sn_keystore() const { return keystore_; }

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

  std::vector<protocol::SnCall> calls() {
    std::lock_guard l(mu_);
    std::vector<protocol::SnCall> out;
    for (const auto& c : calls_) out.push_back(c.call);
    return out;
  }
  std::vector<Call> calls_seen() {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool wait_calls(size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return calls_.size() >= n; });
  }
  // The SnCalled packages sent on, in order.
  std::vector<protocol::SnCalled> forwarded() {
    std::lock_guard l(mu_);
    return forwarded_;
  }
  // Where the device last pinged from, if it did.
  std::optional<Endpoint> last_ping_endpoint(const DeviceId& device) {
    std::lock_guard l(mu_);
    auto it = peers_.find(device);
    if (it == peers_.end()) return std::nullopt;
    return it->second.from;
  }

  // ---- UdpStackHooks ----
  const history::Keystore& keystore() const override { return keystore_; }
  DeviceId local_device_id() const override { return id_.id; }
  std::shared_ptr<types::Scheduler> scheduler() const override { return scheduler_; }
  HalvoResult<void> on_udp_raw_data(const UdpInterface&, const Endpoint&, const protocol::BoxKeyLookup::Found&,
                                    std::span<const uint8_t>) override {
    return {};
  }
  HalvoResult<void> on_udp_package_box(PackageBox&& box, const UdpInterface& iface, const Endpoint& from) override {
    bool exchange = false;
    if (!box.packages.empty() && box.packages.front().cmd_code() == protocol::PackageCmdCode::Exchange) {
      keystore_.add_key(box.key, box.remote);
      exchange = true;
    }
    const auto* first = box.first_non_exchange();
    if (first == nullptr) return {};
    if (const auto* resp = first->get_if<protocol::SnCalledResp>()) {
      std::lock_guard l(mu_);
      called_resps_.push_back(*resp);
      cv_.notify_all();
      return {};
    }
    if (const auto* call = first->get_if<protocol::SnCall>()) {
      auto b = take_call(*call, false, exchange);
      if (b.drop) return {};
      wait_out(b);
      auto resp = pass_on(*call, b);
      send_answer(box, b, std::move(resp), iface, from);
      return {};
    }
    const auto* ping = first->get_if<protocol::SnPing>();
    if (ping == nullptr) return {};
    Behaviour b;
    {
      std::lock_guard l(mu_);
      pings_.push_back({from, *ping, exchange});
      auto& peer = peers_[box.remote];
      peer.from = from;
      peer.iface = iface;
      peer.key = box.key;
      if (ping->peer_info) peer.desc = ping->peer_info->clone();
      b = behaviour_;
      cv_.notify_all();
    }
    if (b.drop) return {};
    wait_out(b);
    protocol::SnPingResp resp;
    resp.seq = types::TempSeq(ping->seq.value() + static_cast<uint32_t>(b.seq_offset));
    resp.sn_peer_id = b.claimed_sn ? *b.claimed_sn : id_.id;
    resp.result = b.result.value_or(0);
    if (!b.no_endpoints) resp.end_point_array = {b.fake_outer ? *b.fake_outer : from};
    send_answer(box, b, std::move(resp), iface, from);
    return {};
  }

 private:
  struct Peer {
    std::optional<Endpoint> from;
    std::optional<UdpInterface> iface;
    std::optional<protocol::MixAesKey> key;
    std::optional<SnDevice> desc;
  };

  struct Forward final : interface::UdpStackHooks {
    explicit Forward(TestSn* owner) : sn(owner) {}
    const history::Keystore& keystore() const override { return sn->keystore_; }
    DeviceId local_device_id() const override { return sn->id_.id; }
    std::shared_ptr<types::Scheduler> scheduler() const override { return sn->scheduler_; }
    HalvoResult<void> on_udp_raw_data(const UdpInterface& i, const Endpoint& f, const protocol::BoxKeyLookup::Found& k,
                                      std::span<const uint8_t> d) override {
      return sn->on_udp_raw_data(i, f, k, d);
    }
    HalvoResult<void> on_udp_package_box(PackageBox&& box, const UdpInterface& i, const Endpoint& f) override {
      return sn->on_udp_package_box(std::move(box), i, f);
    }
    TestSn* sn;
  };
  struct TcpForward final : interface::TcpListenerHost {
    explicit TcpForward(TestSn* owner) : sn(owner) {}
    interface::Executor executor() const override { return sn->executor_; }
    DeviceId local_device_id() const override { return sn->id_.id; }
    history::Keystore keystore() const override { return sn->keystore_; }
    interface::Duration first_box_timeout() const override { return std::chrono::seconds(2); }
    bool on_tcp_first_box(interface::AcceptInterface iface, PackageBox box) override {
      sn->on_tcp_first_box(std::move(iface), std::move(box));
      return true;
    }
    TestSn* sn;
  };

  Behaviour take_call(const protocol::SnCall& call, bool over_tcp, bool exchange) {
    std::lock_guard l(mu_);
    calls_.push_back({call, over_tcp, exchange});
    cv_.notify_all();
    return behaviour_;
  }

  static void wait_out(const Behaviour& b) {
    if (b.delay.count() > 0) std::this_thread::sleep_for(std::min(b.delay, std::chrono::milliseconds(900)));
  }

  // Sends the SnCalled to the callee when it pinged here, and builds the
  // caller's answer.
  protocol::SnCallResp pass_on(const protocol::SnCall& call, const Behaviour& b) {
    std::optional<Peer> callee;
    uint32_t seq = 0;
    {
      std::lock_guard l(mu_);
      auto it = peers_.find(call.to_peer_id);
      if (it != peers_.end() && it->second.from && it->second.key) callee = it->second;
      seq = ++called_seq_;
    }
    if (callee && !b.no_forward) {
      protocol::SnCalled called;
      called.seq = types::TempSeq(seq);
      called.sn_peer_id = id_.id;
      called.to_peer_id = call.to_peer_id;
      if (call.reverse_endpoint_array) called.reverse_endpoint_array = *call.reverse_endpoint_array;
      if (call.active_pn_list) called.active_pn_list = *call.active_pn_list;
      if (call.peer_info) called.peer_info = call.peer_info->clone();
      called.call_seq = call.seq;
      called.call_send_time = call.send_time;
      called.payload = call.payload;
      {
        std::lock_guard l(mu_);
        forwarded_.push_back(called);
      }
      PackageBox box(call.to_peer_id, *callee->key);
      box.push(std::move(called));
      protocol::PackageBoxEncodeContext ctx;
      (void)callee->iface->send_box_to(ctx, box, *callee->from);
    }
    protocol::SnCallResp resp;
    resp.seq = types::TempSeq(call.seq.value() + static_cast<uint32_t>(b.seq_offset));
    resp.sn_peer_id = b.claimed_sn ? *b.claimed_sn : id_.id;
    if (b.callee) resp.to_peer_info = b.callee->clone();
    else if (callee && callee->desc) resp.to_peer_info = callee->desc->clone();
    else resp.result = static_cast<uint8_t>(tolm_base::HalvoErrorCode(tolm_base::HalvoErrorCode::NotFound).as_u16());
    return resp;
  }

  // The answer box to the sender of `box`, as the switches say.
  std::optional<PackageBox> answer_box(const PackageBox& box, const Behaviour& b, protocol::DynamicPackage answer) {
    if (b.answer_key) {
      PackageBox out(b.answer_key->first, b.answer_key->second);
      out.packages.push_back(std::move(answer));
      return out;
    }
    PackageBox out(box.remote, box.key);
    if (b.answer_exchange) {
      std::optional<SnDevice> peer;
      {
        std::lock_guard l(mu_);
        auto it = peers_.find(box.remote);
        if (it != peers_.end() && it->second.desc) peer = it->second.desc->clone();
      }
      if (!peer) {
        if (const auto* c = box.first_non_exchange()->get_if<protocol::SnCall>(); c && c->peer_info)
          peer = c->peer_info->clone();
      }
      if (!peer) return std::nullopt;
      keystore_.reset_peer(box.remote);
      auto key = keystore_.create_key(peer->desc, true);
      EXPECT_TRUE(key.ok());
      if (!key.ok()) return std::nullopt;
      protocol::Exchange ex;
      ex.sequence = types::TempSeq(++called_seq_);
      ex.to_device_id = box.remote;
      ex.send_time = tolm_base::halvo_time_now();
      ex.from_device_desc = device();
      ex.mix_key = key->key.mix_key;
      ex.key_encrypted = key->key_encrypted;
      EXPECT_TRUE(ex.sign(*keystore_.signer()).ok());
      out = PackageBox(box.remote, key->key);
      out.push(std::move(ex));
    }
    out.packages.push_back(std::move(answer));
    return out;
  }

  void send_answer(const PackageBox& box, const Behaviour& b, protocol::DynamicPackage answer,
                   const UdpInterface& iface, const Endpoint& from) {
    auto out = answer_box(box, b, std::move(answer));
    if (!out) return;
    protocol::PackageBoxEncodeContext ctx;
    (void)iface.send_box_to(ctx, *out, from);
  }

  void on_tcp_first_box(interface::AcceptInterface iface, PackageBox box) {
    const auto* first = box.first_non_exchange();
    const auto* call = first ? first->get_if<protocol::SnCall>() : nullptr;
    const bool exchange = first != nullptr && box.packages.front().cmd_code() == protocol::PackageCmdCode::Exchange;
    if (call == nullptr) {
      iface.connection.shutdown();
      return;
    }
    auto b = take_call(*call, true, exchange);
    if (b.drop) {
      // The connection stays open and silent until the SN goes.
      std::lock_guard l(mu_);
      held_.push_back(std::move(iface));
      return;
    }
    wait_out(b);
    auto resp = pass_on(*call, b);
    std::vector<protocol::DynamicPackage> answer;
    if (b.tcp_answer == TcpAnswer::Empty) {
      // A box that holds nothing past its Exchange.
      protocol::Exchange ex;
      ex.sequence = call->seq;
      ex.to_device_id = box.remote;
      ex.send_time = tolm_base::halvo_time_now();
      ex.from_device_desc = device();
      ex.mix_key = iface.key.mix_key;
      EXPECT_TRUE(ex.sign(*keystore_.signer()).ok());
      answer.emplace_back(std::move(ex));
    } else if (b.tcp_answer == TcpAnswer::Resp) {
      answer.emplace_back(std::move(resp));
    } else if (b.tcp_answer == TcpAnswer::OtherType) {
      protocol::SnCalledResp other;
      other.seq = call->seq;
      other.sn_peer_id = id_.id;
      answer.emplace_back(std::move(other));
    }
    boost::asio::co_spawn(executor_, send_on(std::move(iface), std::move(answer)), boost::asio::detached);
  }

  static boost::asio::awaitable<void> send_on(interface::AcceptInterface iface,
                                              std::vector<protocol::DynamicPackage> answer) {
    (void)co_await iface.send_packages(std::move(answer));
  }

  const Identity& id_;
  history::Keystore keystore_;
  std::vector<UdpInterface> ifaces_;
  std::vector<interface::TcpListener> tcp_;
  interface::Executor executor_;
  std::shared_ptr<Forward> forward_;
  std::shared_ptr<TcpForward> tcp_forward_;
  std::shared_ptr<types::Scheduler> scheduler_ = std::make_shared<types::ThreadScheduler>();
  std::mutex mu_;
  std::condition_variable cv_;
  Behaviour behaviour_;
  std::vector<Ping> pings_;
  std::vector<protocol::SnCalledResp> called_resps_;
  std::vector<Call> calls_;
  std::vector<protocol::SnCalled> forwarded_;
  std::map<DeviceId, Peer> peers_;
  std::vector<interface::AcceptInterface> held_;
  std::atomic<uint32_t> called_seq_{1000};
};

}  // namespace tolm_yro::testing_sn
