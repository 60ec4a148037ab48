#include <mutex>

#include "tolm_base/log/log.h"
#include "tolm_yro/pn/client/proxy_manager.h"
#include "tolm_yro/protocol/merge_context.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/sn/sn_cache.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"

namespace tolm_yro::tunnel::builder {

using protocol::Exchange;
using protocol::PackageBox;
using protocol::SynTunnel;
using tolm_base::HalvoErrorCode;

namespace {

constexpr std::string_view kTarget = kConnectTunnelTarget;

std::string list_text(const std::vector<DeviceId>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i].to_string();
  return out + "]";
}

std::string endpoints_text(const Device& d) {
  std::string out = "[";
  if (const auto* body = tolm_base::objects::object_impl::body_content(d)) {
    for (size_t i = 0; i < body->endpoints.size(); ++i) out += (i ? ", " : "") + body->endpoints[i].to_string();
  }
  return out + "]";
}

// The box as a log may show it: its remote and its packages' codes, never
// a key.
std::string box_text(const PackageBox& box) {
  std::string out = "{remote:" + box.remote.to_string() + ", packages:[";
  for (size_t i = 0; i < box.packages.size(); ++i)
    out += (i ? ", " : "") + std::to_string(static_cast<unsigned>(box.packages[i].cmd_code()));
  return out + "]}";
}

// The payload of each SnCall: the first box against the call's preset, so
// fields equal to the call's are left out. The packages keep their own
// values (an Exchange stays signed over its own).
sn::CallManager::PayloadMaker first_box_payload(SharedBox box, std::string text, std::string_view target) {
  return [box = std::move(box), text = std::move(text),
          target](const protocol::SnCall& call) -> HalvoResult<std::vector<uint8_t>> {
    protocol::PackageBoxEncodeContext ctx;
    ctx.merge_context = protocol::MergeContext::from_sn_call(call);
    std::vector<uint8_t> buf(protocol::kMaxBoxLen);
    HALVO_TRY(protocol::MutBytes rest, protocol::raw_encode_with_context(*box, protocol::MutBytes(buf), ctx));
    buf.resize(buf.size() - rest.size());
    TOLM_INFO(target, "{} encode first box to sn call, len: {}, package_box {}", text, buf.size(), box_text(*box));
    return buf;
  };
}

}  // namespace

// ---- the call of an SN list ----------------------------------------------------

struct ConnectTunnelBuilder::Call {
  std::vector<DeviceId> sn_list;
  SharedBox box;
  std::mutex mu;
  bool aborted = false;
  bool finished = false;
  bool answered = false;
  ResultDone done;
  std::shared_ptr<sn::CallSessions> sessions;

  bool is_aborted() {
    std::lock_guard l(mu);
    return aborted;
  }
  // The one result; later ones are dropped.
  void finish(HalvoResult<void> r) {
    ResultDone d;
    {
      std::lock_guard l(mu);
      if (finished) return;
      finished = true;
      d = std::move(done);
      sessions.reset();
    }
    if (d) d(std::move(r));
  }
};

ConnectTunnelBuilder::ConnectTunnelBuilder(stack::WeakYroStack stack, std::shared_ptr<TunnelContainer> container,
                                           BuildTunnelParams params)
    : stack_(std::move(stack)),
      container_(std::move(container)),
      params_(std::move(params)),
      start_at_(0),
      sequence_(container_->generate_sequence()),
      text_("ConnectTunnelBuilder{tunnel:" + container_->to_string() + "}") {
  if (auto s = stack_.lock()) start_at_ = s->scheduler()->now();
}

void ConnectTunnelBuilder::spawn_build(const std::optional<protocol::PackageBox>&, const std::vector<DeviceId>&) {
  auto s = stack_.lock();
  if (!s) return;
  s->scheduler()->post([self = shared_from_this()] { self->build(); });
}

void ConnectTunnelBuilder::wait_establish(ResultDone done) {
  cell_.wait_establish([self = shared_from_this(), done = std::move(done)](HalvoResult<void> r) { done(std::move(r)); });
}

void ConnectTunnelBuilder::watch() {
  container_->wait_active([self = shared_from_this()](TunnelState st) {
    if (st.is_active()) {
      if (self->cell_.leave(TunnelBuilderState::Establish)) TOLM_INFO(kTarget, "{} connecting=>establish", self->text_);
    } else if (self->cell_.leave(TunnelBuilderState::Closed)) {
      TOLM_INFO(kTarget, "{} connecting=>dead", self->text_);
    }
  });
}

HalvoResult<SharedBox> ConnectTunnelBuilder::first_box(const Device& local) const {
  auto s = stack_.lock();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  HALVO_TRY(auto key, s->keystore().create_key(container_->remote_desc().desc, true));
  auto box = std::make_shared<PackageBox>(container_->remote(), key.key);
  SynTunnel syn;
  syn.sequence = sequence_;
  syn.to_device_id = container_->remote();
  syn.from_device_desc = local;
  syn.send_time = s->scheduler()->now();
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
  return SharedBox(std::move(box));
}

