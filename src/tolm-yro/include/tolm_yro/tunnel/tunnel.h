#pragma once
// A tunnel: one way to a remote device over one pair of endpoints, UDP or
// TCP. The tunnel container, the builders and everything above them see
// either kind only through `Tunnel` and hold it as a `DynamicTunnel`; the
// concrete tunnel is reached with `tunnel_as<UdpTunnel>` / `tunnel_as<
// TcpTunnel>`, chosen by the protocol of `local()`.
//
// What every implementation promises its container:
// - each change of its reported state (Connecting -> Active, Active(t0) ->
//   Active(t1) with t1 > t0, Connecting or Active -> Dead) is reported once
//   through `TunnelOwner::on_tunnel_state`, after the tunnel's own lock is
//   released; a change to Connecting, and a change made by `reset`, is never
//   reported;
// - it holds its container only while it can still report, and lets go of
//   it once Dead;
// - `local`, `remote` and `proxy` never change, so the container keys the
//   tunnel by its endpoint pair;
// - the read operations (`state`, `local`, `remote`, `proxy`, `ptr_eq`,
//   `mtu`, `raw_data_header_len`, `to_string`) never wait and never call
//   into the container, so the container may call them under its own lock.
// Lock order is therefore always tunnel, then container.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/dynamic_package.h"
#include "tolm_yro/stack/yro_stack_config.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::tunnel {

using tolm_base::Endpoint;
using tolm_base::HalvoResult;
using tolm_base::Device;
using tolm_base::DeviceId;

// The state of a tunnel as everyone outside it sees it. An implementation
// may have more states inside; it reports each as one of these three.
class TunnelState {
 public:
  enum class Kind : uint8_t { Connecting, Active, Dead };

  static constexpr TunnelState connecting() { return TunnelState(Kind::Connecting, 0); }
  // `remote_timestamp`: the update time of the body of the remote's device
  // description, as the remote last presented it on this tunnel.
  static constexpr TunnelState active(uint64_t remote_timestamp) { return TunnelState(Kind::Active, remote_timestamp); }
  static constexpr TunnelState dead() { return TunnelState(Kind::Dead, 0); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_connecting() const { return kind_ == Kind::Connecting; }
  constexpr bool is_active() const { return kind_ == Kind::Active; }
  constexpr bool is_dead() const { return kind_ == Kind::Dead; }
  // 0 unless Active.
  constexpr uint64_t remote_timestamp() const { return remote_timestamp_; }

  friend constexpr bool operator==(TunnelState, TunnelState) = default;

  // Connecting, Active(<timestamp>), Dead
  std::string to_string() const;

 private:
  constexpr TunnelState(Kind kind, uint64_t ts) : kind_(kind), remote_timestamp_(ts) {}
  Kind kind_;
  uint64_t remote_timestamp_;
};

// How a tunnel reaches its remote: directly, through a proxy this stack
// asked to relay (Active), or through a proxy by which the remote reached
// this stack (Passive). TCP tunnels are always direct.
class ProxyType {
 public:
  enum class Kind : uint8_t { None, Active, Passive };

  static ProxyType none() { return ProxyType(Kind::None, DeviceId()); }
  static ProxyType active(DeviceId proxy) { return ProxyType(Kind::Active, std::move(proxy)); }
  static ProxyType passive(DeviceId proxy) { return ProxyType(Kind::Passive, std::move(proxy)); }

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  // The proxy's id; meaningless for None.
  const DeviceId& proxy() const { return proxy_; }

  friend bool operator==(const ProxyType&, const ProxyType&) = default;

  // None, Active(<id>), Passive(<id>)
  std::string to_string() const;

 private:
  ProxyType(Kind kind, DeviceId proxy) : kind_(kind), proxy_(std::move(proxy)) {}
  Kind kind_;
  DeviceId proxy_;
};

class Tunnel;
// A shared handle to a tunnel of either kind; copies share the tunnel.
using DynamicTunnel = std::shared_ptr<Tunnel>;

class Tunnel {
 public:
  virtual ~Tunnel() = default;

