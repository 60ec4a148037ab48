#pragma once
// UdpTunnel: the tunnel over one local UDP interface and one remote UDP
// endpoint. It has no handshake of its own: it turns Active on the first
// valid box that carries the remote's device description (a SynTunnel or an
// AckTunnel), stays Active while boxes or raw data keep arriving, and dies
// when it never got there in time (the connecting timeout) or when nothing
// arrives for too long while somebody holds its keeper. Once Active it
// carries packages in boxes under the tunnel key, and raw data behind the
// key's 8-byte digest.
//
// The remote endpoint is only the source address of what arrived, which
// anyone can write. Until a round trip proves it (a PingTunnelResp naming
// the random id of a PingTunnel sent there, asked for once the remote's
// description arrived), everything the tunnel sends there, answers and
// keeper pings included, draws on an AddressBudget of three times what came
// from it; a send past it is refused (AddressBudget::spent()). First boxes
// of our own builds, sent while Connecting, are the builders' to bound.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "tolm_yro/interface/address_budget.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/tunnel/tunnel.h"
#include "tolm_yro/types/state_waiter.h"

namespace tolm_yro::tunnel {

using history::MixAesKey;
using protocol::PackageBox;

inline constexpr std::string_view kUdpTunnelTarget = "tolm_yro::tunnel::udp";
inline constexpr size_t kUdpTunnelMtu = 1472;
// Packages a received box may hold; a larger one is refused whole.
inline constexpr size_t kMaxBoxPackages = 64;
// The least time between two pings that ask an unproven remote endpoint
// for its proof.
inline constexpr std::chrono::milliseconds kProofPingInterval{200};

class UdpTunnel final : public Tunnel, public std::enable_shared_from_this<UdpTunnel> {
 public:
  // Connecting, with the connecting timeout started (the owner's
  // `udp_connect_timeout`).
  static std::shared_ptr<UdpTunnel> create(TunnelOwnerRef owner, interface::UdpInterface iface, Endpoint remote,
                                           ProxyType proxy);
  ~UdpTunnel() override;

  // ---- Tunnel ----
  std::string to_string() const override;
  Endpoint local() const override { return local_; }
  Endpoint remote() const override { return remote_; }
  TunnelState state() const override;
  ProxyType proxy() const override { return proxy_; }
  HalvoResult<void> send_package(protocol::DynamicPackage package) override;
  // One box a package, all handed to the interface as one list.
  HalvoResult<size_t> send_packages(std::span<protocol::DynamicPackage> packages) override;
  size_t raw_data_header_len() const override { return interface::kRawDataHeaderLen; }
  HalvoResult<size_t> send_raw_data(std::span<uint8_t> buf) override;
  // All handed to the interface as one list.
  HalvoResult<size_t> send_raw_data_list(std::span<const std::span<uint8_t>> bufs) override;
  bool ptr_eq(const DynamicTunnel& other) const override;
  void retain_keeper() override;
  void release_keeper() override;
  void reset() override;
  size_t mtu() const override { return kUdpTunnelMtu; }

  // ---- own ----
  // A valid receipt under `key` (`exchange`: its box began with an
  // Exchange). With a remote timestamp a Connecting tunnel turns Active and
  // an Active one takes a newer timestamp; an Exchange's new key replaces
  // the tunnel key. The owner, or ErrorState "tunnel's dead".
  [[nodiscard]] HalvoResult<TunnelOwnerRef> active(const MixAesKey& key, bool exchange,
                                                   std::optional<uint64_t> remote_timestamp);
  // Replaces the key of an Active tunnel: ErrorState "not active" /
  // "same key" otherwise.
  [[nodiscard]] HalvoResult<void> update_key(const MixAesKey& key);
  // Raw data of `bytes` (its digest included) came from the remote endpoint.
  void on_raw_data_received(size_t bytes) { budget_.on_received(bytes); }
  // A box that arrived on this endpoint pair, decoded under `box.key`. The
  // packages handed to the owner by value (datagrams, session data, TCP
  // connection requests) are moved out of it.
  [[nodiscard]] HalvoResult<void> on_package_box(PackageBox&& box);
  // Sends a ready box in Connecting or Active; ErrorState "tunnel dead".
  [[nodiscard]] HalvoResult<size_t> send_box(const PackageBox& box);
  // Behind a build's first box, while Connecting: a ping under the box's
  // key that asks for the proof. The remote answers it once the box made
  // its tunnel Active, so the proof comes right behind its AckTunnel and
  // what the build was for finds the endpoint proven. A build's send,
  // bounded with its first boxes; nothing once proven (0 bytes).
  [[nodiscard]] HalvoResult<size_t> send_proof_ping(const MixAesKey& key);
  // None unless Connecting; else a receiver that becomes ready once the
  // tunnel left Connecting (read state() then).
  std::optional<types::StateWaiterReceiver> wait_active();

