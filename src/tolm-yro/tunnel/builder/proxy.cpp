/*
 * Asks proxies for a relay on the way to a peer and starts a UDP tunnel over the relay they name.
 * A builder looks up the proxy's device, keeps one action per proxy and routes each answer to the
 * action of its sender. An action sends SynProxy again and again on the stack's scheduler until it
 * is answered, cancelled or out of time. Actions of one builder share its interface, first box and
 * sequence. Each class guards its changing state with its own lock, which is released before
 * callbacks, sends and tunnel creation.
 */
#include "tolm_yro/tunnel/builder/proxy.h"

#include "tolm_base/log/log.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/tunnel/container.h"

namespace tolm_yro::tunnel::builder {

using protocol::Exchange;
using protocol::PackageBox;
using protocol::SynProxy;
using tolm_base::HalvoError;

namespace {
constexpr std::string_view kTarget = kProxyTarget;
}  // namespace

// ---- SynProxyTunnel ---------------------------------------------------------------

SynProxyTunnel::SynProxyTunnel(std::shared_ptr<TunnelContainer> container, interface::UdpInterface iface,
                               Endpoint proxy_endpoint, ProxyType proxy)
    : container_(std::move(container)),
      iface_(std::move(iface)),
      proxy_endpoint_(std::move(proxy_endpoint)),
      proxy_(std::move(proxy)),
      proxy_id_(proxy_.proxy()),
      text_("SynProxyTunnel{tunnel:" + container_->to_string() + ", proxy:" + proxy_.to_string() + "}"),
      state_(Init{}) {}

std::string SynProxyTunnel::to_string() const { return text_; }

// Returns a copy, so the caller can inspect it after the lock is gone, though the action may have
// moved on by then.
SynProxyTunnel::State SynProxyTunnel::state() const {
  std::shared_lock l(mu_);
  return state_;
}

uint32_t SynProxyTunnel::sends() const {
  std::shared_lock l(mu_);
  return sends_;
}

// The Init check and the switch to SynProxyState happen under one exclusive lock, so of two
// concurrent starts just one goes on and the other gets ErrorState. Success means that the sending
// was scheduled, not that the proxy answered.
HalvoResult<void> SynProxyTunnel::start(SharedBox first_box, Device proxy_device, uint64_t remote_timestamp,
                                        types::TempSeq sequence) {
  auto s = container_->stack().lock();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  {
    std::unique_lock l(mu_);
    if (!std::holds_alternative<Init>(state_)) {
      l.unlock();
      TOLM_DEBUG(kTarget, "{} ignore syn proxy for tunnel's not init, seq={}", text_, sequence.to_string());
      return HalvoError(HalvoErrorCode::ErrorState, "tunnel's not init");
    }
    // Set before the first send is posted: resend_step sends only in this state, and on_ack_proxy
    // compares answers with the sequence stored here.
    state_ = SynProxyState{sequence, first_box};
  }
  TOLM_INFO(kTarget, "{} Init=>SynProxy, seq={}", text_, sequence.to_string());

  HALVO_TRY(auto key, s->keystore().create_key(proxy_device.desc, true));
  SynProxy syn;
  syn.seq = sequence;
  syn.to_peer_id = container_->remote();
  syn.to_peer_timestamp = remote_timestamp;
  syn.from_peer_info = container_->local_device();
  // This is the mix key of the box meant for the peer, not that of the key made for the proxy. The
  // latter encrypts the box around this package.
  syn.mix_key = first_box->key.mix_key;
  auto box = std::make_shared<PackageBox>(proxy_id_, key.key);
  // An unconfirmed key may be unknown to the proxy, so a signed Exchange carrying it must come
  // first in the box. It is derived from syn and therefore has to be built before syn is moved
  // away below.
  if (key.is_unconfirmed()) {
    Exchange ex = Exchange::from_syn_proxy(syn, key.key_encrypted, key.key.mix_key);
    auto signed_ok = ex.sign(*s->keystore().signer());
    if (!signed_ok.ok()) {
      TOLM_ERROR(kTarget, "{} sign exchange failed, err={}", text_, signed_ok.error().to_string());
      return signed_ok.error();
    }
    box->push(std::move(ex));
  }
  box->push(std::move(syn));
  // An absolute time on the scheduler's clock, in microseconds, fixed once. Every resend gets the
  // same value, so resending does not prolong the try.
  const uint64_t deadline = s->scheduler()->now() + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                                                container_->config().udp_connect_timeout)
                                                                                .count());
  // The first send runs from the scheduler, not inside this call. The posted task holds the action
  // strongly, while the later timers hold it weakly.
  s->scheduler()->post([self = shared_from_this(), box = std::shared_ptr<const PackageBox>(std::move(box)), sequence,
                        deadline] { self->resend_step(box, sequence, deadline); });
  return {};
}

