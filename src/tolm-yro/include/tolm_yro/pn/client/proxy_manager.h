#pragma once
// The proxies this device knows: active ones, which it may ask to relay its
// UDP traffic to a peer, and passive ones, through which peers may reach it
// (usable as active ones too). Every proxy's device goes into the device
// cache; proxy answers that arrive in UDP boxes go to the container of the
// peer they concern.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/package_box.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::pn::client {

using stack::WeakYroStack;
using tolm_base::DeviceId;
using tolm_base::Endpoint;
using tolm_base::HalvoResult;
using tolm_base::objects::object_impl::Device;

inline constexpr std::string_view kProxyTarget = "tolm_yro::pn::client::manager";

class ProxyManager {
 public:
  explicit ProxyManager(WeakYroStack stack);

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
  mutable std::shared_mutex mu_;
  std::vector<DeviceId> active_;
  std::vector<DeviceId> passive_;
};

}  // namespace tolm_yro::pn::client