  // Transport time of the last valid receipt (0: none yet).
  uint64_t last_active() const { return last_active_.load(std::memory_order_acquire); }
  uint32_t keeper_count() const { return keeper_count_.load(std::memory_order_acquire); }
  // The tunnel key while Active.
  std::optional<MixAesKey> key() const;
  // Whether a round trip proved the remote endpoint; what the budget took
  // and was given until then.
  bool remote_proven() const { return budget_.proven(); }
  const interface::AddressBudget& budget() const { return budget_; }
  // For a tunnel a test or bench made Active by hand, without the round
  // trip: its sends as a proven one's.
  void prove_remote_for_test() { budget_.prove(); }
  const interface::UdpInterface& interface() const { return iface_; }

 private:
  struct Connecting {
    TunnelOwnerRef owner;
    types::StateWaiter waiters;
  };
  struct Active {
    uint64_t remote_timestamp;
    TunnelOwnerRef owner;
    MixAesKey key;
  };
  struct Dead {};
  using State = std::variant<Connecting, Active, Dead>;

  // What a receipt changed: its owner, and, when the state moved, whom to
  // tell. announce() tells them; until then the change is made but not
  // reported.
  struct Activation {
    TunnelOwnerRef owner;
    types::StateWaiter to_wake;
    std::optional<std::pair<TunnelState, TunnelState>> moved;
  };

  UdpTunnel(TunnelOwnerRef owner, interface::UdpInterface iface, Endpoint remote, ProxyType proxy);
  static TunnelState report(const State& s);
  HalvoResult<Activation> activate(const MixAesKey& key, bool exchange, std::optional<uint64_t> remote_timestamp);
  // The owner's verify_body; ErrorState "tunnel's dead" once Dead.
  HalvoResult<void> verify_body(const Device& device) const;
  // One package in a box, drawn on the budget; no proof asked on refusal.
  HalvoResult<void> send_one(protocol::DynamicPackage package);
  // A send's result; one refused before the proof asks for it again.
  template <class R>
  R after_send(R result);
  // Pings the remote endpoint for its proof, unless proven or asked within
  // kProofPingInterval.
  void ask_for_proof();
  void announce(Activation& a);
  void on_connect_timeout();
  // One keeper check; schedules the next while the keeper runs.
  void keeper_step(TunnelOwnerRef owner, stack::Duration interval, stack::Duration timeout);
  bool try_start_keeper();
  std::shared_ptr<types::Scheduler> scheduler() const { return scheduler_; }
  static protocol::PackageBoxEncodeContext encode_context_of(const ProxyType& proxy);

  const interface::UdpInterface iface_;
  const Endpoint local_;
  const Endpoint remote_;
  const ProxyType proxy_;
  // How every box of this tunnel is encoded; made once, as the proxy that
  // decides it never changes.
  const protocol::PackageBoxEncodeContext encode_ctx_;
  const DeviceId remote_device_;
  const DeviceId local_device_id_;
  const stack::TunnelConfig config_;
  const std::shared_ptr<types::Scheduler> scheduler_;
  const std::string text_;
  const uint32_t proof_id_;
  interface::AddressBudget budget_;
  // Transport time of the last ping that asked for the proof (0: none).
  std::atomic<uint64_t> last_proof_ping_{0};

  mutable std::shared_mutex mu_;
  State state_;
  // Written at every package received, on the receive thread, so kept off
  // the line that holds the end of the Active key, which every send reads.
  alignas(64) std::atomic<uint64_t> last_active_{0};
  std::atomic<uint32_t> keeper_count_{0};
  std::atomic<bool> keeper_running_{false};
};

}  // namespace tolm_yro::tunnel
