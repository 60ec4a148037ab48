#include "tolm_yro/tunnel/udp.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <random>
#include <utility>

#include "tolm_base/log/log.h"
#include "tolm_yro/types/log_limiter.h"

namespace tolm_yro::tunnel {

using protocol::AckTunnel;
using protocol::DynamicPackage;
using protocol::PackageCmdCode;
using protocol::PingTunnel;
using protocol::PingTunnelResp;
using protocol::SynTunnel;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

// A device description proves an activation only when it is the expected
// device's.
HalvoResult<void> check_device(const Device& device, const DeviceId& expected, std::string_view package) {
  auto id = tolm_base::device_id(device.desc);
  if (!id || *id != expected) {
    return HalvoError(HalvoErrorCode::InvalidInput, fmt::format("{} carries another device's description", package));
  }
  return {};
}

// The remote timestamp a device description carries: its body's update
// time. A description without a body proves no activation.
HalvoResult<uint64_t> remote_timestamp_of(const Device& device, std::string_view package) {
  if (!device.body) {
    return HalvoError(HalvoErrorCode::InvalidInput, fmt::format("{} carries a device without body", package));
  }
  return device.body->update_time;
}

// The package id of the pings that prove a tunnel's remote endpoint: only
// a receiver of what went there can name it back. Never 0, the keeper's
// id for a proven endpoint.
uint32_t fresh_proof_id() {
  std::random_device source;
  uint32_t id = 0;
  while (id == 0) id = source();
  return id;
}

// The package as the type its code names, taken out of a box the tunnel
// owns; another type is our own fault.
template <class P>
P take(DynamicPackage& p) {
  P* got = p.get_if_mut<P>();
  if (got == nullptr) std::abort();
  return std::move(*got);
}

}  // namespace

UdpTunnel::UdpTunnel(TunnelOwnerRef owner, interface::UdpInterface iface, Endpoint remote, ProxyType proxy)
    : iface_(std::move(iface)),
      local_(iface_.local()),
      remote_(std::move(remote)),
      proxy_(std::move(proxy)),
      encode_ctx_(encode_context_of(proxy_)),
      remote_device_(owner->remote()),
      local_device_id_(owner->local_device_id()),
      config_(owner->config()),
      scheduler_(owner->scheduler()),
      text_("UdpTunnel{local:" + local_.to_string() + ",remote:" + remote_.to_string() + "}"),
      proof_id_(fresh_proof_id()),
      state_(Connecting{std::move(owner), {}}) {}

UdpTunnel::~UdpTunnel() = default;

std::shared_ptr<UdpTunnel> UdpTunnel::create(TunnelOwnerRef owner, interface::UdpInterface iface, Endpoint remote,
                                             ProxyType proxy) {
  std::shared_ptr<UdpTunnel> t(new UdpTunnel(std::move(owner), std::move(iface), std::move(remote), std::move(proxy)));
  // Timers hold the tunnel weakly: one that nobody holds any more has
  // nobody to tell.
  std::weak_ptr<UdpTunnel> weak = t;
  t->scheduler_->call_after(t->config_.udp_connect_timeout, [weak] {
    if (auto self = weak.lock()) self->on_connect_timeout();
  });
  return t;
}

std::string UdpTunnel::to_string() const { return text_; }

TunnelState UdpTunnel::report(const State& s) {
  if (std::holds_alternative<Connecting>(s)) return TunnelState::connecting();
  if (const auto* a = std::get_if<Active>(&s)) return TunnelState::active(a->remote_timestamp);
  return TunnelState::dead();
}

TunnelState UdpTunnel::state() const {
  std::shared_lock lock(mu_);
  return report(state_);
}

std::optional<MixAesKey> UdpTunnel::key() const {
  std::shared_lock lock(mu_);
  if (const auto* a = std::get_if<Active>(&state_)) return a->key;
  return std::nullopt;
}

bool UdpTunnel::ptr_eq(const DynamicTunnel& other) const {
  return other.get() == this && other->local().eq(local_) && other->remote().eq(remote_);
}

std::optional<types::StateWaiterReceiver> UdpTunnel::wait_active() {
  std::unique_lock lock(mu_);
  if (auto* c = std::get_if<Connecting>(&state_)) return c->waiters.new_waiter();
  return std::nullopt;
}