std::vector<BuildTunnelActionRef> ConnectTunnelBuilder::explore_endpoint_pair(const Device& remote,
                                                                              const SharedBox& box, Filter filter) {
  auto s = stack_.lock();
  if (!s) return {};
  return explore_tunnel_pairs(*s, container_, remote, box, filter == Filter::StaticWan);
}

void ConnectTunnelBuilder::build() {
  watch();
  auto s = stack_.lock();
  if (!s) return;
  const Device local = container_->local_device();
  auto made = first_box(local);
  if (!made.ok()) return;
  SharedBox box = *made;

  std::optional<Device> known = s->device_cache().get(container_->remote());
  if (!known) known = params_.remote_desc;
  if (known) {
    TOLM_INFO(kTarget, "{} explore_endpoint_pair with known remote {}", text_, endpoints_text(*known));
    if (!explore_endpoint_pair(*known, box, Filter::StaticWan).empty()) return;
  }

  auto sn = params_.nearest_sn(*s);
  if (!sn) return;
  TOLM_INFO(kTarget, "{} call nearest sn, sn={}", text_, sn->to_string());
  const auto limit = s->config().stream.sn_call_timeout;
  auto scheduler = s->scheduler();
  s.reset();
  auto self = shared_from_this();
  wait_establish_for(
      [self, sn = *sn, box](ResultDone d) { self->call_sn_list({sn}, box, std::move(d)); }, *scheduler, limit,
      [self, sn = *sn, box](std::optional<HalvoResult<void>> outcome) { self->after_nearest(sn, std::move(outcome), box); });
}

void ConnectTunnelBuilder::after_nearest(const DeviceId& sn, std::optional<HalvoResult<void>> outcome, SharedBox box) {
  auto s = stack_.lock();
  if (!s) return;
  const auto limit = s->config().stream.sn_call_timeout;
  std::chrono::nanoseconds wait = std::chrono::nanoseconds::zero();
  if (!outcome) {
    TOLM_WARN(kTarget, "{} call nearest sn timeout {}", text_, sn.to_string());
  } else if (outcome->ok()) {
    TOLM_INFO(kTarget, "{} call nearest sn finished, sn={}", text_, sn.to_string());
    if (cell_.state() == TunnelBuilderState::Establish) return;
    const uint64_t now = s->scheduler()->now();
    // A clock that went back counts as no time passed.
    const auto elapsed = std::chrono::microseconds(now > start_at_ ? now - start_at_ : 0);
    if (elapsed < limit) wait = limit - elapsed;
  } else if (outcome->error().code() == HalvoErrorCode::Interrupted) {
    TOLM_INFO(kTarget, "{} call nearest sn canceled, sn={}", text_, sn.to_string());
    return;
  } else {
    TOLM_ERROR(kTarget, "{} call nearest sn failed, sn={}, err={}", text_, sn.to_string(),
               outcome->error().to_string());
  }
  auto scheduler = s->scheduler();
  s.reset();
  auto self = shared_from_this();
  wait_establish_for([self](ResultDone d) { self->wait_establish(std::move(d)); }, *scheduler, wait,
                     [self, sn, box](std::optional<HalvoResult<void>> r) {
                       if (!r) self->retry(sn, box);
                     });
}

void ConnectTunnelBuilder::retry(const DeviceId& nearest, SharedBox box) {
  auto s = stack_.lock();
  if (!s) return;
  auto list = params_.sn_list(*s, nearest);
  if (!list) return;
  TOLM_INFO(kTarget, "{} retry sn list call, sn={}", text_, list_text(*list));
  s.reset();
  call_sn_list(std::move(*list), std::move(box), [](HalvoResult<void>) {});
}

void ConnectTunnelBuilder::call_sn_list(std::vector<DeviceId> sn_list, SharedBox box, ResultDone done) {
  auto call = std::make_shared<Call>();
  call->sn_list = std::move(sn_list);
  call->box = std::move(box);
  call->done = std::move(done);
  auto self = shared_from_this();
  // The abort: once the builder leaves Connecting, the call stops at its
  // next step.
  wait_establish([self, call](HalvoResult<void>) {
    bool first = false;
    {
      std::lock_guard l(call->mu);
      first = !call->aborted && !call->finished;
      call->aborted = true;
    }
    if (!first) return;
    TOLM_INFO(kTarget, "{} call sn interrupted, sn={}", self->text_, list_text(call->sn_list));
    call->finish(HalvoError(HalvoErrorCode::Interrupted, "canceled"));
  });
  if (call->is_aborted()) return;
  call_sn(call);
}