// Does one send and arms the timer for the next. The chain ends when the stack is gone, the state
// has changed, the deadline is reached or the action was released. With an interval of 200 ms and
// a limit of 5 s it sends at 0, 200 and so on up to 4800 ms, which makes 25 sends; the step at
// 5000 ms only resets the keys.
void SynProxyTunnel::resend_step(std::shared_ptr<const PackageBox> box, types::TempSeq sequence, uint64_t deadline) {
  auto s = container_->stack().lock();
  if (!s) return;
  {
    std::shared_lock l(mu_);
    if (!std::holds_alternative<SynProxyState>(state_)) {
      l.unlock();
      TOLM_DEBUG(kTarget, "{} stop send SynProxy with seq {} for not syn proxy", text_, sequence.to_string());
      return;
    }
  }
  if (s->scheduler()->now() >= deadline) {
    // The next try exchanges a new key with the proxy.
    TOLM_DEBUG(kTarget, "{} syn proxy timeout, reset keys of proxy, seq={}", text_, sequence.to_string());
    // The state stays SynProxyState, so a late answer with the right sequence is still accepted
    // although nothing is sent any more.
    s->keystore().reset_peer(proxy_id_);
    return;
  }
  TOLM_DEBUG(kTarget, "{} send SynProxy with seq {}", text_, sequence.to_string());
  (void)iface_.send_box_to(protocol::PackageBoxEncodeContext{}, *box, proxy_endpoint_);
  {
    // Taken only after the send, so the lock is not held during socket work. The count goes up
    // whatever the send returned.
    std::unique_lock l(mu_);
    ++sends_;
  }
  // Held weakly: once the builder let go of its proxy builder the try is over.
  s->scheduler()->call_after(container_->config().syn_resend_interval,
                             [weak = weak_from_this(), box = std::move(box), sequence, deadline] {
                               if (auto self = weak.lock()) self->resend_step(box, sequence, deadline);
                             });
}

