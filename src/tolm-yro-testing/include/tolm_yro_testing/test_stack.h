#pragma once
// Test stacks: a YroStack over a manual scheduler with fake tunnels and
// recording stand-ins of the parts the tunnel container hands packages to,
// so container, manager and dispatch tests drive every path by hand.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolm_yro_testing/test_util.h"
#include "tolm_base/base/time.h"
#include "tolm_yro/tunnel/chunk_raw_data.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/sn/sn_cache.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/builder/builder.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/kinds.h"
#include "tolm_yro/tunnel/manager.h"

namespace tolm_yro::stack::test {

using tolm_base::Endpoint;
using tunnel::DynamicTunnel;
using tunnel::ProxyType;
using tunnel::TunnelState;
using types::EndpointPair;

// An endpoint from its text, "udp 127.0.0.1:8000" / "tcp [::1]:0".
Endpoint ep(const std::string& protocol, const std::string& addr);

// A tunnel whose state the test sets; it reports to its owner only when the
// test says so, as a real tunnel would after changing state.
class FakeTunnel final : public tunnel::Tunnel, public std::enable_shared_from_this<FakeTunnel> {
 public:
  FakeTunnel(EndpointPair pair, ProxyType proxy, std::weak_ptr<tunnel::TunnelOwner> owner)
      : pair_(std::move(pair)), proxy_(std::move(proxy)), owner_(std::move(owner)) {}

  std::string to_string() const override {
    return std::string(pair_.local.is_udp() ? "UdpTunnel" : "TcpTunnel") + "{local:" + pair_.local.to_string() +
           ",remote:" + pair_.remote.to_string() + "}";
  }
  Endpoint local() const override { return pair_.local; }
  Endpoint remote() const override { return pair_.remote; }
  TunnelState state() const override {
    std::lock_guard l(mu_);
    return state_;
  }
  ProxyType proxy() const override { return proxy_; }
  tolm_base::HalvoResult<void> send_package(protocol::DynamicPackage package) override {
    std::lock_guard l(mu_);
    if (!state_.is_active()) return tolm_base::HalvoError(tolm_base::HalvoErrorCode::ErrorState, "tunnel's dead");
    if (sent.size() >= refuse_after) return tolm_base::HalvoError(tolm_base::HalvoErrorCode::IoError, "refused");
    sent.push_back(std::move(package));
    return {};
  }
  // Packages past this many sent are refused with IoError "refused".
  size_t refuse_after = SIZE_MAX;
  size_t raw_data_header_len() const override { return pair_.local.is_udp() ? 8 : 2; }
  tolm_base::HalvoResult<size_t> send_raw_data(std::span<uint8_t> buf) override {
    std::lock_guard l(mu_);
    if (!state_.is_active()) return tolm_base::HalvoError(tolm_base::HalvoErrorCode::ErrorState, "tunnel's dead");
    raw_sent.emplace_back(buf.begin(), buf.end());
    return buf.size();
  }
  bool ptr_eq(const DynamicTunnel& other) const override { return other.get() == this; }
  void retain_keeper() override { ++keepers; }
  void release_keeper() override { --keepers; }
  void reset() override {
    std::lock_guard l(mu_);
    state_ = TunnelState::dead();
    ++resets;
  }
  size_t mtu() const override { return pair_.local.is_udp() ? 1472 : 1460; }

  // Sets the state and reports the change to the owner.
  void become(TunnelState s) {
    TunnelState former = TunnelState::connecting();
    {
      std::lock_guard l(mu_);
      former = state_;
      state_ = s;
    }
    if (auto o = owner_.lock()) o->on_tunnel_state(shared_from_this(), former, s);
  }
  std::shared_ptr<tunnel::TunnelOwner> owner() const { return owner_.lock(); }
  // Sets the state without a report.
  void set_state(TunnelState s) {
    std::lock_guard l(mu_);
    state_ = s;
  }

  std::vector<protocol::DynamicPackage> sent;
  std::vector<std::vector<uint8_t>> raw_sent;
  std::vector<protocol::PackageBox> boxes;  // handed by the container
  int keepers = 0;
  int resets = 0;
  int actives = 0;
  int connects = 0;

 private:
  mutable std::mutex mu_;
  EndpointPair pair_;
  ProxyType proxy_;
  std::weak_ptr<tunnel::TunnelOwner> owner_;
  TunnelState state_ = TunnelState::connecting();
};

// UDP interfaces are a set of local endpoints; tunnels are FakeTunnels. A
// UDP box or raw data makes its tunnel Active with the remote's timestamp
// (from a SynTunnel or AckTunnel in the box, else the current one).
class FakeTunnelKinds final : public tunnel::TunnelKinds {
 public:
  std::vector<Endpoint> udp_locals;
  std::vector<Endpoint> extra_endpoints;  // mapped outer endpoints
  std::vector<std::shared_ptr<FakeTunnel>> made;
  // What tcp_accept_interface answers when set (else success).
  std::optional<tolm_base::HalvoError> refuse_tcp_accept;