HalvoResult<TunnelOwnerRef> UdpTunnel::active(const MixAesKey& key, bool exchange,
                                              std::optional<uint64_t> remote_timestamp) {
  HALVO_TRY(Activation a, activate(key, exchange, remote_timestamp));
  announce(a);
  return std::move(a.owner);
}

HalvoResult<void> UdpTunnel::verify_body(const Device& device) const {
  TunnelOwnerRef owner;
  {
    std::shared_lock lock(mu_);
    if (const auto* c = std::get_if<Connecting>(&state_)) owner = c->owner;
    else if (const auto* a = std::get_if<Active>(&state_)) owner = a->owner;
  }
  if (!owner) return HalvoError(HalvoErrorCode::ErrorState, "tunnel's dead");
  return owner->verify_body(device);
}

HalvoResult<UdpTunnel::Activation> UdpTunnel::activate(const MixAesKey& key, bool exchange,
                                                       std::optional<uint64_t> remote_timestamp) {
  TunnelOwnerRef owner;
  {
    // Most receipts change nothing: an Active tunnel, no newer timestamp,
    // no new key. They take the lock for reading only.
    std::shared_lock lock(mu_);
    if (const auto* a = std::get_if<Active>(&state_)) {
      if ((!remote_timestamp || *remote_timestamp <= a->remote_timestamp) && (!exchange || a->key.same_key(key))) {
        owner = a->owner;
      }
    }
  }
  if (owner) {
    last_active_.store(scheduler_->now(), std::memory_order_release);
    return Activation{std::move(owner), {}, std::nullopt};
  }
  types::StateWaiter to_wake;
  TunnelState former = TunnelState::connecting();
  TunnelState now = former;
  // The key may be stored; every send encrypts with it there.
  key.keep_contexts();
  {
    std::unique_lock lock(mu_);
    if (std::holds_alternative<Dead>(state_)) return HalvoError(HalvoErrorCode::ErrorState, "tunnel's dead");
    if (auto* a = std::get_if<Active>(&state_)) {
      former = TunnelState::active(a->remote_timestamp);
      if (remote_timestamp && a->remote_timestamp < *remote_timestamp) {
        TOLM_DEBUG(kUdpTunnelTarget, "{} update active remote timestamp {}", text_, *remote_timestamp);
        a->remote_timestamp = *remote_timestamp;
      }
      if (exchange && !a->key.same_key(key)) {
        TOLM_DEBUG(kUdpTunnelTarget, "{} active key replaced by the exchange's", text_);
        a->key = key;
      }
      now = TunnelState::active(a->remote_timestamp);
      owner = a->owner;
    } else {
      auto& c = std::get<Connecting>(state_);
      if (!remote_timestamp) return Activation{c.owner, {}, std::nullopt};
      to_wake = c.waiters.transfer();
      owner = c.owner;
      TOLM_SITE_LIMITED_INFO(kUdpTunnelTarget, "{} Connecting=>Active({})", text_, *remote_timestamp);
      state_ = Active{*remote_timestamp, owner, key};
      now = TunnelState::active(*remote_timestamp);
    }
  }
  last_active_.exchange(scheduler_->now(), std::memory_order_acq_rel);
  Activation a{std::move(owner), std::move(to_wake), std::nullopt};
  if (former != now) a.moved.emplace(former, now);
  return a;
}

void UdpTunnel::announce(Activation& a) {
  a.to_wake.wake();
  if (a.moved) {
    const auto [former, now] = *a.moved;
    a.moved.reset();
    a.owner->on_tunnel_state(shared_from_this(), former, now);
  }
}

HalvoResult<void> UdpTunnel::update_key(const MixAesKey& key) {
  key.keep_contexts();
  std::unique_lock lock(mu_);
  auto* a = std::get_if<Active>(&state_);
  if (a == nullptr) return HalvoError(HalvoErrorCode::ErrorState, "not active");
  if (a->key.same_key(key)) return HalvoError(HalvoErrorCode::ErrorState, "same key");
  TOLM_DEBUG(kUdpTunnelTarget, "{} key replaced", text_);
  a->key = key;
  return {};
}

