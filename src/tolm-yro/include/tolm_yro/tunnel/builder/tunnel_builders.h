#pragma once
// The builders that bring a container's tunnels to Active.
//
// ConnectTunnelBuilder: made when the container must send and has no
// tunnel. It tries every endpoint pair of a known remote (static WAN
// endpoints only) and, when that starts nothing, calls the remote through
// its nearest super node within stream.sn_call_timeout, waits what is left
// of that limit since its start, then calls the rest of the SN list. Each
// SN answer brings the remote's current endpoints (tried with no filter)
// and proxies.
//
// AcceptTunnelBuilder: the called side's answer to an SnCalled whose first
// box holds the caller's SynTunnel. It answers at once on every pair it can
// form with the caller's endpoints and through proxies, and waits for
// nothing.
//
// Neither decides success: a watcher follows the container and sets the
// builder's state to Establish when the container is Active and to Closed
// (Dead) when it dies. Everything runs as callbacks on the stack's
// scheduler; no lock is held across a call out.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/tunnel/builder/action.h"
#include "tolm_yro/tunnel/builder/builder.h"
#include "tolm_yro/tunnel/builder/proxy.h"
#include "tolm_yro/tunnel/builder/sn_call.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/types/state_waiter.h"

namespace tolm_yro::tunnel::builder {

inline constexpr std::string_view kConnectTunnelTarget = "tolm_yro::tunnel::builder::connect_tunnel::builder";
inline constexpr std::string_view kAcceptTunnelTarget = "tolm_yro::tunnel::builder::accept_tunnel";

// At most this many endpoints of one remote description are tried.
inline constexpr size_t kMaxTriedEndpoints = 16;

// The first-box sends that the answers to one relayed call make at most,
// over all the caller's endpoints (a caller naming 16 endpoints had 400
// datagrams sent in its 5 s; one endpoint still gets its resends over the
// whole connecting limit).
inline constexpr uint32_t kCalledSendBudget = 64;

// The endpoints of a relayed call's caller that its answers dial, in the
// order they are tried: the usable ones (usable_endpoints) filtered and
// ordered by types::called_endpoints for the relay's endpoint.
std::vector<Endpoint> caller_endpoints(const Device& caller, const sn::DeviceCache* verified,
                                       const Endpoint& relayed_from);

// The endpoints a builder may connect to of a remote's description: none
// unless its body's signature verifies; unspecified, multicast and port-0
// endpoints are skipped, and at most kMaxTriedEndpoints are kept. With the
// stack's cache the signature check goes through its memo of verified
// bodies.
std::vector<Endpoint> usable_endpoints(const Device& device, const sn::DeviceCache* verified = nullptr);

// The endpoints a build tries of a known remote: those the stack was given
// for it as a known peer, then those of `known` (its description in the
// cache, or the build's parameters') that the peer's file does not name,
// each as usable_endpoints keeps them and at most kMaxTriedEndpoints. The
// file's come first: a device's own description names the same address as
// a LAN endpoint, which a build that may call a super node does not dial.
std::vector<Endpoint> known_remote_endpoints(const sn::DeviceCache& cache, const DeviceId& remote,
                                             const std::optional<Device>& known);

// Whether a build could pair a local UDP interface with one of `remotes`
// (an endpoint of an IP version some local UDP interface has; static WAN
// only when only those count): a remote reached over TCP alone gets the
// TCP connect's own first box.
bool may_pair_udp(const stack::YroStack& stack, const std::vector<Endpoint>& remotes, bool static_wan_only);

// The newer of a device's body update time and its latest signature time.
uint64_t remote_timestamp_of(const Device& device);

// The state every tunnel builder keeps: Connecting (with the waiters of
// wait_establish and at most one proxy builder), Establish or Closed.
class BuilderStateCell {
 public:
  TunnelBuilderState state() const;
  // `done` runs once: at once outside Connecting (success for Establish,
  // Failed "builder failed" for Closed), else once the state is left. The
  // caller's closure holds the builder.
  void wait_establish(ResultDone done);
  // Connecting -> `to` (only the watcher does it); false otherwise. The
  // waiters are woken and the proxy builder dropped after the lock.
  bool leave(TunnelBuilderState to);
  // The proxy builder while Connecting, else null (read lock).
  ProxyBuilderRef proxy() const;
  // While Connecting: the proxy builder, made by `make` (under the write
  // lock; it must not call out) when there is none yet. Null outside
  // Connecting. `created` tells whether it was made now.
  ProxyBuilderRef proxy_or_create(const std::function<ProxyBuilderRef()>& make, bool* created);

 private:
  mutable std::shared_mutex mu_;
  TunnelBuilderState state_ = TunnelBuilderState::Connecting;
  types::StateWaiter waiters_;
  ProxyBuilderRef proxy_;
};

// wait_establish for at most `limit`: `done` gets the outcome, or none when
// the limit ran out first. A zero limit still gives the outcome of a builder
// that already left Connecting.
void wait_establish_for(const std::function<void(ResultDone)>& wait, types::Scheduler& scheduler,
                        std::chrono::nanoseconds limit, std::function<void(std::optional<HalvoResult<void>>)> done);

class ConnectTunnelBuilder final : public TunnelBuilder,
                                   public SnCallHost,
                                   public std::enable_shared_from_this<ConnectTunnelBuilder> {
 public:
  enum class Filter : uint8_t { StaticWan, All };

  ConnectTunnelBuilder(stack::WeakYroStack stack, std::shared_ptr<TunnelContainer> container,
                       BuildTunnelParams params);

  // ---- TunnelBuilder ----
  BuilderKind kind() const override { return BuilderKind::ConnectTunnel; }
  // ConnectTunnelBuilder{tunnel:<container>}
  std::string to_string() const override { return text_; }
  HalvoResult<void> on_called(const protocol::SnCalled& called, const protocol::PackageBox& caller_box) override;
  HalvoResult<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) override;
  // Runs build() on the calling thread, which holds no lock of the
  // container's (build_send calls it after releasing its own).
  void spawn_build(const std::optional<CallerStart>& caller) override;