  std::vector<Endpoint> local_endpoints() const override;
  std::vector<Endpoint> udp_local_endpoints() const override { return udp_locals; }
  tolm_base::HalvoResult<DynamicTunnel> new_udp_tunnel(const std::shared_ptr<tunnel::TunnelContainer>& container,
                                                       const EndpointPair& pair, const ProxyType& proxy) override;
  tolm_base::HalvoResult<DynamicTunnel> new_tcp_tunnel(const std::shared_ptr<tunnel::TunnelContainer>& container,
                                                       const EndpointPair& pair) override;
  tolm_base::HalvoResult<void> udp_on_package_box(const DynamicTunnel& tunnel, protocol::PackageBox&& box) override;
  tolm_base::HalvoResult<void> udp_active(const DynamicTunnel& tunnel, const history::MixAesKey& key,
                                          size_t received) override;
  tolm_base::HalvoResult<void> tcp_accept_interface(const DynamicTunnel&, const interface::AcceptInterface&,
                                                    const std::vector<protocol::DynamicPackage>&) override;
  tolm_base::HalvoResult<void> tcp_connect(const DynamicTunnel& tunnel) override;

  std::shared_ptr<FakeTunnel> fake(const DynamicTunnel& t) const { return std::dynamic_pointer_cast<FakeTunnel>(t); }
};

// A builder that records what reaches it.
class RecordingBuilder final : public tunnel::builder::TunnelBuilder {
 public:
  explicit RecordingBuilder(tunnel::builder::BuilderKind k) : kind_(k) {}
  tunnel::builder::BuilderKind kind() const override { return kind_; }
  std::string to_string() const override { return "RecordingBuilder"; }
  tolm_base::HalvoResult<void> on_called(const protocol::SnCalled&, const protocol::PackageBox&) override {
    ++calls;
    return {};
  }
  tolm_base::HalvoResult<void> on_ack_proxy(const protocol::AckProxy&, const tolm_base::DeviceId&) override {
    ++ack_proxies;
    return {};
  }
  void spawn_build(const std::optional<tunnel::builder::CallerStart>&) override {
    ++builds;
  }
  int calls = 0;
  int ack_proxies = 0;
  int builds = 0;

 private:
  tunnel::builder::BuilderKind kind_;
};

class RecordingBuilderFactory final : public tunnel::builder::BuilderFactory {
 public:
  tunnel::builder::TunnelBuilderRef connect_tunnel(const std::shared_ptr<tunnel::TunnelContainer>&,
                                                   const tunnel::BuildTunnelParams&) override {
    auto b = std::make_shared<RecordingBuilder>(tunnel::builder::BuilderKind::ConnectTunnel);
    made.push_back(b);
    return b;
  }
  tunnel::builder::TunnelBuilderRef accept_tunnel(const std::shared_ptr<tunnel::TunnelContainer>&,
                                                  protocol::TempSeq) override {
    auto b = std::make_shared<RecordingBuilder>(tunnel::builder::BuilderKind::AcceptTunnel);
    made.push_back(b);
    return b;
  }
  std::vector<std::shared_ptr<RecordingBuilder>> made;
};

class RecordingStream final : public stream::StreamContainer {
 public:
  RecordingStream(tolm_base::DeviceId remote, types::TempSeq seq, tunnel::builder::TunnelBuilderRef accept)
      : remote_(std::move(remote)), seq_(seq), accept_(std::move(accept)) {}
  types::TempSeq sequence() const override { return seq_; }
  tolm_base::DeviceId remote() const override { return remote_; }
  std::string to_string() const override { return "StreamContainer {}"; }
  tunnel::builder::TunnelBuilderRef accept_builder() const override { return accept_; }
  // What only a stream's own builders use: a recording stream has no
  // tunnel, stack or handshake.
  const std::shared_ptr<tunnel::TunnelContainer>& tunnel() const override { return tunnel_; }
  std::shared_ptr<stack::YroStack> stack() const override { return nullptr; }
  bool is_connecting() const override { return false; }
  std::optional<protocol::SessionData> syn_session_data() const override { return std::nullopt; }
  std::optional<protocol::SessionData> syn_ack_session_data(const std::vector<uint8_t>&) const override {
    return std::nullopt;
  }
  std::optional<protocol::TcpSynConnection> syn_tcp_stream() const override { return std::nullopt; }
  std::optional<protocol::TcpAckConnection> ack_tcp_stream(const std::vector<uint8_t>&) const override {
    return std::nullopt;
  }
  std::shared_ptr<stream::tcp::RecordSocket> connection_socket(const interface::TcpConnection&) const override {
    return nullptr;
  }
  void establish_with(tunnel::builder::StreamProviderSelector,
                      std::function<void(tolm_base::HalvoResult<void>)> done) override {
    done(not_connecting());
  }
  tolm_base::HalvoResult<void> cancel_connecting_with(const tolm_base::HalvoError&) override {
    return not_connecting();
  }
  void wait_establish(std::function<void(tolm_base::HalvoResult<void>)> done) override { done(not_connecting()); }
  tolm_base::HalvoResult<void> on_session_data(const protocol::SessionData&) override { return {}; }

