/*
 * Registers proxy devices by their id and passes a proxy's ack on to the tunnel container of the
 * peer that the ack names. Adding a proxy goes to the routes first and then to the id lists, which
 * mu_ guards; incoming boxes leave those lists alone and find their container through the routes.
 * The stack is held weakly, and both paths stop early once it is gone.
 */
#include "tolm_yro/pn/client/proxy_manager.h"

#include <mutex>

#include "tolm_base/log/log.h"
#include "tolm_yro/protocol/text.h"

namespace tolm_yro::pn::client {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

ProxyManager::ProxyManager(WeakYroStack stack, ProxyRoutes routes)
    : stack_(std::move(stack)), routes_(std::move(routes)) {}

void ProxyManager::add(const Device& proxy, bool passive) {
  auto s = stack_.lock();
  if (!s) return;
  auto id = tolm_base::device_id(proxy.desc);
  if (!id.ok()) {
    TOLM_WARN(kProxyTarget, "{} ignore proxy without id: {}", to_string(), id.error().to_string());
    return;
  }
  if (passive) TOLM_INFO(kProxyTarget, "{} add passive proxy {}", to_string(), id->to_string());
  else TOLM_INFO(kProxyTarget, "{} add active proxy {}", to_string(), id->to_string());
  // Runs before mu_ is taken, so the lock is not held across the call and the routes have the
  // device before its id can be read from the lists.
  routes_.add_device(*id, proxy);
  std::unique_lock lock(mu_);
  if (passive) passive_.push_back(*id);
  active_.push_back(*id);
}

void ProxyManager::add_active_proxy(const Device& proxy) { add(proxy, false); }
void ProxyManager::add_passive_proxy(const Device& proxy) { add(proxy, true); }

// Hands out a copy made under the shared lock, so the caller can walk it while proxies are being
// added.
std::vector<DeviceId> ProxyManager::active_proxies() const {
  std::shared_lock lock(mu_);
  return active_;
}

std::vector<DeviceId> ProxyManager::passive_proxies() const {
  std::shared_lock lock(mu_);
  return passive_;
}

HalvoResult<void> ProxyManager::on_package(const protocol::PackageBox& box, const Endpoint&, const Endpoint& from) {
  // Refusals of a box go through here, so each leaves a debug line naming the sender before its
  // error is returned.
  auto fail = [&](HalvoError e) -> HalvoResult<void> {
    TOLM_DEBUG(kProxyTarget, "{} drop box from {}: {}", to_string(), from.to_string(), e.to_string());
    return e;
  };
  const protocol::DynamicPackage* first = box.first_non_exchange();
  if (first == nullptr) return fail(HalvoError(HalvoErrorCode::InvalidInput, "package box without package"));
  const auto* ack = first->get_if<protocol::AckProxy>();
  if (ack == nullptr)
    return fail(HalvoError(HalvoErrorCode::InvalidInput,
                           "package box with first package " + std::string(protocol::to_string(first->cmd_code()))));
  TOLM_TRACE(kProxyTarget, "{} got {} from {}", to_string(), protocol::record_text(*ack), from.to_string());
  auto s = stack_.lock();
  if (!s) return fail(HalvoError(HalvoErrorCode::ErrorState, "stack is gone"));
  auto container = routes_.container_of(ack->to_peer_id);
  if (!container) return fail(HalvoError(HalvoErrorCode::NotFound, "tunnel not exists"));
  // The container is given the box's own remote; the from argument serves only the log lines.
  auto r = container->on_ack_proxy(*ack, box.remote);
  if (!r.ok())
    TOLM_DEBUG(kProxyTarget, "{} {} handle ack proxy error {}", to_string(), container->to_string(),
               r.error().to_string());
  // An ack that the container failed to handle is logged but still counts as a delivered box, so
  // the caller sees success.
  return {};
}

}  // namespace tolm_yro::pn::client