HalvoResult<void> UdpTunnel::on_package_box(PackageBox&& box) {
  auto& packages = box.packages;
  // A box is answered to its source address: one of a thousand pings would
  // make us send a thousand datagrams wherever the sender points.
  if (packages.size() > kMaxBoxPackages)
    return HalvoError(HalvoErrorCode::OutOfLimit, "udp tunnel: a box of more than 64 packages");
  budget_.on_received(box.received_len);
  // A box that carried the remote's description (it activated or renewed
  // the tunnel) has the remote endpoint asked to prove itself, once it is
  // through.
  bool ask_proof = false;
  const bool exchange = !packages.empty() && packages.front().cmd_code() == PackageCmdCode::Exchange;
  // Only the latest ping of a box is answered, once the box is through.
  std::optional<uint32_t> ping;
  const size_t first = exchange ? 1 : 0;
  // What the box's first package made of the tunnel is the box's answer: the
  // receiver keeps a leading Exchange's key only for a first package taken,
  // and a package behind it that fails stops the box without undoing that.
  auto handle = [&](DynamicPackage& p) -> HalvoResult<void> {
    switch (p.cmd_code()) {
      case PackageCmdCode::SynTunnel: {
        const auto& syn = p.as<SynTunnel>();
        if (syn.to_device_id != local_device_id_) {
          return HalvoError(HalvoErrorCode::InvalidInput, "SynTunnel to another device");
        }
        HALVO_CHECK(check_device(syn.from_device_desc, remote_device_, "SynTunnel"));
        HALVO_TRY(uint64_t ts, remote_timestamp_of(syn.from_device_desc, "SynTunnel"));
        // Every check of the description comes before it changes anything:
        // a body its key did not sign makes no Active tunnel and no answer.
        HALVO_CHECK(verify_body(syn.from_device_desc));
        // The answer leaves before the change is reported: what the report
        // sets going (keepers, the container's waiters, the key store's
        // deferred work) would otherwise stand between the caller and the
        // AckTunnel its build waits for, and a wake-up of another thread
        // costs tens of microseconds on a host whose CPUs idle deeply.
        HALVO_TRY(Activation act, activate(box.key, exchange, ts));
        AckTunnel ack;
        ack.sequence = syn.sequence;
        ack.mtu = static_cast<uint16_t>(kUdpTunnelMtu);
        ack.to_device_desc = act.owner->local_device();
        PackageBox answer(remote_device_, box.key);
        answer.push(std::move(ack));
        (void)send_box(answer);
        announce(act);
        HALVO_CHECK(act.owner->on_syn_tunnel(syn));
        ask_proof = true;
        break;
      }
      case PackageCmdCode::AckTunnel: {
        const auto& ack = p.as<AckTunnel>();
        HALVO_CHECK(check_device(ack.to_device_desc, remote_device_, "AckTunnel"));
        HALVO_TRY(uint64_t ts, remote_timestamp_of(ack.to_device_desc, "AckTunnel"));
        HALVO_CHECK(verify_body(ack.to_device_desc));
        HALVO_TRY(TunnelOwnerRef owner, active(box.key, exchange, ts));
        HALVO_CHECK(owner->on_ack_tunnel(ack));
        ask_proof = true;
        break;
      }
      case PackageCmdCode::AckAckTunnel: {
        HALVO_TRY(TunnelOwnerRef owner, active(box.key, exchange, std::nullopt));
        (void)owner;
        break;
      }
      case PackageCmdCode::PingTunnelResp: {
        HALVO_TRY(TunnelOwnerRef owner, active(box.key, exchange, std::nullopt));
        (void)owner;
        if (p.as<PingTunnelResp>().ack_package_id == proof_id_ && !budget_.proven()) {
          TOLM_DEBUG(kUdpTunnelTarget, "{} remote endpoint proven", text_);
          budget_.prove();
        }
        break;
      }
      case PackageCmdCode::PingTunnel: {
        HALVO_TRY(TunnelOwnerRef owner, active(box.key, exchange, std::nullopt));
        (void)owner;
        ping = p.as<PingTunnel>().package_id;
        break;
      }
      case PackageCmdCode::Datagram: {
        HALVO_TRY(TunnelOwnerRef owner, active(box.key, exchange, std::nullopt));
        HALVO_CHECK(owner->on_datagram(take<protocol::Datagram>(p)));
        break;
      }
      case PackageCmdCode::SessionData: {
        HALVO_TRY(TunnelOwnerRef owner, active(box.key, exchange, std::nullopt));
        HALVO_CHECK(owner->on_session_data(take<protocol::SessionData>(p)));
        break;
      }
      case PackageCmdCode::TcpSynConnection: {
        HALVO_TRY(TunnelOwnerRef owner, active(box.key, exchange, std::nullopt));
        HALVO_CHECK(owner->on_udp_tcp_syn_connection(take<protocol::TcpSynConnection>(p)));
        break;
      }
      default:
        // Not a tunnel's to handle; the rest of the box still is.
        TOLM_TRACE(kUdpTunnelTarget, "{} skip package {}", text_, protocol::to_string(p.cmd_code()));
        break;
    }
    return {};
  };
  for (size_t i = first; i < packages.size(); ++i) {
    auto r = handle(packages[i]);
    if (r.ok()) continue;
    if (i == first) return r;
    TOLM_DEBUG(kUdpTunnelTarget, "{} stop box at package {}: {}", text_, protocol::to_string(packages[i].cmd_code()),
               r.error().to_string());
    break;
  }
  if (ping) {
    PingTunnelResp resp;
    resp.ack_package_id = *ping;
    resp.send_time = scheduler_->now();
    (void)send_package(std::move(resp));
  }
  if (ask_proof) ask_for_proof();
  return {};
}

