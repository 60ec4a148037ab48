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
#include <memory>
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
using tolm_base::Device;
using tolm_base::Endpoint;
using tolm_base::HalvoError;
using tolm_base::HalvoResult;
using types::TempSeq;

inline constexpr std::string_view kTcpTunnelTarget = "tolm_yro::tunnel::tcp";
inline constexpr size_t kTcpTunnelMtu = 1460;
inline constexpr size_t kTcpRawDataHeaderLen = 2;

class TcpTunnel;

// The state as the tunnel's container sees it: PreActive reads as Active.
struct TcpTunnelReport {
  enum Kind : uint8_t { Connecting, Active, Dead };
  Kind kind = Connecting;
  uint64_t remote_timestamp = 0;  // Active only
  friend bool operator==(const TcpTunnelReport&, const TcpTunnelReport&) = default;
  std::string to_string() const;
};

// Whether (T, S) is a newer activation than (T0, S0): a later remote
// timestamp, or the same one with a sequence after S0 (compared as plain
// numbers when either is 0, else on the 32-bit circle).
bool is_newer_activation(uint64_t t0, TempSeq s0, uint64_t t, TempSeq s);

// What the tunnel needs of its container: the settings, the sequence
// counter, the state reports and the handlings of what arrives.
class TcpTunnelOwner {
 public:
  virtual ~TcpTunnelOwner() = default;
  // The container's text, for log lines.
  virtual std::string to_string() const = 0;
  virtual const Device& remote_desc() const = 0;
  virtual const stack::TunnelConfig& config() const = 0;
  virtual TempSeq generate_sequence() = 0;
  // Told after the tunnel released its lock, once per change.
  virtual void on_tunnel_state(const std::shared_ptr<TcpTunnel>& tunnel, TcpTunnelReport former,
                               TcpTunnelReport now) = 0;

  [[nodiscard]] virtual HalvoResult<void> on_syn_tunnel(const protocol::SynTunnel& syn) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_ack_tunnel(const protocol::AckTunnel& ack) = 0;
  // With the accepted connection it arrived on, or none when it came inside
  // a box on an active tunnel.
  [[nodiscard]] virtual HalvoResult<void> on_tcp_syn_connection(const protocol::TcpSynConnection& syn,
                                                                const AcceptInterface* interface) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                                const AcceptInterface& interface) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_session_data(const protocol::SessionData& data) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_datagram(const protocol::Datagram& datagram) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_raw_data(protocol::ConstBytes data) = 0;
};

// What the tunnel needs of the stack, held weakly: the tunnel's tasks end
// once the stack is gone.
class TcpTunnelStack {
 public:
  virtual ~TcpTunnelStack() = default;
  virtual Executor executor() const = 0;
  virtual DeviceId local_device_id() const = 0;
  virtual history::Keystore keystore() const = 0;
  // The local device as the online super-node ping client holds it, else
  // the ping clients' own copy.
  virtual Device local_device() const = 0;
  // Transport time now (microseconds since 1601).
  virtual uint64_t now() const = 0;

  // For the reverse connect: the cached description of a device.
  virtual std::optional<Device> cached_device(const DeviceId& id) const = 0;
  // The local and, when mapped, outer endpoint of every TCP listener, in
  // order.
  virtual std::vector<std::pair<Endpoint, std::optional<Endpoint>>> tcp_listener_endpoints() const = 0;
  // Asks `remote` through its nearest super node to connect back to one of
  // `endpoints`, handing it `box` (a signed Exchange and a SynTunnel) and
  // the stack's active proxies; success once a super node relayed the call.
  virtual boost::asio::awaitable<HalvoResult<void>> call_reverse(DeviceId remote, std::vector<Endpoint> endpoints,
                                                                 protocol::PackageBox box) = 0;
};

