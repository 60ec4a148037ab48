/*
 * Chooses the endpoints a builder may try and keeps the state that tells when it is done.
 * Endpoints come only from descriptions whose body signature verifies, then are filtered, capped
 * and merged. The state cell starts in connecting and is left once; leaving takes the waiters and
 * the proxy builder out under the lock and wakes the waiters after it, and they read the final
 * state back from the cell. A wait can also be given a time limit, where the first of outcome and
 * timer is reported.
 */
#include <algorithm>

#include "tolm_base/crypto/signature.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"
#include "tolm_yro/tunnel/kinds.h"
#include "tolm_yro/types/endpoint_filter.h"

namespace tolm_yro::tunnel::builder {

using tolm_base::HalvoErrorCode;

namespace {

HalvoResult<void> outcome_of(TunnelBuilderState s) {
  if (s == TunnelBuilderState::Establish) return {};
  return HalvoError(HalvoErrorCode::Failed, "builder failed");
}

}  // namespace

std::vector<Endpoint> usable_endpoints(const Device& device, const sn::DeviceCache* verified) {
  std::vector<Endpoint> out;
  const auto* body = tolm_base::objects::object_impl::body_content(device);
  // A description whose body nobody signed could send us dialling anywhere.
  if (body == nullptr) return out;
  // Without a cache the signature is checked afresh on every call.
  if (!(verified != nullptr ? verified->verify_body(device) : sn::verify_device_body(device)).ok()) return out;
  for (const auto& e : body->endpoints) {
    // Only accepted endpoints count towards the cap, so skipped ones take no place.
    if (out.size() == kMaxTriedEndpoints) break;
    if (!types::is_dialable(e)) continue;
    if (!e.is_udp() && !e.is_tcp()) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<Endpoint> caller_endpoints(const Device& caller, const sn::DeviceCache* verified,
                                       const Endpoint& relayed_from) {
  return types::called_endpoints(usable_endpoints(caller, verified), relayed_from);
}

std::vector<Endpoint> known_remote_endpoints(const sn::DeviceCache& cache, const DeviceId& remote,
                                             const std::optional<Device>& known) {
  std::vector<Endpoint> out;
  // The cached peer's endpoints come first; if they fill the cap, nothing from known is added.
  if (auto peer = cache.known_peer(remote)) out = usable_endpoints(*peer, &cache);
  if (!known) return out;
  for (const auto& e : usable_endpoints(*known, &cache)) {
    if (out.size() == kMaxTriedEndpoints) break;
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

// One local and one remote address of the same IP family are enough: IPv4 locals with only IPv6
// remotes give false.
bool may_pair_udp(const stack::YroStack& stack, const std::vector<Endpoint>& remotes, bool static_wan_only) {
  const auto locals = stack.tunnel_kinds().udp_local_endpoints();
  for (const auto& e : remotes) {
    if (!e.is_udp() || (static_wan_only && !e.is_static_wan())) continue;
    for (const auto& local : locals)
      if (local.addr().ip.is_v4() == e.addr().ip.is_v4()) return true;
  }
  return false;
}

uint64_t remote_timestamp_of(const Device& device) {
  // A missing body counts as 0. With a body time of 100 and a latest signature at 250 the result
  // is 250.
  uint64_t body = device.body ? device.body->update_time : 0;
  return std::max(body, device.signs.latest_sign_time());
}

TunnelBuilderState BuilderStateCell::state() const {
  std::shared_lock l(mu_);
  return state_;
}

void BuilderStateCell::wait_establish(ResultDone done) {
  std::optional<types::StateWaiterReceiver> rx;
  TunnelBuilderState now;
  {
    // State check and registration share one lock, so a leave cannot slip between them and strand
    // the waiter.
    std::unique_lock l(mu_);
    now = state_;
    if (state_ == TunnelBuilderState::Connecting) rx.emplace(waiters_.new_waiter());
  }
  if (!rx) {
    done(outcome_of(now));
    return;
  }
  // The callback holds a bare this, so the cell's owner must outlive it; AcceptTunnelBuilder
  // ensures that by keeping itself in done.
  rx->on_ready([this, done = std::move(done)]() mutable {
    const auto s = state();
    // A list dropped unwoken leaves the builder Connecting: that is no
    // success either.
    done(outcome_of(s));
  });
}

bool BuilderStateCell::leave(TunnelBuilderState to) {
  types::StateWaiter woken;
  // Declared outside the lock's scope, so a last reference to the proxy builder is released
  // unlocked.
  ProxyBuilderRef dropped;
  {
    std::unique_lock l(mu_);
    if (state_ != TunnelBuilderState::Connecting) return false;
    state_ = to;
    woken = waiters_.transfer();
    dropped = std::move(proxy_);
  }
  // Must follow the unlock: the waiters call state(), which takes the same mutex.
  woken.wake();
  return true;
}

ProxyBuilderRef BuilderStateCell::proxy() const {
  std::shared_lock l(mu_);
  return state_ == TunnelBuilderState::Connecting ? proxy_ : nullptr;
}

ProxyBuilderRef BuilderStateCell::proxy_or_create(const std::function<ProxyBuilderRef()>& make, bool* created) {
  std::unique_lock l(mu_);
  if (created) *created = false;
  if (state_ != TunnelBuilderState::Connecting) return nullptr;
  if (!proxy_ && make) {
    // make runs under the exclusive lock and must not call back into this cell. If it returns
    // null, a later call tries again.
    proxy_ = make();
    if (created) *created = proxy_ != nullptr;
  }
  return proxy_;
}

void wait_establish_for(const std::function<void(ResultDone)>& wait, types::Scheduler& scheduler,
                        std::chrono::nanoseconds limit, std::function<void(std::optional<HalvoResult<void>>)> done) {
  struct Once {
    std::mutex mu;
    bool fired = false;
    std::function<void(std::optional<HalvoResult<void>>)> done;
    void fire(std::optional<HalvoResult<void>> r) {
      std::function<void(std::optional<HalvoResult<void>>)> f;
      {
        std::lock_guard l(mu);
        if (fired) return;
        fired = true;
        // Moving the callback out lets it run unlocked and frees its captures after the call,
        // though the timer may hold Once for longer.
        f = std::move(done);
      }
      f(std::move(r));
    }
  };
  auto once = std::make_shared<Once>();
  once->done = std::move(done);
  // The wait is registered before the timer, so a builder already finished reports its outcome
  // even with a zero limit.
  wait([once](HalvoResult<void> r) { once->fire(std::move(r)); });
  if (limit < std::chrono::nanoseconds::zero()) limit = std::chrono::nanoseconds::zero();
  // The timer is not cancelled when the outcome wins; it fires later and finds fired set.
  scheduler.call_after(limit, [once] { once->fire(std::nullopt); });
}

}  // namespace tolm_yro::tunnel::builder
