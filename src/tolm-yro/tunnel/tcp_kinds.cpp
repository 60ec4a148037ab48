/*
 * Puts TCP tunnels to work against two narrow interfaces, one over the tunnel container and one
 * over the stack, and holds the entry points that make and drive such a tunnel. new_tunnel wraps
 * the container and its stack in these adapters and hands both to TcpTunnel::create. The tunnel
 * then travels as a DynamicTunnel, so accept_interface and connect first turn it back into a
 * TcpTunnel and refuse any other kind. The container is held strongly by its adapter, the stack
 * only weakly, so calls that need the stack must cope with its being gone.
 */
#include "tolm_yro/tunnel/tcp_kinds.h"

#include <boost/asio/awaitable.hpp>

#include "tolm_asio/callback_wait.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/tunnel/container.h"

namespace tolm_yro::tunnel::tcp_kinds {

namespace asio = boost::asio;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

// Passes each call on to the container unchanged. The shared pointer keeps the container alive as
// long as this adapter, and it must not be null, since none of the forwards checks it.
class ContainerOwner final : public TcpTunnelOwner {
 public:
  explicit ContainerOwner(std::shared_ptr<TunnelContainer> c) : c_(std::move(c)) {}

  std::string to_string() const override { return c_->to_string(); }
  DeviceId remote() const override { return c_->remote(); }
  const stack::TunnelConfig& config() const override { return c_->config(); }
  std::shared_ptr<types::Scheduler> scheduler() const override { return c_->scheduler(); }
  Device local_device() const override { return c_->local_device(); }
  HalvoResult<void> verify_body(const Device& device) const override { return c_->verify_body(device); }
  void on_tunnel_state(const DynamicTunnel& tunnel, TunnelState former, TunnelState now) override {
    c_->on_tunnel_state(tunnel, former, now);
  }
  HalvoResult<void> on_syn_tunnel(const protocol::SynTunnel& syn) override { return c_->on_syn_tunnel(syn); }
  HalvoResult<void> on_ack_tunnel(const protocol::AckTunnel& ack) override { return c_->on_ack_tunnel(ack); }
  HalvoResult<void> on_datagram(protocol::Datagram d) override { return c_->on_datagram(std::move(d)); }
  HalvoResult<void> on_session_data(protocol::SessionData d) override { return c_->on_session_data(std::move(d)); }
  HalvoResult<void> on_udp_tcp_syn_connection(protocol::TcpSynConnection syn) override {
    return c_->on_udp_tcp_syn_connection(std::move(syn));
  }
  HalvoResult<void> on_raw_data(std::span<const uint8_t> data) override { return c_->on_raw_data(data); }
  const Device& remote_desc() const override { return c_->remote_desc(); }
  TempSeq generate_sequence() override { return c_->generate_sequence(); }
  HalvoResult<void> on_tcp_syn_connection(const protocol::TcpSynConnection& syn,
                                          const AcceptInterface& iface) override {
    return c_->on_tcp_syn_connection(syn, iface);
  }
  HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                          const AcceptInterface& iface) override {
    return c_->on_tcp_ack_connection(ack, iface);
  }

 private:
  std::shared_ptr<TunnelContainer> c_;
};

using Session = std::optional<sn::CallSessionResult>;

// The next finished session of a call, awaited; none once the wait is
// cancelled, as when the call has no more.
asio::awaitable<Session> next_session(std::shared_ptr<sn::CallSessions> sessions) {
  // The lambda may capture sessions by reference because the parameter lives in this coroutine's
  // frame, which stays in place while the wait is suspended.
  auto got = co_await tolm_asio::await_callback<Session>([&sessions](auto done) { sessions->next(std::move(done)); });
  // An empty wait and an empty session both come out as an empty Session, so the caller has one
  // end condition to test.
  co_return got ? std::move(*got) : Session();
}

class StackHost final : public TcpTunnelStack {
 public:
  // The stack's fixed parts are copied (handles), so a host outliving the
  // stack still answers; alive() tells the tunnel to start nothing new.
  explicit StackHost(const stack::YroStackRef& s)
      : stack_(s),
        executor_(s->executor() ? s->executor()->get() : Executor()),
        local_id_(s->local_device_id()),
        keystore_(s->keystore()) {}

