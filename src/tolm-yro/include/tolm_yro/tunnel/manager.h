#pragma once
// TunnelManager: the stack's registry of tunnel containers, one per remote
// device, and the entry of everything that arrives for the tunnel layer. Its
// own rule is which arrivals may make a container for a remote the stack
// does not know yet: only those that carry the remote's description in a
// SynTunnel (or, on TCP, a TcpSynConnection).
//
// A container stays while anything holds it or it is not Dead; one that has
// been Dead for 10 minutes and that nothing but the map holds is dropped,
// so remotes that came and went do not pile up for the life of the stack.
// What strangers leave is bounded too: a container made for a stranger's
// first box goes again when that box is refused, gets the connect timeout
// when it stays Connecting with no builder, and at most
// kMaxNeverActive containers that never turned Active are held (a stranger's
// box past that is refused once the unheld Dead ones among them are gone).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include "tolm_base/base/result.h"
#include "tolm_yro/history/mix_aes_key.h"
#include "tolm_yro/protocol/package_box.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/tunnel/container.h"

namespace tolm_yro::tunnel {

inline constexpr std::string_view kManagerTarget = "tolm_yro::tunnel::manager";

class TunnelManager {
 public:
  // How long an unheld Dead container stays in the map (transport µs).
  static constexpr uint64_t kDeadContainerIdle = 10ull * 60 * 1000000;
  // Containers that never turned Active, beyond which strangers make none.
  static constexpr size_t kMaxNeverActive = 1024;

  explicit TunnelManager(WeakYroStack stack);
  // The stack is gone: every container lets go of its tunnels, which hold
  // it back while they can report.
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // TunnelManager{local:<id>}
  std::string to_string() const;
  TunnelContainerRef container_of(const DeviceId& remote) const;
  // Gets or makes the container of a device; fails only for a device whose
  // id cannot be computed.
  [[nodiscard]] HalvoResult<TunnelContainerRef> create_container(const Device& remote);
  // TunnelCount: <n>
  std::string statistic() const;
  // Replaces kMaxNeverActive.
  void set_max_never_active_for_test(size_t n) { max_never_active_ = n; }

  [[nodiscard]] HalvoResult<void> on_udp_package_box(const Endpoint& local, protocol::PackageBox&& box,
                                                     const Endpoint& from);
  // Raw data whose digest named `key`, a key shared with `remote`.
  [[nodiscard]] HalvoResult<void> on_udp_raw_data(const Endpoint& local, const Endpoint& from,
                                                  const DeviceId& remote, const history::MixAesKey& key,
                                                  std::span<const uint8_t> data);
  [[nodiscard]] HalvoResult<void> on_tcp_interface(const interface::AcceptInterface& iface,
                                                   const protocol::PackageBox& box);
  // `relayed_from`: the endpoint of the super node that passed the call on.
  [[nodiscard]] HalvoResult<void> on_called(const protocol::SnCalled& called, const protocol::PackageBox& box,
                                            const Endpoint& relayed_from);

 private:
  // Drops the containers that are Dead, idle and unheld (under the lock).
  void sweep_locked(uint64_t now);
  // A stranger's first box with the description it carries: the container
  // is made for it (within the cap of containers never Active) and taken
  // out again when `handle` refuses the box; one that stays Connecting with
  // no builder gets the connect timeout.
  HalvoResult<void> on_first_box(const Device& desc,
                                 const std::function<HalvoResult<void>(const TunnelContainerRef&)>& handle);

  WeakYroStack stack_;
  mutable std::shared_mutex mu_;
  std::map<DeviceId, TunnelContainerRef> containers_;
  uint64_t last_sweep_ = 0;
  size_t max_never_active_ = kMaxNeverActive;
};

}  // namespace tolm_yro::tunnel
