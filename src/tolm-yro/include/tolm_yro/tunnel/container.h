#pragma once
// TunnelContainer: everything the stack knows about the way to one remote
// device: its tunnels keyed by endpoint pair, which of them is the default,
// whether the remote is reachable (Connecting, Active, Dead) and, while
// connecting, the one builder that tries to make it so. The tunnel manager
// makes exactly one per remote. Tunnels report every change of their state
// here; incoming boxes, raw data, accepted TCP connections and super-node
// calls for the remote are routed from here.
//
// Locks: the state (last_update, state, tunnels) is behind one
// reader-writer lock, held only to read or replace it. Under it the
// container calls only the tunnels' read operations and constructors and
// writes its state-change logs; wakes, resets, keeper calls, sends and
// builder starts come after it is released. Tunnel locks come before this
// one; the manager's before it too.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/history/mix_aes_key.h"
#include "tolm_yro/pn/client/ack_proxy_handler.h"
#include "tolm_yro/protocol/package_box.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/stack/yro_stack_config.h"
#include "tolm_yro/tunnel/builder/builder.h"
#include "tolm_yro/tunnel/tunnel.h"
#include "tolm_yro/types/endpoint_pair.h"
#include "tolm_yro/types/state_waiter.h"
#include "tolm_yro/types/temp_seq.h"

namespace tolm_yro::interface {
struct AcceptInterface;
}

namespace tolm_yro::tunnel {

using stack::TunnelConfig;
using stack::WeakYroStack;
using tolm_base::DeviceDesc;
using tolm_base::HalvoResult;
using types::EndpointPair;
using types::TempSeq;

inline constexpr std::string_view kContainerTarget = "tolm_yro::tunnel::container";

// What a connect builder is given to find the remote.
struct BuildTunnelParams {
  // The remote's desc (its id is computed from it).
  DeviceDesc remote_const;
  std::optional<std::vector<DeviceId>> remote_sn;
  std::optional<Device> remote_desc;