void UdpTunnel::ask_for_proof() {
  if (budget_.proven()) return;
  const uint64_t now = scheduler_->now();
  const auto every = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(kProofPingInterval).count());
  uint64_t last = last_proof_ping_.load(std::memory_order_acquire);
  if (last != 0 && now < last + every) return;
  if (!last_proof_ping_.compare_exchange_strong(last, now, std::memory_order_acq_rel)) return;
  PingTunnel ping;
  ping.package_id = proof_id_;
  ping.send_time = now;
  // From the budget like everything else: a ping nobody asked for is one
  // more datagram to wherever the sender pointed.
  (void)send_one(std::move(ping));
}

protocol::PackageBoxEncodeContext UdpTunnel::encode_context_of(const ProxyType& proxy) {
  protocol::PackageBoxEncodeContext ctx;
  // Through a proxy the box goes without key block or Exchange: the proxy
  // relays under a key the two ends already share.
  ctx.ignore_exchange = !proxy.is_none();
  return ctx;
}

// Sends go under the Active state's key where it lies, the state held for
// reading until the datagrams are with the kernel: a copy of the key for
// each send (and its wipe) cost more than a key change or a reset waiting
// for one send to finish.
HalvoResult<void> UdpTunnel::send_one(DynamicPackage package) {
  std::shared_lock lock(mu_);
  const auto* a = std::get_if<Active>(&state_);
  if (a == nullptr) return HalvoError(HalvoErrorCode::ErrorState, "send packages on tunnel not active");
  TOLM_TRACE(kUdpTunnelTarget, "{} send package {}", text_, protocol::to_string(package.cmd_code()));
  HALVO_TRY(size_t sent, iface_.send_package_list_to(encode_ctx_, remote_device_, a->key,
                                                     std::span<const DynamicPackage>(&package, 1), remote_,
                                                     &budget_));
  (void)sent;
  return {};
}

// Until the remote endpoint is proven every send draws on its budget; one
// the budget held back asks the endpoint again (at most every
// kProofPingInterval), so a proof whose ping or answer was lost comes later.
template <class R>
R UdpTunnel::after_send(R result) {
  if (!result.ok() && !budget_.proven()) ask_for_proof();
  return result;
}

HalvoResult<void> UdpTunnel::send_package(DynamicPackage package) { return after_send(send_one(std::move(package))); }

