#include "tolm_base/log/log.h"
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
}  // namespace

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

void ConnectTunnelBuilder::spawn_build(const std::optional<CallerStart>&) {
  // Posted to the scheduler, the build would start only once its thread
  // woke (70 to 100 us on the bench host, a build being about 1.1 ms). The
  // caller holds no lock of the container's; the build's waits and resends
  // go to the scheduler as before.
  build();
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
                                                                              const SharedBox& box, Filter filter,
                                                                              bool send_now) {
  auto s = stack_.lock();
  if (!s) return {};
  return explore_tunnel_pairs(*s, container_, remote, box, filter == Filter::StaticWan, send_now);
}

void ConnectTunnelBuilder::build() {
  watch();
  auto s = stack_.lock();
  if (!s) return;
  std::optional<Device> known = s->device_cache().get(container_->remote());
  if (!known) known = params_.remote_desc;
  const std::vector<Endpoint> endpoints = known_remote_endpoints(s->device_cache(), container_->remote(), known);
  // The first box goes out on UDP pairs and through super nodes only: a
  // known remote that only TCP pairs reach is not sent it, and the TCP
  // connect makes and signs its own, so it is made only when a UDP pair may
  // come of the description or the super nodes are called.
  SharedBox box;
  auto make_box = [&] {
    auto made = first_box(container_->local_device());
    if (made.ok()) box = *made;
    return made.ok();
  };
  // With no super node to call, the build would end here: a known remote's
  // LAN endpoints are all there is to try (a device's own description names
  // only those).
  const Filter filter = params_.nearest_sn(*s) ? Filter::StaticWan : Filter::All;
  const bool static_wan_only = filter == Filter::StaticWan;
  if ((endpoints.empty() || may_pair_udp(*s, endpoints, static_wan_only)) && !make_box()) return;
  if (!endpoints.empty()) {
    TOLM_INFO(kTarget, "{} explore_endpoint_pair with known remote {}", text_, endpoints_text(endpoints));
    if (!explore_tunnel_pairs(*s, container_, endpoints, box, static_wan_only, true, nullptr).empty()) return;
  }
  if (!box && !make_box()) return;

  s.reset();
  call_nearest_then_rest(shared_from_this(), params_, start_at_, std::move(box));
}

void ConnectTunnelBuilder::call_sn_list(std::vector<DeviceId> sn_list, SharedBox box, ResultDone done) {
  builder::call_sn_list(shared_from_this(), std::move(sn_list), std::move(box), std::move(done));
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