  // "UdpTunnel{local:<ep>,remote:<ep>}" or
  // "TcpTunnel{remote_device:<id>, local:<ep>, remote:<ep>}".
  virtual std::string to_string() const = 0;
  virtual Endpoint local() const = 0;
  virtual Endpoint remote() const = 0;
  // Read under the tunnel's own lock; never waits.
  virtual TunnelState state() const = 0;
  virtual ProxyType proxy() const = 0;
  // Sends (or queues) one package toward the remote; fails when the tunnel
  // cannot carry it now.
  [[nodiscard]] virtual HalvoResult<void> send_package(protocol::DynamicPackage package) = 0;
  // Sends packages in order, each as send_package would (they may be moved
  // from); a tunnel that hands several datagrams to the kernel at once takes
  // them together. How many were sent; none sent of a non-empty list is the
  // first failure.
  [[nodiscard]] virtual HalvoResult<size_t> send_packages(std::span<protocol::DynamicPackage> packages);
  // Bytes at the start of a raw-data buffer the tunnel fills itself: 8 for
  // UDP (the digest), 2 for TCP (the frame length).
  virtual size_t raw_data_header_len() const = 0;
  // Sends raw (non-box) data; `buf` starts with raw_data_header_len()
  // reserved bytes. Only an Active tunnel accepts it. The number of bytes
  // given on success.
  [[nodiscard]] virtual HalvoResult<size_t> send_raw_data(std::span<uint8_t> buf) = 0;
  // send_raw_data of each buffer in order; a tunnel that hands several
  // datagrams to the kernel at once takes them together. How many were
  // sent; none sent of a non-empty list is the first failure.
  [[nodiscard]] virtual HalvoResult<size_t> send_raw_data_list(std::span<const std::span<uint8_t>> bufs);
  // True exactly when `other` is this very tunnel (with equal endpoints).
  virtual bool ptr_eq(const DynamicTunnel& other) const = 0;
  // One more holder wants the tunnel kept alive: it is pinged and marked
  // Dead when the remote stops answering.
  virtual void retain_keeper() = 0;
  // Undoes one retain_keeper; never below zero.
  virtual void release_keeper() = 0;
  // Forces the tunnel Dead; the container is not told.
  virtual void reset() = 0;
  // 1472 for UDP, 1460 for TCP.
  virtual size_t mtu() const = 0;
};

// The concrete tunnel behind a handle, or null when it is another kind.
// (The kind follows from local().protocol(): UDP or TCP.)
template <class T>
std::shared_ptr<T> tunnel_as(const DynamicTunnel& tunnel) {
  return std::dynamic_pointer_cast<T>(tunnel);
}

// The tunnel container as its tunnels see it. A tunnel holds its owner only
// while it can still report a state change.
class TunnelOwner {
 public:
  virtual ~TunnelOwner() = default;

  // The container's text, "TunnelContainer{local:<id>, remote:<id>}".
  virtual std::string to_string() const = 0;
  // The remote device every tunnel of the container leads to.
  virtual DeviceId remote() const = 0;
  // The container's copy of the tunnel configuration.
  virtual const stack::TunnelConfig& config() const = 0;
  // The stack's clock, timers and detached work.
  virtual std::shared_ptr<types::Scheduler> scheduler() const = 0;
  // The local device as the super-node client announces it (that of the
  // ping client online, else the one the ping clients were built with):
  // answers such as an AckTunnel carry it.
  virtual Device local_device() const = 0;
  // That device's id. By default worked out from local_device(), which
  // copies the description and hashes it; an owner that knows the id says
  // so, as every tunnel it makes asks for it.
  virtual DeviceId local_device_id() const;

  // Whether a device description a remote presents carries a body signed
  // by its desc's key, as the device cache will check it: a tunnel asks
  // before the description changes its state or has anything sent, so a
  // first box refused here leaves nothing behind. Never waits.
  [[nodiscard]] virtual HalvoResult<void> verify_body(const Device& device) const = 0;

  // A tunnel's state changed from `former` to `now` (Active or Dead; see
  // above). Called without the tunnel's lock held.
  virtual void on_tunnel_state(const DynamicTunnel& tunnel, TunnelState former, TunnelState now) = 0;

  // What the tunnels hand on of the packages they receive; success means
  // handled.
  [[nodiscard]] virtual HalvoResult<void> on_syn_tunnel(const protocol::SynTunnel& syn) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_ack_tunnel(const protocol::AckTunnel& ack) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_datagram(protocol::Datagram datagram) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_session_data(protocol::SessionData data) = 0;
  // A TcpSynConnection that came in a UDP box.
  [[nodiscard]] virtual HalvoResult<void> on_udp_tcp_syn_connection(protocol::TcpSynConnection syn) = 0;
  // Raw data (not a box) received on one of the container's tunnels.
  [[nodiscard]] virtual HalvoResult<void> on_raw_data(std::span<const uint8_t> data) = 0;
};
using TunnelOwnerRef = std::shared_ptr<TunnelOwner>;

// An Active tunnel with the remote timestamp it was Active with, as the
// chunk channels wrap it.
struct ActiveTunnel {
  DynamicTunnel tunnel;
  uint64_t remote_timestamp = 0;
};
// The tunnel when it is Active now; ErrorState "tunnel's dead" otherwise.
[[nodiscard]] HalvoResult<ActiveTunnel> wrap_active(const DynamicTunnel& tunnel);

}  // namespace tolm_yro::tunnel