HalvoResult<size_t> UdpTunnel::send_packages(std::span<DynamicPackage> packages) {
  HalvoResult<size_t> r = size_t{0};
  {
    std::shared_lock lock(mu_);
    const auto* a = std::get_if<Active>(&state_);
    if (a == nullptr) return HalvoError(HalvoErrorCode::ErrorState, "send packages on tunnel not active");
    if (packages.empty()) return size_t{0};
    TOLM_TRACE(kUdpTunnelTarget, "{} send {} packages", text_, packages.size());
    r = iface_.send_packages_to(encode_ctx_, remote_device_, a->key, packages, remote_, &budget_);
  }
  return after_send(std::move(r));
}

HalvoResult<size_t> UdpTunnel::send_box(const PackageBox& box) {
  bool connecting = false;
  {
    std::shared_lock lock(mu_);
    if (std::holds_alternative<Dead>(state_)) return HalvoError(HalvoErrorCode::ErrorState, "tunnel dead");
    connecting = std::holds_alternative<Connecting>(state_);
  }
  // A Connecting tunnel sends only the first boxes of our own builds, to
  // endpoints we chose to try; their resends are the builders' to bound.
  return iface_.send_box_to(encode_ctx_, box, remote_, connecting ? nullptr : &budget_);
}

HalvoResult<size_t> UdpTunnel::send_proof_ping(const MixAesKey& key) {
  {
    std::shared_lock lock(mu_);
    if (!std::holds_alternative<Connecting>(state_)) return HalvoError(HalvoErrorCode::ErrorState, "not connecting");
  }
  if (budget_.proven()) return size_t{0};
  const uint64_t now = scheduler_->now();
  PackageBox ping(remote_device_, key);
  ping.push(PingTunnel{proof_id_, now, 0});
  last_proof_ping_.store(now, std::memory_order_release);
  return iface_.send_box_to(encode_ctx_, ping, remote_);
}

HalvoResult<size_t> UdpTunnel::send_raw_data(std::span<uint8_t> buf) {
  HalvoResult<size_t> r = size_t{0};
  {
    std::shared_lock lock(mu_);
    if (std::holds_alternative<Connecting>(state_)) return HalvoError(HalvoErrorCode::ErrorState, "tunnel not active");
    const auto* a = std::get_if<Active>(&state_);
    if (a == nullptr) return HalvoError(HalvoErrorCode::ErrorState, "tunnel dead");
    r = iface_.send_raw_data(a->key, buf, remote_, &budget_);
  }
  return after_send(std::move(r));
}

HalvoResult<size_t> UdpTunnel::send_raw_data_list(std::span<const std::span<uint8_t>> bufs) {
  HalvoResult<size_t> r = size_t{0};
  {
    std::shared_lock lock(mu_);
    if (std::holds_alternative<Connecting>(state_)) return HalvoError(HalvoErrorCode::ErrorState, "tunnel not active");
    const auto* a = std::get_if<Active>(&state_);
    if (a == nullptr) return HalvoError(HalvoErrorCode::ErrorState, "tunnel dead");
    if (bufs.empty()) return size_t{0};
    r = iface_.send_raw_data_list(a->key, bufs, remote_, &budget_);
  }
  return after_send(std::move(r));
}

void UdpTunnel::reset() {
  State dropped = Dead{};
  {
    std::unique_lock lock(mu_);
    TOLM_SITE_LIMITED_INFO(kUdpTunnelTarget, "{} reset to Dead", text_);
    std::swap(dropped, state_);
  }
  // What the former state held (owner, waiters) goes outside the lock;
  // waiters of a Connecting tunnel read it Dead when they wake.
}

void UdpTunnel::on_connect_timeout() {
  TunnelOwnerRef owner;
  types::StateWaiter to_wake;
  {
    std::unique_lock lock(mu_);
    auto* c = std::get_if<Connecting>(&state_);
    if (c == nullptr) return;
    owner = std::move(c->owner);
    to_wake = c->waiters.transfer();
    state_ = Dead{};
  }
  TOLM_SITE_LIMITED_INFO(kUdpTunnelTarget, "{} dead for connecting timeout", text_);
  to_wake.wake();
  owner->on_tunnel_state(shared_from_this(), TunnelState::connecting(), TunnelState::dead());
}