// Checks the state and sequence and makes the transition under one lock, so just one answer can
// start the tunnel. A wrong sequence or an unsuitable endpoint leaves the action waiting, while an
// answer without an endpoint ends it for good.
HalvoResult<void> SynProxyTunnel::on_ack_proxy(const protocol::AckProxy& ack) {
  SharedBox box;
  {
    std::unique_lock l(mu_);
    auto* st = std::get_if<SynProxyState>(&state_);
    if (st == nullptr) {
      l.unlock();
      TOLM_DEBUG(kTarget, "{} ignore AckProxy for tunnel's not syn proxy, seq={}", text_, ack.seq.to_string());
      return HalvoError(HalvoErrorCode::ErrorState, "tunnel's not syn proxy");
    }
    if (!(st->sequence == ack.seq)) {
      // Copied while locked, because st points into state_, which another thread may replace after
      // the unlock.
      const auto expect = st->sequence;
      l.unlock();
      TOLM_DEBUG(kTarget, "{} ignore AckProxy for expect seq={}, but got {}", text_, expect.to_string(),
                 ack.seq.to_string());
      return HalvoError(HalvoErrorCode::InvalidInput, "sequence mismatch");
    }
    if (!ack.proxy_endpoint) {
      // A proxy that refuses without naming an error is recorded as Failed.
      const HalvoErrorCode code = ack.err.value_or(HalvoErrorCode::Failed);
      TOLM_DEBUG(kTarget, "{} SynProxy=>Canceled({})", text_, code.debug_string());
      state_ = Canceled{code};
      return HalvoError(HalvoErrorCode::InvalidInput, "no proxy endpoint");
    }
    // A relay endpoint the local interface cannot pair with is no answer:
    // nothing is started, and a right answer may still come.
    const Endpoint local = iface_.local();
    if (!ack.proxy_endpoint->is_udp() || local.addr().ip.is_v4() != ack.proxy_endpoint->addr().ip.is_v4()) {
      l.unlock();
      TOLM_DEBUG(kTarget, "{} ignore AckProxy for proxy endpoint {} not pairing with {}", text_,
                 ack.proxy_endpoint->to_string(), local.to_string());
      return HalvoError(HalvoErrorCode::InvalidInput, "proxy endpoint of another family or protocol");
    }
    // Must be copied before the next line: assigning state_ destroys the SynProxyState that st
    // points to.
    box = st->first_box;
    // From here the pending resend step stops itself, and a repeated answer gets ErrorState
    // instead of a second tunnel.
    state_ = SynTunnelState{};
  }
  TOLM_INFO(kTarget, "{} SynProxy=>SynTunnel", text_);
  HALVO_TRY(auto made, container_->create_tunnel(EndpointPair{iface_.local(), *ack.proxy_endpoint}, proxy_));
  // The first box is handed to a SYN sender only when this flag is set; otherwise the call still
  // succeeds and starts no sender.
  if (made.second) {
    auto s = container_->stack().lock();
    (void)SynUdpTunnel::create(made.first, box, container_->config().syn_resend_interval,
                               s ? s->scheduler() : nullptr);
  }
  return {};
}

// ---- ProxyBuilder ---------------------------------------------------------------------

ProxyBuilder::ProxyBuilder(std::shared_ptr<TunnelContainer> container, uint64_t remote_timestamp,
                           std::optional<interface::UdpInterface> iface, SharedBox first_box,
                           types::TempSeq sequence)
    : container_(std::move(container)),
      remote_timestamp_(remote_timestamp),
      iface_(std::move(iface)),
      first_box_(std::move(first_box)),
      sequence_(sequence),
      text_("ProxyBuilder{tunnel:" + container_->to_string() + "}") {}

// Picks the first IPv4 interface that knows its outer endpoint and keeps a copy. The choice is
// made once: an interface that learns its outer endpoint later is not noticed by this builder. If
// none fits, creation still succeeds and syn_proxy reports the error. The first box must not be
// null.
std::shared_ptr<ProxyBuilder> ProxyBuilder::create(const std::shared_ptr<TunnelContainer>& container,
                                                   uint64_t remote_timestamp, SharedBox first_box) {
  std::optional<interface::UdpInterface> iface;
  if (auto s = container->stack().lock(); s && s->net_manager()) {
    for (const auto& u : s->net_manager()->listener().udp()) {
      if (u.local().addr().ip.is_v4() && u.outer()) {
        iface = u;
        break;
      }
    }
  }
  types::TempSeq seq;
  // The sequence comes from the SynTunnel behind a leading Exchange, so the proxy is asked with
  // the sequence the peer sees in the first box. Without a SynTunnel there it stays default
  // constructed.
  if (const auto* first = first_box->first_non_exchange()) {
    if (const auto* syn = first->get_if<protocol::SynTunnel>()) seq = syn->sequence;
  }
  return std::make_shared<ProxyBuilder>(container, remote_timestamp, std::move(iface), std::move(first_box), seq);
}

