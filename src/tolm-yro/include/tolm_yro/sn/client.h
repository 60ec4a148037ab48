#pragma once
// The stack's super-node client: the ping clients that keep the local
// device online at one super node of the stack's list (with the local
// device as announced to it), calls of a remote through its super nodes,
// the super-node cache, and the handling of the super-node packages that
// arrive in UDP boxes. One per stack; its timer ticks the ping clients and
// the calls once the stack has been given an SN list.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/package_box.h"
#include "tolm_yro/sn/ping.h"

namespace tolm_yro::interface {
class UdpInterface;
}

namespace tolm_yro::sn {

class SnCache;

inline constexpr std::string_view kSnClientTarget = "tolm_yro::sn::client::manager";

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
  // An SnCallResp that came over UDP (its box's key is the super node's).
  virtual void on_call_resp(const protocol::SnCallResp&, const interface::UdpInterface&, const Endpoint&) {}
  virtual void on_time_escape(uint64_t) {}
};

class SnClientManager : public std::enable_shared_from_this<SnClientManager> {
 public:
  using PackageHook = std::function<HalvoResult<void>(const protocol::PackageBox& box,
                                                      const interface::UdpInterface& iface, const Endpoint& from)>;

  // `calls` left null: the SnCallManager of the stack the client is opened
  // in (there is no call before that).
  SnClientManager(std::shared_ptr<PingClients> ping, std::shared_ptr<CallManager> calls);

  // Binds the client to its stack (once, while the stack opens): the
  // sequence generator from the stack's clock, the first ping clients over
  // an empty list and the stack's current net listener, and the calls
  // through the stack's super nodes unless the client was given its own.
  void open(WeakStack stack);

  // The current ping clients; a caller keeps the handle it got across a
  // reset.
  std::shared_ptr<PingClients> ping() const;
  void set_ping(std::shared_ptr<PingClients> ping);
  CallManager& call_manager() const { return *calls_; }
  const std::shared_ptr<CallManager>& call_manager_ref() const { return calls_; }
  const SeqGenerator& gen_seq() const { return gen_seq_; }

  // The new SN list: every SN's device goes into the device cache (pinned),
  // its id into the SN cache, and a new set of ping clients replaces the
  // current one, which is stopped. The new set, to wait on.
  std::shared_ptr<PingClients> reset_sn_list(const std::vector<Device>& sn_list);
  // Only the replacement of the ping clients.
  std::shared_ptr<PingClients> reset(std::vector<Device> sn_list);

  // A UDP box whose first package (after one leading Exchange, whose key is
  // recorded by then) is a super-node package. With a hook set, the hook
  // takes it instead.
  [[nodiscard]] HalvoResult<void> on_package(const protocol::PackageBox& box, const interface::UdpInterface& iface,
                                             const Endpoint& from) const;
  void set_package_hook(PackageHook hook);

  // One timer step: the ping clients, then the calls.
  void on_time_escape(uint64_t now);
  // Starts the timer (once): on the first SN list or the first call.
  void ensure_timer() { start_timer(); }

 private:
  void start_timer();
  static void tick(const std::shared_ptr<SnClientManager>& self);

  WeakStack stack_;
  SeqGenerator gen_seq_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<PingClients> ping_;
  std::shared_ptr<CallManager> calls_;
  PackageHook hook_;
  bool timer_started_ = false;
};

}  // namespace tolm_yro::sn