void ConnectTunnelBuilder::call_sn(const std::shared_ptr<Call>& call) {
  auto s = stack_.lock();
  if (!s) {
    call->finish(HalvoError(HalvoErrorCode::Interrupted, "canceled"));
    return;
  }
  auto sessions = s->sn_client().call_manager().call(container_->remote(), call->sn_list, std::nullopt,
                                                      first_box_payload(call->box, text_, kTarget));
  s.reset();
  if (!sessions.ok()) {
    TOLM_ERROR(kTarget, "{} call sn failed, sn={}, err={}", text_, list_text(call->sn_list),
               sessions.error().to_string());
    call->finish(sessions.error());
    return;
  }
  {
    std::lock_guard l(call->mu);
    if (call->finished) return;
    call->sessions = *sessions;
  }
  next_session(call);
}

void ConnectTunnelBuilder::next_session(const std::shared_ptr<Call>& call) {
  std::shared_ptr<sn::CallSessions> sessions;
  {
    std::lock_guard l(call->mu);
    if (call->aborted || call->finished) return;
    sessions = call->sessions;
  }
  if (!sessions) return;
  auto self = shared_from_this();
  sessions->next([self, call](std::optional<sn::CallSessionResult> r) {
    if (call->is_aborted()) return;
    if (!r) {
      bool answered;
      {
        std::lock_guard l(call->mu);
        answered = call->answered;
      }
      if (answered) {
        call->finish(tolm_base::halvo_ok());
        return;
      }
      TOLM_ERROR(kTarget, "{} call sn session failed, sn={}", self->text_, list_text(call->sn_list));
      call->finish(HalvoError(HalvoErrorCode::Failed, "all failed"));
      return;
    }
    if (!r->callee.ok()) {
      TOLM_ERROR(kTarget, "{} call sn session failed, sn={}, err={}", self->text_, r->sn.to_string(),
                 r->callee.error().to_string());
      self->next_session(call);
      return;
    }
    self->on_answer(call, r->sn, *r->callee);
  });
}

void ConnectTunnelBuilder::on_answer(const std::shared_ptr<Call>& call, const DeviceId& sn, const Device& device) {
  TOLM_INFO(kTarget, "{} call sn session responsed, sn={}, endpoints={}", text_, sn.to_string(),
            endpoints_text(device));
  bool created = false;
  const uint64_t ts = remote_timestamp_of(device);
  auto proxy = cell_.proxy_or_create(
      [&] { return ProxyBuilder::create(container_, ts, call->box); }, &created);
  if (created) TOLM_DEBUG(kTarget, "{} create proxy builder", text_);
  if (!proxy) TOLM_DEBUG(kTarget, "{} ignore proxy builder for not in connecting state", text_);
  auto self = shared_from_this();
  auto then = [self, call, device] {
    if (call->is_aborted()) return;
    (void)self->explore_endpoint_pair(device, call->box, Filter::All);
    {
      std::lock_guard l(call->mu);
      call->answered = true;
    }
    self->next_session(call);
  };
  if (!proxy) {
    then();
    return;
  }
  std::vector<ProxyType> list;
  if (auto s = stack_.lock()) {
    for (const auto& p : s->proxy_manager().active_proxies()) list.push_back(ProxyType::active(p));
  }
  if (const auto* body = tolm_base::objects::object_impl::body_content(device)) {
    for (const auto& p : body->passive_pn_list) list.push_back(ProxyType::passive(p));
  }
  try_proxies(proxy, std::move(list), std::move(then));
}

// One proxy after the other; their results do not matter.
void ConnectTunnelBuilder::try_proxies(const ProxyBuilderRef& proxy, std::vector<ProxyType> list,
                                       std::function<void()> then) {
  if (list.empty()) {
    then();
    return;
  }
  ProxyType first = list.front();
  list.erase(list.begin());
  auto self = shared_from_this();
  proxy->syn_proxy(first, [self, proxy, list = std::move(list), then = std::move(then)](HalvoResult<void>) mutable {
    self->try_proxies(proxy, std::move(list), std::move(then));
  });
}

HalvoResult<void> ConnectTunnelBuilder::on_called(const protocol::SnCalled& called, const protocol::PackageBox&) {
  const uint64_t ts = remote_timestamp_of(called.peer_info);
  auto s = stack_.lock();
  if (!s) return {};
  s->scheduler()->post([self = shared_from_this(), ts] {
    auto made = self->first_box(self->container_->local_device());
    if (!made.ok()) return;
    bool created = false;
    (void)self->cell_.proxy_or_create([&] { return ProxyBuilder::create(self->container_, ts, *made); }, &created);
    if (created) TOLM_DEBUG(kTarget, "{} create proxy builder", self->text_);
  });
  return {};
}

HalvoResult<void> ConnectTunnelBuilder::on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) {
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