std::string ProxyBuilder::to_string() const { return text_; }

std::vector<SynProxyTunnelRef> ProxyBuilder::actions() const {
  std::shared_lock l(mu_);
  return actions_;
}

// The result given to done tells whether asking has begun, not whether a relay was granted. It can
// arrive before this call returns, as it does for the early errors here.
void ProxyBuilder::syn_proxy(const ProxyType& proxy, Done done) {
  TOLM_INFO(kTarget, "{} syn proxy {}", text_, proxy.to_string());
  if (!iface_) {
    HalvoError err(HalvoErrorCode::ErrorState, "no local interface");
    TOLM_ERROR(kTarget, "{} syn proxy failed for {}", text_, err.to_string());
    done(err);
    return;
  }
  auto s = container_->stack().lock();
  if (!s) {
    done(HalvoError(HalvoErrorCode::ErrorState, "stack is gone"));
    return;
  }
  // The strong reference keeps the builder alive until the device search answers.
  auto self = shared_from_this();
  s->device_cache().search(proxy.proxy(), [self, proxy, done = std::move(done)](std::optional<Device> d) mutable {
    self->with_device(proxy, std::move(d), std::move(done));
  });
}

void ProxyBuilder::with_device(const ProxyType& proxy, std::optional<Device> device, Done done) {
  if (!device) {
    HalvoError err(HalvoErrorCode::NotFound, "proxy Device not found");
    TOLM_ERROR(kTarget, "{} syn proxy {} failed for {}", text_, proxy.to_string(), err.to_string());
    done(err);
    return;
  }
  const auto* body = tolm_base::objects::object_impl::body_content(*device);
  // Only the first endpoint counts: a list of TCP followed by UDP is refused, since the UDP entry
  // is not looked at.
  if (body == nullptr || body->endpoints.empty() || !body->endpoints.front().is_udp()) {
    HalvoError err(HalvoErrorCode::InvalidInput, "proxy's first endpoint not udp");
    TOLM_ERROR(kTarget, "{} syn proxy {} failed for {}", text_, proxy.to_string(), err.to_string());
    done(err);
    return;
  }
  // Constructing an action sends nothing, so it can simply be dropped if the check below finds an
  // earlier one.
  auto action = std::make_shared<SynProxyTunnel>(container_, *iface_, body->endpoints.front(), proxy);
  {
    std::unique_lock l(mu_);
    for (const auto& a : actions_) {
      // Compared by proxy id alone, so asking a proxy as passive after asking it as active is a
      // duplicate too.
      if (a->proxy().proxy() == proxy.proxy()) {
        // Released before done runs, so the callback may call back into this builder without a
        // deadlock.
        l.unlock();
        HalvoError err(HalvoErrorCode::AlreadyExists, "action to proxy exists");
        TOLM_DEBUG(kTarget, "{} syn proxy {} failed for {}", text_, proxy.to_string(), err.to_string());
        done(err);
        return;
      }
    }
    // Added under the same lock as the duplicate check, and before start, so even a very quick
    // answer finds its action. It stays listed whatever start returns.
    actions_.push_back(action);
  }
  done(action->start(first_box_, std::move(*device), remote_timestamp_, sequence_));
}

// The sender's id selects the action, so one proxy cannot answer for another. The reference is
// copied out and used after the lock is released, because handling the answer creates a tunnel.
HalvoResult<void> ProxyBuilder::on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& sender) {
  SynProxyTunnelRef found;
  {
    std::shared_lock l(mu_);
    for (const auto& a : actions_) {
      if (a->proxy().proxy() == sender) {
        found = a;
        break;
      }
    }
  }
  if (!found) {
    TOLM_DEBUG(kTarget, "{} ignore AckProxy for action {} not found", text_, sender.to_string());
    return HalvoError(HalvoErrorCode::NotFound, "action not exists");
  }
  return found->on_ack_proxy(ack);
}

}  // namespace tolm_yro::tunnel::builder