  // ---- own ----
  void build();
  types::TempSeq sequence() const { return sequence_; }
  TunnelBuilderState state() const { return cell_.state(); }
  void wait_establish(ResultDone done);
  uint64_t start_at() const { return start_at_; }
  const std::shared_ptr<TunnelContainer>& container() const { return container_; }

  // [Exchange (while the key is unconfirmed), SynTunnel] for the remote. A
  // failed signature fails it.
  [[nodiscard]] HalvoResult<SharedBox> first_box(const Device& local) const;
  // New tunnels for every usable pair; the actions of the new ones. With
  // `send_now` the first boxes leave on the calling thread (build() does
  // so), else on the scheduler.
  std::vector<BuildTunnelActionRef> explore_endpoint_pair(const Device& remote, const SharedBox& box, Filter filter,
                                                          bool send_now = false);
  // Calls the remote through `sn_list`; `done` once: success when an SN
  // answered, Interrupted "canceled" when the builder left Connecting first.
  void call_sn_list(std::vector<DeviceId> sn_list, SharedBox box, ResultDone done);

  // ---- SnCallHost ----
  const std::string& text() const override { return text_; }
  std::string_view target() const override { return kConnectTunnelTarget; }
  stack::YroStackRef host_stack() const override { return stack_.lock(); }
  std::shared_ptr<TunnelContainer> host_container() const override { return container_; }
  TunnelBuilderState host_state() const override { return cell_.state(); }
  void host_wait_establish(ResultDone done) override { wait_establish(std::move(done)); }
  ProxyBuilderRef host_proxy_or_create(const std::function<ProxyBuilderRef()>& make, bool* created) override {
    return cell_.proxy_or_create(make, created);
  }
  void host_explore_answer(const Device& remote, const SharedBox& box) override {
    (void)explore_endpoint_pair(remote, box, Filter::All);
  }

 private:
  void watch();

  stack::WeakYroStack stack_;
  std::shared_ptr<TunnelContainer> container_;
  BuildTunnelParams params_;
  uint64_t start_at_;
  types::TempSeq sequence_;
  std::string text_;
  BuilderStateCell cell_;
};

class AcceptTunnelBuilder final : public TunnelBuilder, public std::enable_shared_from_this<AcceptTunnelBuilder> {
 public:
  AcceptTunnelBuilder(stack::WeakYroStack stack, std::shared_ptr<TunnelContainer> container,
                      types::TempSeq sequence);

  BuilderKind kind() const override { return BuilderKind::AcceptTunnel; }
  // AcceptTunnelBuilder{tunnel:<container>}
  std::string to_string() const override { return text_; }
  // A second SnCalled of the same caller: nothing more to do.
  HalvoResult<void> on_called(const protocol::SnCalled&, const protocol::PackageBox&) override { return {}; }
  HalvoResult<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) override;
  void spawn_build(const std::optional<CallerStart>& caller) override;

  // The answer box on a new UDP tunnel per pair and a TCP connect per TCP
  // endpoint of the caller's (caller_endpoints, the UDP sends drawing on
  // one budget of kCalledSendBudget), then the proxies.
  void build(const CallerStart& caller);
  types::TempSeq sequence() const { return sequence_; }
  TunnelBuilderState state() const { return cell_.state(); }
  void wait_establish(ResultDone done);

  // The one-SynTunnel box under the caller's key: the caller's sequence,
  // send_time 0. None when the caller's box has no SynTunnel.
  [[nodiscard]] HalvoResult<SharedBox> answer_box(const protocol::PackageBox& caller_box) const;

 private:
  void watch();
  void try_proxies(const ProxyBuilderRef& proxy, std::vector<ProxyType> list);

  stack::WeakYroStack stack_;
  std::shared_ptr<TunnelContainer> container_;
  types::TempSeq sequence_;
  std::string text_;
  BuilderStateCell cell_;
};

// Explores the pairs of a remote's usable endpoints for a container: UDP
// from every local UDP interface of the same IP version (a SynUdpTunnel per
// new tunnel), then TCP from the unspecified address (the tunnel's connect
// started, a ConnectTunnel per new tunnel). Existing tunnels get nothing.
// The first boxes go out on the scheduler's next turn, or with `send_now`
// on the calling thread once every new tunnel is made.
std::vector<BuildTunnelActionRef> explore_tunnel_pairs(const stack::YroStack& stack,
                                                       const std::shared_ptr<TunnelContainer>& container,
                                                       const Device& remote, const SharedBox& box,
                                                       bool static_wan_only, bool send_now = false);
// The same over endpoints already chosen, in the order they are tried; every
// new SynUdpTunnel draws on `budget` (none: no limit).
std::vector<BuildTunnelActionRef> explore_tunnel_pairs(const stack::YroStack& stack,
                                                       const std::shared_ptr<TunnelContainer>& container,
                                                       const std::vector<Endpoint>& remotes, const SharedBox& box,
                                                       bool static_wan_only, bool send_now,
                                                       const SendBudgetRef& budget);

// The stack's factory of the real builders.
class StackBuilderFactory final : public BuilderFactory {
 public:
  TunnelBuilderRef connect_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                  const BuildTunnelParams& params) override;
  TunnelBuilderRef accept_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                 protocol::TempSeq sequence) override;
};

}  // namespace tolm_yro::tunnel::builder