// ---- keeper ----
//
// At most one keeper runs: it starts when a retain finds none running on
// an Active tunnel, and stops once the count is back at 0 (checking again
// after it let go, so a retain that raced its stop is not left without one)
// or the tunnel left Active. It reports only the death it causes itself.

bool UdpTunnel::try_start_keeper() {
  bool expected = false;
  return keeper_running_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void UdpTunnel::retain_keeper() {
  TOLM_SITE_LIMITED_INFO(kUdpTunnelTarget, "{} retain keeper", text_);
  keeper_count_.fetch_add(1, std::memory_order_acq_rel);
  if (!try_start_keeper()) return;
  TunnelOwnerRef owner;
  {
    std::shared_lock lock(mu_);
    if (const auto* a = std::get_if<Active>(&state_)) owner = a->owner;
  }
  if (!owner) {
    keeper_running_.store(false, std::memory_order_release);
    return;
  }
  std::weak_ptr<UdpTunnel> weak = weak_from_this();
  auto interval = config_.udp_ping_interval;
  auto timeout = config_.udp_ping_timeout;
  // The first check is due one interval on: a check right away would find
  // the tunnel just active, with nothing to send or to end, and posting it
  // woke the scheduler's thread from the thread that made the tunnel Active
  // (a receive thread in the middle of a build), at a cost of tens of
  // microseconds there.
  scheduler_->call_after(interval, [weak, owner, interval, timeout] {
    if (auto self = weak.lock()) self->keeper_step(owner, interval, timeout);
  });
}

void UdpTunnel::release_keeper() {
  TOLM_SITE_LIMITED_INFO(kUdpTunnelTarget, "{} release keeper", text_);
  uint32_t n = keeper_count_.load(std::memory_order_acquire);
  while (n > 0 && !keeper_count_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
}

void UdpTunnel::keeper_step(TunnelOwnerRef owner, stack::Duration interval, stack::Duration timeout) {
  if (keeper_count_.load(std::memory_order_acquire) == 0) {
    keeper_running_.store(false, std::memory_order_release);
    if (keeper_count_.load(std::memory_order_acquire) == 0 || !try_start_keeper()) return;
  }
  bool active;
  {
    std::shared_lock lock(mu_);
    active = std::holds_alternative<Active>(state_);
  }
  if (!active) {
    // Reset, or dead by its connecting timeout: reported there, if at all.
    keeper_running_.store(false, std::memory_order_release);
    return;
  }
  const uint64_t now = scheduler_->now();
  const uint64_t last = last_active();
  const auto interval_us = std::chrono::duration_cast<std::chrono::microseconds>(interval).count();
  const auto timeout_us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  if (now > last) {
    const uint64_t idle = now - last;
    if (idle > static_cast<uint64_t>(timeout_us)) {
      std::optional<TunnelState> left;
      {
        std::unique_lock lock(mu_);
        if (const auto* a = std::get_if<Active>(&state_)) {
          left = TunnelState::active(a->remote_timestamp);
          TOLM_SITE_LIMITED_INFO(kUdpTunnelTarget, "{} dead for ping timeout", text_);
          state_ = Dead{};
        }
      }
      keeper_running_.store(false, std::memory_order_release);
      // The report names the Active state the tunnel left, with the
      // timestamp it had then.
      if (left) owner->on_tunnel_state(shared_from_this(), *left, TunnelState::dead());
      return;
    }
    if (idle > static_cast<uint64_t>(interval_us) && keeper_count_.load(std::memory_order_acquire) > 0) {
      TOLM_DEBUG(kUdpTunnelTarget, "{} send ping", text_);
      PingTunnel ping;
      ping.send_time = now;
      // To an endpoint not proven yet the keeper's ping asks for the proof
      // too, and draws on its budget as every send there does.
      if (!budget_.proven()) {
        ping.package_id = proof_id_;
        last_proof_ping_.store(now, std::memory_order_release);
      }
      (void)send_one(std::move(ping));
    }
  }
  std::weak_ptr<UdpTunnel> weak = weak_from_this();
  scheduler_->call_after(interval, [weak, owner = std::move(owner), interval, timeout]() mutable {
    if (auto self = weak.lock()) self->keeper_step(std::move(owner), interval, timeout);
  });
}

}  // namespace tolm_yro::tunnel