 private:
  static tolm_base::HalvoError not_connecting() {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::ErrorState, "a recording stream does not connect");
  }

  std::shared_ptr<tunnel::TunnelContainer> tunnel_;
  tolm_base::DeviceId remote_;
  types::TempSeq seq_;
  tunnel::builder::TunnelBuilderRef accept_;
};

// A stream manager for tests that answer the containers' stream packages
// by hand: it has no listener and connects nothing.
class PackagesOnlyStreamManager : public stream::StreamManager {
 public:
  tolm_base::HalvoResult<stream::StreamListenerGuard> listen(uint16_t) override {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotSupport, "a test stream manager listens on no vport");
  }
  void connect(uint16_t, std::vector<uint8_t>, tunnel::BuildTunnelParams,
               std::function<void(tolm_base::HalvoResult<stream::StreamGuard>)> done) override {
    done(tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotSupport, "a test stream manager connects no stream"));
  }
  std::string stream_count_text() const override { return "StreamCount: 0"; }
};

class RecordingStreamManager final : public PackagesOnlyStreamManager {
 public:
  tolm_base::HalvoResult<void> on_session_data(const Container&, const protocol::SessionData&) override {
    ++session_data;
    return {};
  }
  tolm_base::HalvoResult<void> on_tcp_syn_connection(const Container&, const protocol::TcpSynConnection&,
                                                     const interface::AcceptInterface&) override {
    ++tcp_syn;
    return {};
  }
  tolm_base::HalvoResult<void> on_tcp_ack_connection(const Container&, const protocol::TcpAckConnection&,
                                                     const interface::AcceptInterface&) override {
    ++tcp_ack;
    return {};
  }
  tolm_base::HalvoResult<void> on_udp_tcp_syn_connection(const Container&,
                                                         const protocol::TcpSynConnection&) override {
    ++udp_tcp_syn;
    return {};
  }
  std::shared_ptr<stream::StreamContainer> stream_of(const stream::RemoteSequence& key) const override {
    for (auto& s : streams)
      if (s->remote() == key.remote && s->sequence() == key.sequence) return s;
    return nullptr;
  }
  std::vector<std::shared_ptr<RecordingStream>> streams;
  int session_data = 0;
  int tcp_syn = 0;
  int tcp_ack = 0;
  int udp_tcp_syn = 0;
};

class RecordingChunkHandler final : public tunnel::ChunkRawDataHandler {
 public:
  tolm_base::HalvoResult<void> on_raw_data(std::span<const uint8_t> data,
                                           const std::shared_ptr<tunnel::TunnelContainer>&) override {
    received.emplace_back(data.begin(), data.end());
    return {};
  }
  std::vector<std::vector<uint8_t>> received;
};

// One stack of a test, with the fakes it was built with.
struct TestStack {
  const protocol::test::Identity* identity = nullptr;
  std::shared_ptr<types::ManualScheduler> scheduler;
  std::shared_ptr<FakeTunnelKinds> kinds;
  std::shared_ptr<RecordingBuilderFactory> builders;
  std::shared_ptr<RecordingStreamManager> streams;
  std::shared_ptr<RecordingChunkHandler> chunks;
  YroStackRef stack;

  tunnel::TunnelManager& manager() const { return stack->tunnel_manager(); }
  // The container of a remote, made from its device.
  tunnel::TunnelContainerRef container_for(const protocol::test::Identity& remote) const;
};

// A stack of `identity` whose UDP interfaces sit on `udp_locals`, its clock
// at a fixed transport time.
TestStack make_test_stack(const protocol::test::Identity& identity, std::vector<Endpoint> udp_locals,
                          YroStackConfig config = {});

// The transport time the test stacks start at.
inline constexpr uint64_t kTestStart = tolm_base::base::time::kUnixEpochTime + 1'700'000'000ull * 1000000;

// A device of `identity` whose body has the given update time, signed again
// by the identity's key (what remote descriptions must be).
tolm_base::objects::object_impl::Device device_at(const protocol::test::Identity& identity, uint64_t update_time);

// A box from `from` under a fixed key: [SynTunnel] to `to` with the desc of
// `from` at `update_time`, then the extra packages.
protocol::PackageBox syn_box(const protocol::test::Identity& from, const tolm_base::DeviceId& to,
                             uint64_t update_time, std::vector<protocol::DynamicPackage> more = {});

}  // namespace tolm_yro::stack::test
