#include "tolm_yro/sn/client.h"

namespace tolm_yro::sn {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

PingClient::PingClient(DeviceId sn, Device local_device) : sn_(std::move(sn)), local_device_(std::move(local_device)) {}

Device PingClient::local_device() const {
  std::lock_guard lock(mu_);
  return local_device_;
}

void PingClient::set_local_device(Device device) {
  std::lock_guard lock(mu_);
  local_device_ = std::move(device);
}

PingClients::PingClients(Device local_device) : local_device_(std::move(local_device)) {}

std::shared_ptr<PingClient> PingClients::default_client() const {
  std::lock_guard lock(mu_);
  return default_;
}

void PingClients::set_default_client(std::shared_ptr<PingClient> client) {
  std::lock_guard lock(mu_);
  default_ = std::move(client);
}

Device PingClients::local_device() const {
  std::lock_guard lock(mu_);
  return local_device_;
}

Device PingClients::current_local_device() const {
  auto online = default_client();
  if (online) return online->local_device();
  return local_device();
}

HalvoResult<std::shared_ptr<CallSessions>> UnbuiltCallManager::call(const DeviceId&, const std::vector<DeviceId>&,
                                                                     const std::optional<std::vector<Endpoint>>&,
                                                                     PayloadMaker) {
  return HalvoError(HalvoErrorCode::NotSupport, "sn call not built");
}

SnClientManager::SnClientManager(std::shared_ptr<PingClients> ping, std::shared_ptr<CallManager> calls)
    : ping_(std::move(ping)), calls_(calls ? std::move(calls) : std::make_shared<UnbuiltCallManager>()) {}

std::shared_ptr<PingClients> SnClientManager::ping() const {
  std::lock_guard lock(mu_);
  return ping_;
}

void SnClientManager::set_ping(std::shared_ptr<PingClients> ping) {
  std::lock_guard lock(mu_);
  ping_ = std::move(ping);
}

HalvoResult<void> SnClientManager::on_package(const protocol::PackageBox& box, const interface::UdpInterface& iface,
                                              const Endpoint& from) const {
  PackageHook hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (!hook) return HalvoError(HalvoErrorCode::NotSupport, "sn client not built");
  return hook(box, iface, from);
}

void SnClientManager::set_package_hook(PackageHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace tolm_yro::sn