class TcpTunnel : public std::enable_shared_from_this<TcpTunnel> {
 public:
  // Connecting, no connect attempt yet. The remote's id comes from the
  // owner's description.
  static std::shared_ptr<TcpTunnel> create(std::shared_ptr<TcpTunnelOwner> owner, std::weak_ptr<TcpTunnelStack> stack,
                                           types::EndpointPair pair);
  ~TcpTunnel();

  // "TcpTunnel{remote_device:<id>, local:<ep>, remote:<ep>}"
  std::string to_string() const;
  const Endpoint& local() const { return local_; }
  const Endpoint& remote() const { return remote_; }
  const DeviceId& remote_device() const { return remote_device_; }
  TcpTunnelReport state() const;
  size_t mtu() const { return kTcpTunnelMtu; }
  size_t raw_data_header_len() const { return kTcpRawDataHeaderLen; }
  bool ptr_eq(const TcpTunnel& other) const {
    return this == &other && local_.eq(other.local_) && remote_.eq(other.remote_);
  }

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
  void mark_dead(TcpTunnelReport former);
  // Forces an Active tunnel Dead without telling the owner.
  void reset();

  // ---- sending ----
  // Queues one package (PreActive or Active; a full queue drops it and the
  // call still succeeds). SessionData is refused.
  [[nodiscard]] HalvoResult<void> send_package(DynamicPackage package);
  // Queues a copy of `frame` (2 reserved bytes, then the data) as raw data;
  // the byte count given.
  [[nodiscard]] HalvoResult<size_t> send_raw_data(protocol::ConstBytes frame);
  // The ring: whole slots only; ErrorState "not active" unless Active.
  [[nodiscard]] HalvoResult<bool> raw_data_full() const;
  [[nodiscard]] HalvoResult<void> write_raw_data(protocol::ConstBytes slots);
  [[nodiscard]] HalvoResult<void> discard_raw_data();

  // ---- keeper ----
  void retain_keeper();
  void release_keeper();
  uint32_t keeper_count() const { return keeper_count_.load(); }

  // ---- for the loops (and tests) ----
  void on_state(HalvoResult<std::tuple<PackageInterface, uint64_t, TempSeq>> attempt);
  void on_interface_error(const PackageInterface& interface, const HalvoError& error);
  uint64_t last_active() const { return last_active_.load(); }

  struct Connector {
    enum Kind : uint8_t { None, Connect, ReverseConnect };
    Kind kind = None;
    std::shared_ptr<std::atomic<bool>> abort;  // ReverseConnect only
  };
  struct Connecting {
    std::shared_ptr<TcpTunnelOwner> owner;
    Connector connector;
  };
  struct PreActive {
    std::shared_ptr<TcpTunnelOwner> owner;
    Connector connector;
    uint64_t remote_timestamp = 0;
    std::shared_ptr<TcpSendQueue> queue;
  };
  struct Active {
    std::shared_ptr<TcpTunnelOwner> owner;
    PackageInterface interface;
    uint64_t remote_timestamp = 0;
    std::shared_ptr<TcpSendQueue> queue;
    std::shared_ptr<TcpRawDataRing> ring;
    types::StateWaiter waiters;
    TempSeq sequence;
  };
  struct Dead {};
  using State = std::variant<Connecting, PreActive, Active, Dead>;

 private:
  TcpTunnel(std::shared_ptr<TcpTunnelOwner> owner, std::weak_ptr<TcpTunnelStack> stack, types::EndpointPair pair);

  friend struct TcpTunnelTasks;

  uint64_t now() const;
  size_t queue_size() const;
  void notify(const std::shared_ptr<TcpTunnelOwner>& owner, TcpTunnelReport former, TcpTunnelReport now);
  void spawn_connect(std::optional<TcpInterface> interface);
  HalvoResult<void> queue_command(TcpSendCommand cmd);

  std::weak_ptr<TcpTunnelStack> stack_;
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
};

}  // namespace tolm_yro::tunnel
