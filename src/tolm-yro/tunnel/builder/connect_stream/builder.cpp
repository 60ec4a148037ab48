#include "tolm_base/log/log.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/tunnel/builder/connect_stream.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/kinds.h"

namespace tolm_yro::tunnel::builder {

using protocol::Exchange;
using protocol::PackageBox;
using protocol::SynTunnel;
using tolm_base::HalvoErrorCode;

namespace {
constexpr std::string_view kTarget = kConnectStreamTarget;

EndpointPair key_of(const ConnectStreamAction& action) { return EndpointPair{action.local(), action.remote()}; }
}  // namespace

ConnectStreamBuilder::ConnectStreamBuilder(stack::WeakYroStack stack, BuildTunnelParams params,
                                           StreamContainerRef stream)
    : stack_(std::move(stack)),
      params_(std::move(params)),
      stream_(std::move(stream)),
      text_("ConnectStreamBuilder{stream:" + stream_->to_string() + "}") {
  if (auto s = stack_.lock()) start_at_ = s->scheduler()->now();
}

std::shared_ptr<TunnelContainer> ConnectStreamBuilder::host_container() const { return stream_->tunnel(); }

types::TempSeq ConnectStreamBuilder::sequence() const { return stream_->sequence(); }

void ConnectStreamBuilder::spawn_build(const std::optional<CallerStart>&) {
  // Posted to the scheduler, the build would start only once its thread
  // woke. The caller holds no lock of the stream's or its container's; the
  // build's waits and resends go to the scheduler as before.
  build();
}

void ConnectStreamBuilder::wait_establish(ResultDone done) {
  cell_.wait_establish([self = shared_from_this(), done = std::move(done)](HalvoResult<void> r) { done(std::move(r)); });
}

size_t ConnectStreamBuilder::action_count() const {
  std::lock_guard l(actions_mu_);
  return actions_.size();
}

void ConnectStreamBuilder::watch_stream() {
  stream_->wait_establish([self = shared_from_this()](HalvoResult<void> r) {
    if (r.ok()) {
      if (self->cell_.leave(TunnelBuilderState::Establish))
        TOLM_INFO(kTarget, "{} connecting => establish", self->text_);
    } else if (self->cell_.leave(TunnelBuilderState::Closed)) {
      TOLM_INFO(kTarget, "{} connecting1 => closed", self->text_);
    }
    // The left Connecting state's actions go with it; each one's own
    // watcher has closed it or closes it.
    std::map<EndpointPair, ConnectStreamActionRef, EndpointPairOrder> actions;
    std::deque<ConnectStreamActionRef> queue;
    {
      std::lock_guard l(self->actions_mu_);
      actions.swap(self->actions_);
      queue.swap(self->pre_establish_);
    }
  });
}

HalvoResult<std::optional<SharedBox>> ConnectStreamBuilder::first_box(const Device& local) const {
  auto s = stack_.lock();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  auto syn_data = stream_->syn_session_data();
  if (!syn_data || !syn_data->syn_info) return std::optional<SharedBox>();
  const auto& container = stream_->tunnel();
  HALVO_TRY(auto key, s->keystore().create_key(container->remote_desc().desc, true));
  auto box = std::make_shared<PackageBox>(container->remote(), key.key);
  SynTunnel syn;
  syn.protocol_version = 0;
  syn.stack_version = 0;
  syn.sequence = syn_data->syn_info->sequence;
  syn.to_device_id = container->remote();
  syn.from_device_desc = local;
  syn.send_time = syn_data->send_time;
  if (key.is_unconfirmed()) {
    Exchange ex = Exchange::from_syn_tunnel(syn, key.key_encrypted, key.key.mix_key);
    // An Exchange nobody can verify would only be refused by the remote.
    auto signed_ok = ex.sign(*s->keystore().signer());
    if (!signed_ok.ok()) {
      TOLM_ERROR(kTarget, "{} sign exchange failed, err={}", text_, signed_ok.error().to_string());
      return signed_ok.error();
    }
    box->push(std::move(ex));
  }
  box->push(std::move(syn));
  box->push(std::move(*syn_data));
  return std::optional<SharedBox>(SharedBox(std::move(box)));
}

std::vector<ConnectStreamActionRef> ConnectStreamBuilder::explore_endpoint_pair(const Device& remote,
                                                                                const SharedBox& box, Filter filter,
                                                                                bool send_now) {
  auto s = stack_.lock();
  if (!s) return {};
  return explore_endpoints(usable_endpoints(remote, &s->device_cache()), box, filter, send_now);
}

std::vector<ConnectStreamActionRef> ConnectStreamBuilder::explore_endpoints(const std::vector<Endpoint>& remotes,
                                                                            const SharedBox& box, Filter filter,
                                                                            bool send_now) {
  std::vector<ConnectStreamActionRef> actions;
  auto s = stack_.lock();
  if (!s) return actions;
  if (remotes.empty()) return actions;
  const auto& container = stream_->tunnel();
  const bool static_wan_only = filter == Filter::StaticWan;
  const auto interval = container->config().syn_resend_interval;
  auto& kinds = s->tunnel_kinds();

  // Every local UDP interface with every remote UDP endpoint of its IP
  // version; the new tunnels resend the first box on their own.
  bool udp_started = false;
  // A pair whose tunnel exists already: the callee's answer to a call
  // through an SN makes it, and brings a SYN-ACK that no package action was
  // there to take when it overtook the SN's answer. Without a package action
  // (whose SYN the callee answers again) the connect waited out its
  // time-out. A box from the remote under a key both still hold makes one
  // too (a late SYN-ACK of a stream that ended before the container was
  // closed), which stays Connecting: the package action's SYN goes only
  // through an Active tunnel, so such a tunnel gets the first box as a new
  // one does, once, before this builder has its package action. Without
  // it nothing reached the remote and the connect waited out its time-out.
  bool udp_found = false;
  std::vector<std::shared_ptr<SynUdpTunnel>> held;
  for (const Endpoint& local : box ? kinds.udp_local_endpoints() : std::vector<Endpoint>{}) {
    for (const Endpoint& r : remotes) {
      if (!r.is_udp()) continue;
      if (local.addr().ip.is_v4() != r.addr().ip.is_v4()) continue;
      if (static_wan_only && !r.is_static_wan()) continue;
      auto made = container->create_tunnel(EndpointPair{local, r}, ProxyType::none());
      if (!made.ok()) continue;
      if (!made->second) {
        udp_found = true;
        if (!made->first->state().is_connecting() || has_package_action()) continue;
      }
      auto syn = SynUdpTunnel::create(made->first, box, interval, s->scheduler(), send_now);
      if (send_now) held.push_back(std::move(syn));
      udp_started = true;
    }
  }
  // TCP pairs: the stream's own connect on each new tunnel, from the
  // unspecified address of the endpoint's family.
  for (const Endpoint& r : remotes) {
    if (!r.is_tcp()) continue;
    if (static_wan_only && !r.is_static_wan()) continue;
    auto made = container->create_tunnel(EndpointPair{Endpoint::default_tcp(r), r}, ProxyType::none());
    if (!made.ok() || !made->second) continue;
    actions.push_back(ConnectTcpStream::create(stack_, stream_, made->first));
  }
  if (udp_started || (udp_found && !has_package_action())) actions.push_back(ConnectPackageStream::create(stream_));

  std::vector<ConnectStreamActionRef> entered;
  {
    std::lock_guard l(actions_mu_);
    if (cell_.state() == TunnelBuilderState::Connecting) {
      for (const auto& a : actions) {
        if (actions_.emplace(key_of(*a), a).second) entered.push_back(a);
      }
    }
  }
  for (const auto& a : entered) {
    watch_action(a);
    a->start();
  }
  // The first boxes carry the SYN: they leave once the package action that
  // takes the SYN-ACK is entered.
  for (const auto& syn : held) syn->start();
  return actions;
}

bool ConnectStreamBuilder::has_package_action() const {
  std::lock_guard l(actions_mu_);
  return actions_.count(EndpointPair{Endpoint(), Endpoint()}) > 0;
}

HalvoResult<void> ConnectStreamBuilder::add_action(const ConnectStreamActionRef& action) {
  std::lock_guard l(actions_mu_);
  if (cell_.state() != TunnelBuilderState::Connecting)
    return HalvoError(HalvoErrorCode::ErrorState, "builder not connecting");
  if (!actions_.emplace(key_of(*action), action).second)
    return HalvoError(HalvoErrorCode::AlreadyExists, "action on endpoint pair exists");
  return {};
}

void ConnectStreamBuilder::watch_action(const ConnectStreamActionRef& action) {
  auto self = shared_from_this();
  action->wait_pre_establish([self, action](bool pre) {
    if (!pre) return;
    bool first = false;
    {
      std::lock_guard l(self->actions_mu_);
      if (self->cell_.state() != TunnelBuilderState::Connecting) return;
      first = self->pre_establish_.empty();
      self->pre_establish_.push_back(action);
    }
    // A queued action waits for the one ahead of it to fail.
    if (first) self->continue_head(action);
  });
}

void ConnectStreamBuilder::continue_head(const ConnectStreamActionRef& head) {
  auto self = shared_from_this();
  head->continue_connect([self, head](HalvoResult<StreamProviderSelector> selected) {
    if (selected.ok()) {
      self->stream_->establish_with(std::move(*selected), [](HalvoResult<void>) {});
      return;
    }
    ConnectStreamActionRef next;
    {
      std::lock_guard l(self->actions_mu_);
      if (self->cell_.state() != TunnelBuilderState::Connecting) return;
      if (!self->pre_establish_.empty() && self->pre_establish_.front() == head) self->pre_establish_.pop_front();
      if (self->pre_establish_.empty()) return;
      next = self->pre_establish_.front();
    }
    self->continue_head(next);
  });
}

void ConnectStreamBuilder::build() {
  watch_stream();
  auto s = stack_.lock();
  if (!s) return;
  const auto& container = stream_->tunnel();
  std::optional<Device> known = s->device_cache().get(container->remote());
  if (!known) known = params_.remote_desc;
  const std::vector<Endpoint> endpoints = known_remote_endpoints(s->device_cache(), container->remote(), known);
  // The first box goes out on UDP pairs and through super nodes only: a
  // known remote that only TCP pairs reach is not sent it (each TCP connect
  // makes and signs its own), so it is made only when a UDP pair may come
  // of the description or the super nodes are called.
  SharedBox box;
  auto make_box = [&] {
    auto made = first_box(container->local_device());
    if (made.ok() && *made) box = **made;
    return made.ok() && *made;
  };
  // With no super node to call, the build would end here: a known remote's
  // LAN endpoints are all there is to try (a device's own description names
  // only those).
  const Filter filter = params_.nearest_sn(*s) ? Filter::StaticWan : Filter::All;
  if (endpoints.empty() || may_pair_udp(*s, endpoints, filter == Filter::StaticWan)) {
    if (!make_box()) return;
  } else {
    // A stream without its SYN is no stream to connect, whichever way.
    auto syn = stream_->syn_session_data();
    if (!syn || !syn->syn_info) return;
  }
  if (!endpoints.empty()) {
    TOLM_INFO(kTarget, "{} explore_endpoint_pair with known remote {}", text_, endpoints_text(endpoints));
    if (!explore_endpoints(endpoints, box, filter, true).empty()) return;
  }
  if (!box && !make_box()) return;
  s.reset();
  call_nearest_then_rest(shared_from_this(), params_, start_at_, std::move(box));
}

void ConnectStreamBuilder::call_sn_list(std::vector<DeviceId> sn_list, SharedBox box, ResultDone done) {
  builder::call_sn_list(shared_from_this(), std::move(sn_list), std::move(box), std::move(done));
}

HalvoResult<void> ConnectStreamBuilder::on_session_data(const protocol::SessionData& data) {
  ConnectStreamActionRef package;
  {
    std::lock_guard l(actions_mu_);
    if (cell_.state() != TunnelBuilderState::Connecting)
      return HalvoError(HalvoErrorCode::ErrorState, "got syn ack  in no connecting1 state");
    auto it = actions_.find(EndpointPair{Endpoint(), Endpoint()});
    if (it == actions_.end())
      return HalvoError(HalvoErrorCode::ErrorState, "got syn ack while package stream not connecting");
    package = it->second;
  }
  return package->on_session_data(data);
}

HalvoResult<void> ConnectStreamBuilder::on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                              const interface::AcceptInterface& iface) {
  TOLM_DEBUG(kTarget, "{} on package {} from {}", text_, "TcpAckConnection", iface.to_string());
  auto action = AcceptReverseTcpStream::create(stream_, iface.local, iface.remote);
  auto entered = add_action(action);
  if (!entered.ok()) {
    TOLM_DEBUG(kTarget, "{} ingore tcp ack connection for not in connecting1", text_);
    if (entered.error().code() == HalvoErrorCode::ErrorState)
      return HalvoError(HalvoErrorCode::ErrorState,
                        "accept tcp interface with tcp ack connection in no connecting1 state");
    return entered.error();
  }
  watch_action(action);
  return action->on_tcp_ack_connection(ack, iface);
}

HalvoResult<void> ConnectStreamBuilder::on_called(const protocol::SnCalled& called, const protocol::PackageBox&) {
  const uint64_t ts = remote_timestamp_of(called.peer_info);
  auto s = stack_.lock();
  if (!s) return {};
  s->scheduler()->post([self = shared_from_this(), ts] {
    auto made = self->first_box(self->stream_->tunnel()->local_device());
    if (!made.ok() || !*made) return;
    bool created = false;
    SharedBox box = **made;
    (void)self->cell_.proxy_or_create([&] { return ProxyBuilder::create(self->stream_->tunnel(), ts, box); },
                                      &created);
    if (created) TOLM_DEBUG(kTarget, "{} create proxy builder", self->text_);
  });
  return {};
}

HalvoResult<void> ConnectStreamBuilder::on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) {
  // Taken under the read lock, called after it is released.
  auto p = cell_.proxy();
  if (!p) {
    HalvoError err(HalvoErrorCode::ErrorState, "proxy builder not exists");
    TOLM_DEBUG(kTarget, "{} ignore ack proxy from {} for {}", text_, proxy.to_string(), err.to_string());
    return err;
  }
  return p->on_ack_proxy(ack, proxy);
}

}  // namespace tolm_yro::tunnel::builder
