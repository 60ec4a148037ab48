#pragma once
// A tunnel to one remote device over TCP, for one pair of endpoints. It
// carries its traffic over one connection at a time: one this side opened
// (connect, SynTunnel first box answered by an AckTunnel), one the remote
// opened (its SynTunnel answered by this side's AckTunnel), or, when no
// listening port of the remote is known, one the remote is asked to open
// back through a super node. A tunnel may also be PreActive without a
// connection: the remote is known alive, packages queue and a connection is
// started on demand.
//
// Every activation runs a send loop (queued packages and raw data, then the
// raw-data ring whenever the queue is idle) and a receive loop (frames to
// the owner) on its connection; a keeper held by the tunnel's users pings an
// idle tunnel and declares it dead when nothing arrives for too long.
//
// The state sits behind a reentry-checked mutex held only to read or
// replace it; tasks are spawned and the owner told after it is released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_debug/check/reentry_checked_mutex.h"
#include "tolm_yro/history/keystore.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/protocol/packages.h"
#include "tolm_yro/stack/yro_stack_config.h"
#include "tolm_yro/tunnel/tcp_ring.h"
#include "tolm_yro/tunnel/tcp_send_queue.h"
#include "tolm_yro/tunnel/tunnel.h"
#include "tolm_yro/types/endpoint_pair.h"
#include "tolm_yro/types/state_waiter.h"
#include "tolm_yro/types/temp_seq.h"

namespace tolm_yro::tunnel {

using interface::AcceptInterface;
using interface::Executor;
using interface::PackageInterface;
using interface::TcpInterface;
using protocol::DeviceId;
using protocol::DynamicPackage;
using types::Scheduler;
using tolm_base::Device;
using tolm_base::Endpoint;
using tolm_base::HalvoError;
using tolm_base::HalvoResult;
using types::TempSeq;

inline constexpr std::string_view kTcpTunnelTarget = "tolm_yro::tunnel::tcp";
inline constexpr size_t kTcpTunnelMtu = 1460;
inline constexpr size_t kTcpRawDataHeaderLen = 2;

class TcpTunnel;

// Whether (T, S) is a newer activation than (T0, S0): a later remote
// timestamp, or the same one with a sequence after S0 (compared as plain
// numbers when either is 0, else on the 32-bit circle).
bool is_newer_activation(uint64_t t0, TempSeq s0, uint64_t t, TempSeq s);

// What a TCP tunnel needs of its container beyond what every tunnel does:
// the remote's description (its key), the sequence counter and the
// handlings of a stream handshake that opened a connection.
class TcpTunnelOwner : public TunnelOwner {
 public:
  virtual const Device& remote_desc() const = 0;
  // Never 0.
  virtual TempSeq generate_sequence() = 0;
  // A stream's SYN or answer that came as the first box of a connection
  // the remote opened; the tunnel is PreActive by then.
  [[nodiscard]] virtual HalvoResult<void> on_tcp_syn_connection(const protocol::TcpSynConnection& syn,
                                                                const AcceptInterface& interface) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                                const AcceptInterface& interface) = 0;
};

// What the tunnel needs of the stack. Once it is no longer alive (the stack
// is gone) the tunnel's tasks end and nothing new starts.
class TcpTunnelStack {
 public:
  // Fills the payload of a super-node call from its SnCall.
  using PayloadMaker = std::function<HalvoResult<std::vector<uint8_t>>(const protocol::SnCall& call)>;

  virtual ~TcpTunnelStack() = default;
  virtual bool alive() const = 0;
  virtual Executor executor() const = 0;
  virtual DeviceId local_device_id() const = 0;
  virtual history::Keystore keystore() const = 0;

  // For the reverse connect: the cached description of a device.
  virtual std::optional<Device> cached_device(const DeviceId& id) const = 0;
  // The local and, when mapped, outer endpoint of every TCP listener, in
  // order.
  virtual std::vector<std::pair<Endpoint, std::optional<Endpoint>>> tcp_listener_endpoints() const = 0;
  // Asks `remote` through its nearest super node to connect back to one of
  // `endpoints`, the call's payload (a box with a signed Exchange and a
  // SynTunnel) made by `payload`; success once a super node relayed it.
  virtual boost::asio::awaitable<HalvoResult<void>> call_reverse(DeviceId remote, std::vector<Endpoint> endpoints,
                                                                 PayloadMaker payload) = 0;
};

// The states of a TCP tunnel (PreActive reads as Active outside).
struct TcpConnector {
  enum Kind : uint8_t { None, Connect, ReverseConnect };
  Kind kind = None;
  std::shared_ptr<std::atomic<bool>> abort;  // ReverseConnect only
};
struct TcpTunnelConnecting {
  std::shared_ptr<TcpTunnelOwner> owner;
  TcpConnector connector;
};
struct TcpTunnelPreActive {
  std::shared_ptr<TcpTunnelOwner> owner;
  TcpConnector connector;
  uint64_t remote_timestamp = 0;
  std::shared_ptr<TcpSendQueue> queue;
};
struct TcpTunnelActive {
  std::shared_ptr<TcpTunnelOwner> owner;
  PackageInterface interface;
  uint64_t remote_timestamp = 0;
  std::shared_ptr<TcpSendQueue> queue;
  std::shared_ptr<TcpRawDataRing> ring;
  types::StateWaiter waiters;
  TempSeq sequence;
};
struct TcpTunnelDead {};

