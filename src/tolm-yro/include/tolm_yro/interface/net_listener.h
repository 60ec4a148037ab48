#pragma once
// The sockets the stack is reachable on: one UDP interface and one TCP
// listener per configured local endpoint, bound at open and started once
// the stack's managers exist. The NetManager holds the current listener;
// containers, builders and the super-node client take a snapshot of it.
//
// The configured list is walked in order. A mapped WAN endpoint (area M) is
// always followed by the local endpoint its outside mapping leads to; the
// pair binds the local one with the WAN endpoint as its outer endpoint. A
// port-mapping entry for an endpoint (the WAN one of a pair) gives its
// interface a mapping port and is used once. A failed entry is logged and
// skipped; an open that binds nothing at all fails.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/interface/udp.h"

namespace tolm_yro::interface {

inline constexpr std::string_view kNetListenerTarget = "tolm_yro::interface::net_listener";

using PortMapping = std::vector<std::pair<Endpoint, uint16_t>>;

class NetListener {
 public:
  // What a failed entry does: skipped (logged), or the open fails with it
  // (a stack opening from its configuration binds every endpoint or none).
  enum class BindFailure { Skip, Fail };
  // InvalidParam "no endpoint" for an empty list; when no entry binds, the
  // last entry's failure.
  [[nodiscard]] static HalvoResult<NetListener> open(const DeviceId& local, const UdpInterfaceConfig& udp_config,
                                                     const std::vector<Endpoint>& endpoints,
                                                     std::optional<PortMapping> port_mapping,
                                                     BindFailure on_failure = BindFailure::Skip);

  // Every UDP receive loop, then every TCP accept loop.
  void start(const std::weak_ptr<UdpStackHooks>& udp_stack, const std::weak_ptr<TcpListenerHost>& tcp_host) const;
  // Stops and joins every loop; the sockets stay bound.
  void stop() const;

  // With a list (every endpoint area D, else logged and this listener
  // returned unchanged): a new listener whose interfaces of the same IP
  // version, protocol and port as an endpoint of the list take it as their
  // local endpoint. The others are carried over as they are.
  NetListener reset(const std::optional<std::vector<Endpoint>>& endpoints) const;
  // Records an outer endpoint learned for the UDP interface at `local` and
  // passes it on to the TCP listeners it holds for (IPv6: every IPv6
  // listener, with its own port; IPv4: the listeners with a mapping port on
  // the same IP, with that port). True when something changed.
  bool update_outer(const Endpoint& local, const Endpoint& outer) const;
  // What the device announces: per UDP interface, then per TCP listener,
  // its local endpoint when IPv4 and its outer endpoint when known.
  std::vector<Endpoint> endpoints() const;

  const std::vector<UdpInterface>& udp() const { return shared_->udp; }
  const std::vector<TcpListener>& tcp() const { return shared_->tcp; }
  const DeviceId& local() const { return shared_->local; }

  // "NetListener{local:<id>}"
  std::string to_string() const;

 private:
  struct Shared {
    DeviceId local;
    std::vector<UdpInterface> udp;
    std::vector<TcpListener> tcp;
  };
  explicit NetListener(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

// The holder of the current listener.
class NetManager {
 public:
  explicit NetManager(NetListener listener) : listener_(std::move(listener)) {}
  NetListener listener() const {
    std::shared_lock lock(mu_);
    return listener_;
  }
  void set_listener(NetListener listener) {
    std::unique_lock lock(mu_);
    listener_ = std::move(listener);
  }

 private:
  mutable std::shared_mutex mu_;
  NetListener listener_;
};

}  // namespace tolm_yro::interface