  // Also false when the stack had no executor at construction. The answer can be out of date at
  // once, so the methods below that need the stack lock it for themselves.
  bool alive() const override { return executor_ && !stack_.expired(); }
  Executor executor() const override { return executor_; }
  DeviceId local_device_id() const override { return local_id_; }
  history::Keystore keystore() const override { return keystore_; }
  std::optional<Device> cached_device(const DeviceId& id) const override {
    // A stack that is gone looks the same to the caller as a device that is not cached.
    auto s = stack_.lock();
    return s ? s->device_cache().get(id) : std::nullopt;
  }
  // Pairs each TCP listener's local endpoint with its outer one, which may be absent. The list is
  // empty when the stack is gone or has no net manager.
  std::vector<std::pair<Endpoint, std::optional<Endpoint>>> tcp_listener_endpoints() const override {
    std::vector<std::pair<Endpoint, std::optional<Endpoint>>> out;
    auto s = stack_.lock();
    if (!s || !s->net_manager()) return out;
    for (const auto& l : s->net_manager()->listener().tcp()) out.emplace_back(l.local(), l.outer());
    return out;
  }
  // Calls the remote through one sn, passing our endpoints for it to connect back to, and waits
  // for the sessions in turn. The first session whose callee is ok ends the wait with success. If
  // the first fails with A, the second with B and no more follow, the result is B.
  asio::awaitable<HalvoResult<void>> call_reverse(DeviceId remote, std::vector<Endpoint> endpoints,
                                                  PayloadMaker payload) override {
    auto s = stack_.lock();
    if (!s) co_return HalvoError(HalvoErrorCode::Interrupted, "canceled");
    auto desc = s->device_cache().get(remote);
    if (!desc) co_return HalvoError(HalvoErrorCode::NotFound, "device not cached");
    // Built only to ask for the nearest sn; no tunnel is made from these parameters here.
    BuildTunnelParams params{desc->desc, std::nullopt, *desc};
    auto sn = params.nearest_sn(*s);
    if (!sn) co_return HalvoError(HalvoErrorCode::NotFound, "no sn to call through");
    const std::vector<DeviceId> sn_list{*sn};
    const std::optional<std::vector<Endpoint>> reverse(std::move(endpoints));
    HALVO_CO_TRY(auto sessions, s->sn_client().call_manager().call(remote, sn_list, reverse, std::move(payload)));
    // The strong reference is given up before the waits below; otherwise a slow call would keep
    // the whole stack alive until its last session ended.
    s.reset();
    // This stays the result when the call ends without yielding a single session.
    HalvoError last(HalvoErrorCode::Failed, "no call session finished");
    for (;;) {
      Session next = co_await next_session(sessions);
      if (!next) break;
      if (next->callee.ok()) co_return tolm_base::halvo_ok();
      last = next->callee.error();
    }
    co_return last;
  }

 private:
  stack::WeakYroStack stack_;
  Executor executor_;
  DeviceId local_id_;
  history::Keystore keystore_;
};

// Gives null for a tunnel of another kind, which the callers turn into not_tcp().
std::shared_ptr<TcpTunnel> as_tcp(const DynamicTunnel& tunnel) { return tunnel_as<TcpTunnel>(tunnel); }

HalvoError not_tcp() { return HalvoError(HalvoErrorCode::NotMatch, "tunnel not tcp"); }

}  // namespace

std::shared_ptr<TcpTunnelOwner> owner_of(const std::shared_ptr<TunnelContainer>& container) {
  return std::make_shared<ContainerOwner>(container);
}

// The strong reference taken here lasts only for the construction, as StackHost stores a weak one.
// A caller gets ErrorState rather than a host that was dead from the start.
HalvoResult<std::shared_ptr<TcpTunnelStack>> host_of(const stack::WeakYroStack& stack) {
  auto s = stack.lock();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack gone");
  return std::shared_ptr<TcpTunnelStack>(std::make_shared<StackHost>(s));
}

HalvoResult<DynamicTunnel> new_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                      const types::EndpointPair& pair) {
  // The host comes first, so with the stack gone the error returns before any tunnel exists.
  HALVO_TRY(auto host, host_of(container->stack()));
  return DynamicTunnel(TcpTunnel::create(owner_of(container), std::move(host), pair));
}

HalvoResult<void> accept_interface(const DynamicTunnel& tunnel, const interface::AcceptInterface& iface,
                                   const std::vector<protocol::DynamicPackage>& packages) {
  auto t = as_tcp(tunnel);
  if (!t) return not_tcp();
  return t->accept_interface(iface, packages);
}

HalvoResult<void> connect(const DynamicTunnel& tunnel) {
  auto t = as_tcp(tunnel);
  if (!t) return not_tcp();
  return t->connect();
}

}  // namespace tolm_yro::tunnel::tcp_kinds