class TcpTunnel final : public Tunnel, public std::enable_shared_from_this<TcpTunnel> {
 public:
  // Connecting, no connect attempt yet. The remote's id comes from the
  // owner's description; its clock and timers from the owner's scheduler.
  static std::shared_ptr<TcpTunnel> create(std::shared_ptr<TcpTunnelOwner> owner, std::shared_ptr<TcpTunnelStack> stack,
                                           types::EndpointPair pair);
  ~TcpTunnel() override;

  // ---- Tunnel ----
  // "TcpTunnel{remote_device:<id>, local:<ep>, remote:<ep>}"
  std::string to_string() const override;
  Endpoint local() const override { return local_; }
  Endpoint remote() const override { return remote_; }
  // PreActive reads as Active with its remote timestamp.
  TunnelState state() const override;
  ProxyType proxy() const override { return ProxyType::none(); }
  // Queues one package (PreActive or Active; a PreActive tunnel then starts
  // a connect). SessionData is refused; a full queue is Pending.
  [[nodiscard]] HalvoResult<void> send_package(DynamicPackage package) override;
  size_t raw_data_header_len() const override { return kTcpRawDataHeaderLen; }
  // Queues a copy of `frame` (2 reserved bytes, then 1 to 32767 bytes).
  [[nodiscard]] HalvoResult<size_t> send_raw_data(std::span<uint8_t> frame) override;
  bool ptr_eq(const DynamicTunnel& other) const override {
    return other.get() == this && local_.eq(other->local()) && remote_.eq(other->remote());
  }
  void retain_keeper() override;
  // Saturates at 0.
  void release_keeper() override;
  // Forces an Active tunnel Dead without telling the owner; other states
  // are left alone.
  void reset() override;
  size_t mtu() const override { return kTcpTunnelMtu; }

  const DeviceId& remote_device() const { return remote_device_; }

  // ---- connecting ----
  // Connects (a remote port is known) or asks the remote to connect back.
  [[nodiscard]] HalvoResult<void> connect();
  // Activates over a connection the caller opened.
  [[nodiscard]] HalvoResult<void> connect_with_interface(TcpInterface interface);
  // Takes a connection the remote opened, with the packages of its first box.
  [[nodiscard]] HalvoResult<void> accept_interface(AcceptInterface interface, std::vector<DynamicPackage> packages);
  // The remote is known alive with this timestamp; the owner on success.
  [[nodiscard]] HalvoResult<std::shared_ptr<TcpTunnelOwner>> pre_active(uint64_t remote_timestamp);
  // Kills the tunnel if it is still in `former` (Connecting, or Active with
  // that timestamp).
  void mark_dead(TunnelState former);

  // ---- the raw-data ring ----
  // The ring: whole slots only; ErrorState "not active" unless Active.
  [[nodiscard]] HalvoResult<bool> raw_data_full() const;
  [[nodiscard]] HalvoResult<void> write_raw_data(protocol::ConstBytes slots);
  [[nodiscard]] HalvoResult<void> discard_raw_data();
  // Runs on the tunnel's writer each time it has drained the ring to half
  // its slots or fewer, so the ring's producer can top it up as it drains
  // rather than only on its own clock. One at a time: a later one replaces
  // it; an empty one removes it.
  void set_raw_data_room(std::function<void()> room);

  uint32_t keeper_count() const { return keeper_count_.load(); }

  // ---- for the loops (and tests) ----
  void on_state(HalvoResult<std::tuple<PackageInterface, uint64_t, TempSeq>> attempt);
  void on_interface_error(const PackageInterface& interface, const HalvoError& error);
  uint64_t last_active() const { return last_active_.load(); }

  using Connector = TcpConnector;
  using Connecting = TcpTunnelConnecting;
  using PreActive = TcpTunnelPreActive;
  using Active = TcpTunnelActive;
  using Dead = TcpTunnelDead;
  using State = std::variant<Connecting, PreActive, Active, Dead>;

 private:
  TcpTunnel(std::shared_ptr<TcpTunnelOwner> owner, std::shared_ptr<TcpTunnelStack> stack, types::EndpointPair pair);
  // The stack while it is alive, else null.
  std::shared_ptr<TcpTunnelStack> live_stack() const { return stack_->alive() ? stack_ : nullptr; }

  friend struct TcpTunnelTasks;

  uint64_t now() const;
  size_t queue_size() const;
  // The owner's verify_body of a description a first box carries, before
  // it changes the state.
  HalvoResult<void> verify_body(const Device& device) const;
  void notify(const std::shared_ptr<TcpTunnelOwner>& owner, TunnelState former, TunnelState now);
  // The writer: the ring has room for its producer.
  void raw_data_room() const;
  void spawn_connect(std::optional<TcpInterface> interface);
  HalvoResult<void> queue_command(TcpSendCommand cmd);

  std::shared_ptr<TcpTunnelStack> stack_;
  std::shared_ptr<types::Scheduler> scheduler_;
  stack::TunnelConfig config_;
  Endpoint local_;
  Endpoint remote_;
  DeviceId remote_device_;
  std::atomic<uint64_t> last_active_{0};
  std::atomic<uint64_t> retain_time_{0};
  std::atomic<uint32_t> keeper_count_{0};
  // One ping loop at a time.
  std::atomic<bool> ping_running_{false};
  mutable tolm_debug::check::ReentryCheckedMutex<State> state_;
  // Apart from the state: the writer reads it once per batch it sends.
  mutable std::mutex room_mu_;
  std::shared_ptr<const std::function<void()>> room_;
  // The state's guard; a poisoned lock stops the process.
  tolm_debug::check::ReentryCheckedMutex<State>::Guard lock_state() const;
};

}  // namespace tolm_yro::tunnel
