#pragma once
// What the tunnels and builders use of the super-node client: the ping
// clients (with the local device as announced to the super nodes), calls of
// a remote through its super nodes, and the client's own package handling.
//
// The pings and calls themselves are not built yet: PingClients holds what a
// ping client would report, set by whoever builds the stack (tests set an
// online client), CallManager is an interface whose stand-in refuses every
// call, and the package hook of SnClientManager refuses every box until the
// client exists.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/package_box.h"

namespace tolm_yro::interface {
class UdpInterface;
}

namespace tolm_yro::sn {

using tolm_base::DeviceId;
using tolm_base::Endpoint;
using tolm_base::HalvoResult;
using tolm_base::objects::object_impl::Device;

// The client of one super node.
class PingClient {
 public:
  PingClient(DeviceId sn, Device local_device);
  const DeviceId& sn() const { return sn_; }
  // A copy of the local device as announced to this super node.
  Device local_device() const;
  void set_local_device(Device device);

 private:
  DeviceId sn_;
  mutable std::mutex mu_;
  Device local_device_;
};

class PingClients {
 public:
  explicit PingClients(Device local_device);
  // The client whose super node is online, or none.
  std::shared_ptr<PingClient> default_client() const;
  void set_default_client(std::shared_ptr<PingClient> client);
  // The clients' own copy of the local device.
  Device local_device() const;
  // The online client's copy, else the clients' own: what a SynTunnel or
  // AckTunnel carries as this device.
  Device current_local_device() const;

 private:
  mutable std::mutex mu_;
  Device local_device_;
  std::shared_ptr<PingClient> default_;
};

// One finished call session: the super node it went through and either the
// callee's device (from the super node's answer) or why it failed.
struct CallSessionResult {
  DeviceId sn;
  HalvoResult<Device> callee;
};

// The sessions of one call, taken one at a time as they finish.
class CallSessions {
 public:
  virtual ~CallSessions() = default;
  // `done` runs once, on any thread, with the next finished session, or
  // with none after the last one.
  virtual void next(std::function<void(std::optional<CallSessionResult>)> done) = 0;
};

class CallManager {
 public:
  // Fills the payload of a call from its SnCall (the box the callee gets).
  using PayloadMaker = std::function<HalvoResult<std::vector<uint8_t>>(const protocol::SnCall& call)>;
  virtual ~CallManager() = default;
  // Calls `remote` through each super node of `sn_list`, in order; fails at
  // once (NotFound "sn device not cached") when a super node's device is
  // not in the device cache.
  [[nodiscard]] virtual HalvoResult<std::shared_ptr<CallSessions>> call(
      const DeviceId& remote, const std::vector<DeviceId>& sn_list,
      const std::optional<std::vector<Endpoint>>& reverse_endpoints, PayloadMaker payload) = 0;
};

// The stand-in until calls exist: every call fails with NotSupport.
class UnbuiltCallManager final : public CallManager {
 public:
  HalvoResult<std::shared_ptr<CallSessions>> call(const DeviceId& remote, const std::vector<DeviceId>& sn_list,
                                                   const std::optional<std::vector<Endpoint>>& reverse_endpoints,
                                                   PayloadMaker payload) override;
};

class SnClientManager {
 public:
  using PackageHook = std::function<HalvoResult<void>(const protocol::PackageBox& box,
                                                      const interface::UdpInterface& iface, const Endpoint& from)>;

  SnClientManager(std::shared_ptr<PingClients> ping, std::shared_ptr<CallManager> calls);

  // The current ping clients.
  std::shared_ptr<PingClients> ping() const;
  void set_ping(std::shared_ptr<PingClients> ping);
  CallManager& call_manager() const { return *calls_; }

  // A box whose first package (after a leading Exchange) is a super-node
  // package; without a hook: NotSupport "sn client not built".
  [[nodiscard]] HalvoResult<void> on_package(const protocol::PackageBox& box, const interface::UdpInterface& iface,
                                             const Endpoint& from) const;
  void set_package_hook(PackageHook hook);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<PingClients> ping_;
  std::shared_ptr<CallManager> calls_;
  PackageHook hook_;
};

}  // namespace tolm_yro::sn
