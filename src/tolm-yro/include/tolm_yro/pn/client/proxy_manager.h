#pragma once
// The proxies this device knows: active ones, which it may ask to relay its
// UDP traffic to a peer, and passive ones, through which peers may reach it
// (usable as active ones too). Every proxy's device goes into the device
// cache; proxy answers that arrive in UDP boxes go to the container of the
// peer they concern. The cache and the containers sit above the proxies:
// the stack's making hands the manager its ProxyRoutes to them.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/pn/client/ack_proxy_handler.h"
#include "tolm_yro/protocol/package_box.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::pn::client {

using stack::WeakYroStack;
using tolm_base::DeviceId;
using tolm_base::Endpoint;
using tolm_base::HalvoResult;
using tolm_base::objects::object_impl::Device;

inline constexpr std::string_view kProxyTarget = "tolm_yro::pn::client::manager";

// Where the manager's proxies and the answers it routes go.
struct ProxyRoutes {
  // Stores a proxy's device (the stack's DeviceCache::add).
  std::function<void(const DeviceId& id, const Device& device)> add_device;
  // The tunnel container of `peer` (TunnelManager::container_of); none
  // when the peer has none.
  std::function<std::shared_ptr<AckProxyHandler>(const DeviceId& peer)> container_of;
};

class ProxyManager {
 public:
  ProxyManager(WeakYroStack stack, ProxyRoutes routes);

  std::string to_string() const { return "ProxyManager"; }
  // A device whose id cannot be computed, or a stack that is gone, adds
  // nothing. Lists are not de-duplicated.
  void add_active_proxy(const Device& proxy);
  void add_passive_proxy(const Device& proxy);
  std::vector<DeviceId> active_proxies() const;
  std::vector<DeviceId> passive_proxies() const;

  // A box whose first package (after a leading Exchange) is SynProxy or
  // AckProxy, received on the UDP interface of `local` from `from`.
  [[nodiscard]] HalvoResult<void> on_package(const protocol::PackageBox& box, const Endpoint& local,
                                             const Endpoint& from);

 private:
  void add(const Device& proxy, bool passive);

  WeakYroStack stack_;
  ProxyRoutes routes_;
  mutable std::shared_mutex mu_;
  std::vector<DeviceId> active_;
  std::vector<DeviceId> passive_;
};

}  // namespace tolm_yro::pn::client
