/*
 * Builds the called side's tunnels from a caller's box, and makes both kinds of builder for a
 * container. A build is posted to the stack's scheduler; it watches the container, answers the
 * SynTunnel, starts the endpoint pairs and then asks the proxies one by one. The state cell ties
 * these together: the container's outcome takes it out of connecting, which answers the waiters
 * and drops the proxy builder, so a later proxy ack gets an error.
 */
#include "tolm_base/log/log.h"
#include "tolm_yro/pn/client/proxy_manager.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"
#include "tolm_yro/types/log_limiter.h"

namespace tolm_yro::tunnel::builder {

using protocol::PackageBox;
using protocol::SynTunnel;
using tolm_base::HalvoErrorCode;

namespace {
constexpr std::string_view kTarget = kAcceptTunnelTarget;
}  // namespace

// text_ reads the member container_, as the parameter is already moved from; container_ must
// therefore be declared before text_, and the container must not be null.
AcceptTunnelBuilder::AcceptTunnelBuilder(stack::WeakYroStack stack, std::shared_ptr<TunnelContainer> container,
                                         types::TempSeq sequence)
    : stack_(std::move(stack)),
      container_(std::move(container)),
      sequence_(sequence),
      text_("AcceptTunnelBuilder{tunnel:" + container_->to_string() + "}") {}

void AcceptTunnelBuilder::spawn_build(const std::optional<CallerStart>& caller) {
  if (!caller) return;
  auto s = stack_.lock();
  if (!s) return;
  // The task owns the builder and a copy of the start, since the caller's reference need not last
  // until the scheduler runs it.
  s->scheduler()->post([self = shared_from_this(), start = *caller] { self->build(start); });
}

void AcceptTunnelBuilder::wait_establish(ResultDone done) {
  cell_.wait_establish([self = shared_from_this(), done = std::move(done)](HalvoResult<void> r) { done(std::move(r)); });
}

void AcceptTunnelBuilder::watch() {
  container_->wait_active([self = shared_from_this()](TunnelState st) {
    if (st.is_active()) {
      // leave succeeds for one call only, so the transition is logged once.
      if (self->cell_.leave(TunnelBuilderState::Establish))
        TOLM_SITE_LIMITED_INFO(kTarget, "{} connecting=>establish", self->text_);
    } else if (self->cell_.leave(TunnelBuilderState::Closed)) {
      TOLM_SITE_LIMITED_INFO(kTarget, "{} connecting=>dead", self->text_);
    }
  });
}

// The answer repeats the caller's sequence and reuses its box key: a SYN with sequence 7 is
// answered with sequence 7. A box whose first non-exchange package is something else gives
// InvalidInput.
HalvoResult<SharedBox> AcceptTunnelBuilder::answer_box(const PackageBox& caller_box) const {
  const auto* first = caller_box.first_non_exchange();
  const auto* syn = first ? first->get_if<SynTunnel>() : nullptr;
  if (syn == nullptr) return HalvoError(HalvoErrorCode::InvalidInput, "caller box: first package is not SynTunnel");
  SynTunnel answer;
  answer.sequence = syn->sequence;
  answer.to_device_id = container_->remote();
  answer.from_device_desc = container_->local_device();
  answer.send_time = 0;
  auto box = std::make_shared<PackageBox>(container_->remote(), caller_box.key);
  box->push(std::move(answer));
  return SharedBox(std::move(box));
}

void AcceptTunnelBuilder::build(const CallerStart& start) {
  const PackageBox& caller_box = start.box;
  TOLM_SITE_LIMITED_INFO(kTarget, "{} build", text_);
  // Watching comes first, so the cell follows the container even when a step below returns early.
  watch();
  auto s = stack_.lock();
  if (!s) return;
  const auto* first = caller_box.first_non_exchange();
  const auto* syn = first ? first->get_if<SynTunnel>() : nullptr;
  if (syn == nullptr) return;
  const Device caller = syn->from_device_desc;
  auto made = answer_box(caller_box);
  if (!made.ok()) return;
  SharedBox box = *made;

  // The actions run on their own; the tunnels are the container's.
  (void)explore_tunnel_pairs(*s, container_, caller_endpoints(caller, &s->device_cache(), start.relayed_from), box,
                             false, false, std::make_shared<SendBudget>(kCalledSendBudget));

  bool created = false;
  const uint64_t ts = remote_timestamp_of(caller);
  // Null here means the container became active or died in the meantime; the pairs started above
  // are left alone.
  auto proxy = cell_.proxy_or_create([&] { return ProxyBuilder::create(container_, ts, box); }, &created);
  if (created) TOLM_DEBUG(kTarget, "{} create proxy buidler", text_);
  if (!proxy) {
    TOLM_DEBUG(kTarget, "{} ignore proxy build for not connecting", text_);
    return;
  }
  // The caller's active proxies go before our passive ones: active A and B with passive P are
  // tried as A, B, P.
  std::vector<ProxyType> list;
  for (const auto& p : start.active_pn_list) list.push_back(ProxyType::active(p));
  for (const auto& p : s->proxy_manager().passive_proxies()) list.push_back(ProxyType::passive(p));
  s.reset();
  try_proxies(proxy, std::move(list));
}

// Each completion starts the next entry whatever its result, until the list is empty. The callback
// holds the proxy builder itself, so the chain survives the cell dropping its reference.
void AcceptTunnelBuilder::try_proxies(const ProxyBuilderRef& proxy, std::vector<ProxyType> list) {
  if (list.empty()) return;
  ProxyType first = list.front();
  list.erase(list.begin());
  auto self = shared_from_this();
  proxy->syn_proxy(first, [self, proxy, list = std::move(list)](HalvoResult<void>) mutable {
    self->try_proxies(proxy, std::move(list));
  });
}

HalvoResult<void> AcceptTunnelBuilder::on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) {
  // Null both before the proxy builder is made and after connecting has ended; the shared
  // reference keeps it alive through the call below.
  auto p = cell_.proxy();
  if (!p) {
    HalvoError err(HalvoErrorCode::ErrorState, "proxy builder not exists");
    TOLM_DEBUG(kTarget, "{} ignore ack proxy from {} for {}", text_, proxy.to_string(), err.to_string());
    return err;
  }
  return p->on_ack_proxy(ack, proxy);
}

// ---- the factory ----------------------------------------------------------------

// Called under the container's lock: the builders are only made here, and
// start nothing until the container spawns their build.
TunnelBuilderRef StackBuilderFactory::connect_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                                     const BuildTunnelParams& params) {
  return std::make_shared<ConnectTunnelBuilder>(container->stack(), container, params);
}

TunnelBuilderRef StackBuilderFactory::accept_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                                    protocol::TempSeq sequence) {
  return std::make_shared<AcceptTunnelBuilder>(container->stack(), container, sequence);
}

}  // namespace tolm_yro::tunnel::builder