  // BuildTunnelParams{remote_sn: <list>, remote_desc:<true|false>}
  std::string to_string() const;
  // The candidate super node nearest (by XOR distance) to the remote.
  std::optional<DeviceId> nearest_sn(const stack::YroStack& stack) const;
  // remote_sn, else the stack's list, without `excluded`.
  std::optional<std::vector<DeviceId>> sn_list(const stack::YroStack& stack, const DeviceId& excluded) const;
};

// Endpoint pairs in map order: the local endpoint, then the remote one.
struct EndpointPairOrder {
  bool operator()(const EndpointPair& a, const EndpointPair& b) const {
    auto c = a.local.cmp(b.local);
    if (c != 0) return c < 0;
    return a.remote.cmp(b.remote) < 0;
  }
};
using TunnelMap = std::map<EndpointPair, DynamicTunnel, EndpointPairOrder>;

// Which tunnel a new stream should take.
struct StreamTunnelChoice {
  enum class Kind : uint8_t { None, Tcp, Package };
  Kind kind = Kind::None;
  DynamicTunnel tcp;  // Tcp only
  uint64_t remote_timestamp = 0;
};

class TunnelContainer final : public TunnelOwner,
                              public pn::client::AckProxyHandler,
                              public std::enable_shared_from_this<TunnelContainer> {
 public:
  struct Connecting {
    types::StateWaiter waiter;
    builder::TunnelBuilderRef builder;  // null: no builder
  };
  struct Active {
    uint64_t remote_timestamp = 0;
    DynamicTunnel default_tunnel;
  };
  struct Dead {
    std::optional<uint64_t> former_timestamp;
    uint64_t since = 0;
  };
  using State = std::variant<Connecting, Active, Dead>;

  // Connecting without builder, no tunnels. Only the tunnel manager makes
  // containers. The stack must be alive.
  static std::shared_ptr<TunnelContainer> create(const WeakYroStack& stack, Device remote_desc,
                                                 TunnelConfig config);

  // ---- TunnelOwner ----
  // TunnelContainer{local:<id>, remote:<id>}
  std::string to_string() const override;
  DeviceId remote() const override { return remote_; }
  const TunnelConfig& config() const override { return config_; }
  std::shared_ptr<types::Scheduler> scheduler() const override;
  Device local_device() const override;
  DeviceId local_device_id() const override;
  HalvoResult<void> verify_body(const Device& device) const override;
  void on_tunnel_state(const DynamicTunnel& tunnel, TunnelState former, TunnelState now) override;
  HalvoResult<void> on_syn_tunnel(const protocol::SynTunnel& syn) override;
  HalvoResult<void> on_ack_tunnel(const protocol::AckTunnel& ack) override;
  HalvoResult<void> on_datagram(protocol::Datagram datagram) override;
  HalvoResult<void> on_session_data(protocol::SessionData data) override;
  HalvoResult<void> on_udp_tcp_syn_connection(protocol::TcpSynConnection syn) override;
  HalvoResult<void> on_raw_data(std::span<const uint8_t> data) override;

  // ---- accessors ----
  const Device& remote_desc() const { return remote_desc_; }
  const WeakYroStack& stack() const { return stack_; }
  // Never 0.
  TempSeq generate_sequence();
  TunnelState state() const;
  uint64_t last_update() const;
  // Dead and held by nobody but the manager's map, for `idle` or longer.
  bool is_unheld_dead_since(uint64_t now, uint64_t idle) const;
  // Whether the container was ever Active.
  bool ever_active() const { return ever_active_.load(std::memory_order_relaxed); }
  // Connecting with no builder, never Active: what a stranger's first box
  // left when it was refused.
  bool is_unbuilt_connecting() const;

  // ---- tunnels ----
  // The tunnel stored under the pair (the pair's protocol fixes its kind).
  DynamicTunnel tunnel_of(const EndpointPair& pair) const;
  // Gets or makes the tunnel of a pair; true when it was made.
  [[nodiscard]] HalvoResult<std::pair<DynamicTunnel, bool>> create_tunnel(const EndpointPair& pair,
                                                                          const ProxyType& proxy);
  [[nodiscard]] HalvoResult<DynamicTunnel> default_tunnel() const;
  // The default when it is UDP; NotMatch "default tunnel not udp" else.
  [[nodiscard]] HalvoResult<DynamicTunnel> default_udp_tunnel() const;
  // For the stream manager's connect on an Active container (under its lock).
  static StreamTunnelChoice select_stream_tunnel(uint64_t remote_timestamp, const TunnelMap& tunnels);
  [[nodiscard]] HalvoResult<void> mark_dead(uint64_t active_timestamp, uint64_t last_update);
  // Dead for good at the stack's end: every tunnel is taken out and reset.
  void close();
  // The tunnels now in the map, in key order.
  std::vector<DynamicTunnel> tunnels() const;

  // ---- sending ----
  [[nodiscard]] HalvoResult<void> send_packages(std::vector<protocol::DynamicPackage> packages);
  [[nodiscard]] HalvoResult<void> send_package(protocol::DynamicPackage package);
  [[nodiscard]] HalvoResult<void> send_plaintext(const protocol::DynamicPackage& package);
  // Sends on the default tunnel, or starts a connect tunnel builder when
  // there is none (the package is then not sent: Pending "pending on
  // building tunnel").
  [[nodiscard]] HalvoResult<void> build_send(protocol::DynamicPackage package, BuildTunnelParams params,
                                             bool plaintext);

  // ---- waiting ----
  // `done` runs once with the state when the container is not Connecting:
  // at once, or after it left Connecting (on the thread that changed it).
  void wait_active(std::function<void(TunnelState)> done);
  // Starts the connect timeout (tunnel.connect_timeout).
  void spawn_task();
  // The connect timeout for a container still Connecting with no builder
  // (one a stranger's first box made), so it turns Dead and is swept.
  void spawn_idle_timeout();

  // ---- incoming traffic ----
  // `local`: the local endpoint of the UDP interface the box came in on.
  [[nodiscard]] HalvoResult<void> on_udp_package_box(const Endpoint& local, protocol::PackageBox&& box,
                                                     const Endpoint& from);
  [[nodiscard]] HalvoResult<void> on_udp_raw_data(const Endpoint& local, const Endpoint& from,
                                                  const history::MixAesKey& key, std::span<const uint8_t> data);
  [[nodiscard]] HalvoResult<void> on_tcp_interface(const interface::AcceptInterface& iface,
                                                   const protocol::PackageBox& box);
  // `relayed_from`: the endpoint of the super node that passed the call on.
  [[nodiscard]] HalvoResult<void> on_called(const protocol::SnCalled& called, const protocol::PackageBox& box,
                                            const Endpoint& relayed_from);
  // ---- pn::client::AckProxyHandler ----
  [[nodiscard]] HalvoResult<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) override;
  // Stream handshakes on an accepted TCP connection (the TCP tunnel hands them).
  [[nodiscard]] HalvoResult<void> on_tcp_syn_connection(const protocol::TcpSynConnection& syn,
                                                        const interface::AcceptInterface& iface);
  [[nodiscard]] HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                        const interface::AcceptInterface& iface);

  // ---- for the stream manager ----
  // Runs `f` with the state and the tunnel map under the write lock (f must
  // not wait, send or call back into the container).
  void with_state_locked(const std::function<void(State&, TunnelMap&, uint64_t& last_update)>& f);

  TunnelContainer(const WeakYroStack& stack, Device remote_desc, DeviceId remote, TunnelConfig config,
                  uint32_t sequence_start, uint64_t now);

 private:
  stack::YroStackRef upgrade() const;
  uint64_t now() const;
  HalvoResult<void> add_device(const DeviceId& id, const Device& device);
  // An accepting builder for an SnCalled (tunnel or stream case).
  HalvoResult<void> install_accept_builder(const builder::TunnelBuilderRef& accept, uint64_t caller_timestamp,
                                           const protocol::SnCalled& called, const protocol::PackageBox& box,
                                           const Endpoint& relayed_from, bool stream_case);

  WeakYroStack stack_;
  TunnelConfig config_;
  Device remote_desc_;
  DeviceId remote_;
  types::TempSeqGenerator sequence_;

  std::atomic<bool> ever_active_{false};
  mutable std::shared_mutex mu_;
  uint64_t last_update_;
  State state_;
  TunnelMap tunnels_;
};

using TunnelContainerRef = std::shared_ptr<TunnelContainer>;

}  // namespace tolm_yro::tunnel
