/*
 * Keeps the tunnels to one remote device and decides, through a state of Connecting, Active or
 * Dead, which of them carries its packages. build_send starts a builder when none is running;
 * tunnels then report through on_tunnel_state, which moves the state, picks the default tunnel and
 * wakes those waiting. Incoming boxes go to the tunnel of their endpoint pair, while the package
 * handlers hand contents on to the stack's stream, datagram and chunk layers. State, tunnel map
 * and last_update_ are guarded together by mu_; tunnels to reset and waiters to wake are collected
 * under it and acted on after it is released. The stack is held weakly, so work that needs it
 * fails or falls back once it is gone.
 */
#include "tolm_yro/tunnel/container.h"

#include <array>
#include <mutex>

#include "tolm_base/base/time.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/dht/node.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/tunnel/chunk_raw_data.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/sn/sn_cache.h"
#include "tolm_yro/tunnel/kinds.h"
#include "tolm_yro/tunnel/stream_packages.h"
#include "tolm_yro/types/endpoint_filter.h"
#include "tolm_yro/types/log_limiter.h"

namespace tolm_yro::tunnel {

using protocol::DynamicPackage;
using protocol::PackageBox;
using protocol::PackageCmdCode;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

// Bounds one plaintext send, raw data header included: send_plaintext_on encodes into a buffer of
// this size, and a package that does not fit is not split.
constexpr size_t kUdpPlaintextLen = 1472;

// The body's update time serves as the version of a remote: a later one replaces what was built
// under an earlier one. Without a body there is no version, and on_called refuses such a caller.
std::optional<uint64_t> body_time(const Device& d) {
  if (!d.body) return std::nullopt;
  return d.body->update_time;
}

bool is_udp_tunnel(const DynamicTunnel& t) { return t->local().is_udp(); }

// The reverse endpoints of one SnCalled that are dialled back at most.
constexpr size_t kMaxReverseEndpoints = 16;

}  // namespace

// ---- BuildTunnelParams ------------------------------------------------------------

std::string BuildTunnelParams::to_string() const {
  // An absent list prints as None and an empty one as Some([]), because sn_list treats the two
  // differently.
  std::string sn = "None";
  if (remote_sn) {
    sn = "Some([";
    for (size_t i = 0; i < remote_sn->size(); ++i) sn += (i ? ", " : "") + (*remote_sn)[i].to_string();
    sn += "])";
  }
  return "BuildTunnelParams{remote_sn: " + sn + ", remote_desc:" + (remote_desc ? "true" : "false") + "}";
}

// Picks the SN closest to the remote by DHT distance, from the first source that has any: the
// device description, then remote_sn, then the stack's SN cache. Sources are not merged: with A in
// the description and B and C in remote_sn, only A is considered.
std::optional<DeviceId> BuildTunnelParams::nearest_sn(const stack::YroStack& stack) const {
  auto id = tolm_base::device_id(remote_const);
  if (!id.ok()) return std::nullopt;
  std::vector<DeviceId> candidates;
  auto cached = stack.device_cache().get(*id);
  // A cached description hides remote_desc completely. If the cached one has no body or an empty
  // list, the search moves on to remote_sn and does not come back to remote_desc.
  const Device* desc = cached ? &*cached : (remote_desc ? &*remote_desc : nullptr);
  // A description without body has no list: the other sources are asked.
  if (desc != nullptr && desc->body) candidates = desc->body->content.sn_list;
  if (candidates.empty() && remote_sn && !remote_sn->empty()) candidates = *remote_sn;
  if (candidates.empty()) {
    auto list = stack.sn_cache().get();
    if (list) candidates = *list;
  }
  std::optional<DeviceId> best;
  tolm_base::ObjectId best_distance;
  for (const auto& c : candidates) {
    const tolm_base::ObjectId d = dht::DhtNode::distance(c, *id);
    // Strictly smaller, so of two candidates at the same distance the earlier in the list wins.
    if (!best || d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

// Unlike in nearest_sn, a remote_sn that is present but empty wins over the cache and gives an
// empty list. nullopt means that neither source has a list; an empty result can also mean that the
// excluded device was the only entry.
std::optional<std::vector<DeviceId>> BuildTunnelParams::sn_list(const stack::YroStack& stack,
                                                                const DeviceId& excluded) const {
  std::optional<std::vector<DeviceId>> list = remote_sn ? remote_sn : stack.sn_cache().get();
  if (!list) return std::nullopt;
  std::vector<DeviceId> out;
  for (auto& id : *list)
    if (!(id == excluded)) out.push_back(id);
  return out;
}

// ---- creation and accessors -----------------------------------------------------------

TunnelContainer::TunnelContainer(const WeakYroStack& stack, Device remote_desc, DeviceId remote, TunnelConfig config,
                                 uint32_t sequence_start, uint64_t now)
    : stack_(stack),
      config_(std::move(config)),
      remote_desc_(std::move(remote_desc)),
      remote_(std::move(remote)),
      sequence_(types::TempSeqGenerator::starting_at_for_test(sequence_start)),
      last_update_(now),
      state_(Connecting{}) {}

// The new container starts Connecting without a builder. It stays that way until build_send or
// install_accept_builder supplies one, a tunnel reports Active, or a timeout armed by
// spawn_idle_timeout ends it.
std::shared_ptr<TunnelContainer> TunnelContainer::create(const WeakYroStack& stack, Device remote_desc,
                                                         TunnelConfig config) {
  auto s = stack.lock();
  const uint64_t now = s ? s->scheduler()->now() : tolm_base::halvo_time_now();
  // Turns the clock's microseconds into Unix seconds: a clock 2,500,000 past kUnixEpochTime gives
  // 2. A clock at or before that point gives 0, where the unsigned subtraction would otherwise
  // wrap.
  const uint64_t unix_secs = now > tolm_base::base::time::kUnixEpochTime
                                 ? (now - tolm_base::base::time::kUnixEpochTime) / 1000000
                                 : 0;
  const uint32_t start = types::TempSeqGenerator::start_at(types::wall_time_from_unix_secs(unix_secs));
  auto id = tolm_base::device_id(remote_desc.desc);
  // A description whose id cannot be computed does not fail the creation; remote_ is then a
  // default DeviceId.
  DeviceId remote = id.ok() ? *id : DeviceId();
  return std::make_shared<TunnelContainer>(stack, std::move(remote_desc), std::move(remote), std::move(config),
                                           start, now);
}

stack::YroStackRef TunnelContainer::upgrade() const { return stack_.lock(); }

// Takes the scheduler's clock, so last_update_ and the time of death follow a clock moved by hand.
// The system clock steps in only when the stack is gone.
uint64_t TunnelContainer::now() const {
  auto s = upgrade();
  return s ? s->scheduler()->now() : tolm_base::halvo_time_now();
}

std::string TunnelContainer::to_string() const {
  auto s = upgrade();
  return "TunnelContainer{local:" + (s ? s->local_device_id().to_string() : std::string()) +
         ", remote:" + remote_.to_string() + "}";
}

std::shared_ptr<types::Scheduler> TunnelContainer::scheduler() const {
  auto s = upgrade();
  return s ? s->scheduler() : nullptr;
}

// Prefers the device held by the SN client's ping over the stack's own description. With the stack
// gone the result is an empty Device, not an error.
Device TunnelContainer::local_device() const {
  auto s = upgrade();
  if (!s) return Device{};
  auto ping = s->sn_client().ping();
  return ping ? ping->current_local_device() : s->local_desc();
}

DeviceId TunnelContainer::local_device_id() const {
  auto s = upgrade();
  return s ? s->local_device_id() : DeviceId();
}

TempSeq TunnelContainer::generate_sequence() { return sequence_.generate(); }

// A snapshot: another thread can change the state as soon as the lock is released, so decisions
// that depend on it are made under mu_ elsewhere.
TunnelState TunnelContainer::state() const {
  std::shared_lock lock(mu_);
  if (auto* a = std::get_if<Active>(&state_)) return TunnelState::active(a->remote_timestamp);
  if (std::holds_alternative<Dead>(state_)) return TunnelState::dead();
  return TunnelState::connecting();
}

uint64_t TunnelContainer::last_update() const {
  std::shared_lock lock(mu_);
  return last_update_;
}

// Tells whether a Dead container has been idle long enough and is held by nobody else. A pending
// connect timeout also holds a reference and so delays this. With since 100 and idle 50, 149 is
// too early and 150 is enough; a now before since gives false, which also keeps the subtraction
// from wrapping.
bool TunnelContainer::is_unheld_dead_since(uint64_t now, uint64_t idle) const {
  // The manager's map holds one reference and the caller's look-up one more.
  if (weak_from_this().use_count() > 2) return false;
  std::shared_lock lock(mu_);
  auto* d = std::get_if<Dead>(&state_);
  return d != nullptr && now >= d->since && now - d->since >= idle;
}

bool TunnelContainer::is_unbuilt_connecting() const {
  if (ever_active()) return false;
  std::shared_lock lock(mu_);
  auto* c = std::get_if<Connecting>(&state_);
  return c != nullptr && !c->builder;
}

// ---- tunnels ------------------------------------------------------------------------

DynamicTunnel TunnelContainer::tunnel_of(const EndpointPair& pair) const {
  // Null means that no tunnel exists for the pair. Package boxes and accepted TCP interfaces then
  // create one, while raw data is refused.
  std::shared_lock lock(mu_);
  auto it = tunnels_.find(pair);
  return it == tunnels_.end() ? nullptr : it->second;
}

// Copies the references, so the caller can walk them without mu_ while the map changes.
std::vector<DynamicTunnel> TunnelContainer::tunnels() const {
  std::shared_lock lock(mu_);
  std::vector<DynamicTunnel> out;
  for (auto& [k, t] : tunnels_) out.push_back(t);
  return out;
}

// Finds or makes the tunnel of a pair; the bool is true only when this call made it. Look-up and
// insertion share one exclusive lock, so two threads asking for the same pair get the same tunnel.
HalvoResult<std::pair<DynamicTunnel, bool>> TunnelContainer::create_tunnel(const EndpointPair& pair,
                                                                           const ProxyType& proxy) {
  TOLM_TRACE(kContainerTarget, "{} try create tunnel on {}", to_string(), pair.to_string());
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  // A remote endpoint equal to one of the stack's own local endpoints would be a tunnel to itself.
  // It is refused before the map is touched.
  for (const auto& ep : s->tunnel_kinds().local_endpoints()) {
    if (ep.eq(pair.remote)) {
      TOLM_TRACE(kContainerTarget, "{} ignore creat tunnel on {} for remote is self", to_string(), pair.to_string());
      return HalvoError(HalvoErrorCode::InvalidInput, "remote is self");
    }
  }
  auto self = shared_from_this();
  std::unique_lock lock(mu_);
  auto it = tunnels_.find(pair);
  if (it != tunnels_.end()) {
    TOLM_TRACE(kContainerTarget, "{} create tunnel return existing tunnel", to_string());
    return std::make_pair(it->second, false);
  }
  // The local endpoint's protocol picks the kind, and proxy reaches UDP tunnels only. The factory
  // runs with mu_ held, so it must not call methods that lock it again, such as state() or
  // tunnel_of().
  HalvoResult<DynamicTunnel> made = pair.local.is_tcp() ? s->tunnel_kinds().new_tcp_tunnel(self, pair)
                                                        : s->tunnel_kinds().new_udp_tunnel(self, pair, proxy);
  // On failure nothing has been inserted, so a later call for the same pair tries again.
  if (!made.ok()) return std::move(made).error();
  TOLM_SITE_LIMITED_INFO(kContainerTarget, "{} tunnel newly created on {} ", to_string(), pair.to_string());
  tunnels_.emplace(pair, *made);
  return std::make_pair(*made, true);
}

// An Active container returns its chosen default. The two failures differ: ErrorState means Dead,
// NotFound means still connecting with nothing usable.
HalvoResult<DynamicTunnel> TunnelContainer::default_tunnel() const {
  std::shared_lock lock(mu_);
  if (auto* a = std::get_if<Active>(&state_)) return a->default_tunnel;
  if (std::holds_alternative<Dead>(state_)) return HalvoError(HalvoErrorCode::ErrorState, "tunnel's dead");
  // Before the container is Active, a UDP tunnel that is already active can carry packages. The
  // first in map order is taken; an active TCP tunnel is passed over here.
  for (auto& [pair, t] : tunnels_) {
    if (pair.local.is_udp() && t->state().is_active()) return t;
  }
  return HalvoError(HalvoErrorCode::NotFound, "no default tunnel");
}

HalvoResult<DynamicTunnel> TunnelContainer::default_udp_tunnel() const {
  HALVO_TRY(auto t, default_tunnel());
  if (!is_udp_tunnel(t)) return HalvoError(HalvoErrorCode::NotMatch, "default tunnel not udp");
  return t;
}

// Prefers an active TCP tunnel with a known remote port, then one with port 0, then a package
// stream if a UDP tunnel is active. An active UDP tunnel beside an active TCP one with port 0
// therefore still gives Tcp. It takes no lock itself, so the caller must keep the map from
// changing.
StreamTunnelChoice TunnelContainer::select_stream_tunnel(uint64_t remote_timestamp, const TunnelMap& tunnels) {
  DynamicTunnel fallback;
  bool package = false;
  for (const auto& [pair, t] : tunnels) {
    if (!t->state().is_active()) continue;
    if (pair.local.is_tcp()) {
      if (t->remote().addr().port != 0)
        return StreamTunnelChoice{StreamTunnelChoice::Kind::Tcp, t, remote_timestamp};
      // Port 0 gives no address to dial, so this tunnel is only remembered while the loop looks
      // for a better one.
      if (!fallback) fallback = t;
    } else {
      package = true;
    }
  }
  if (fallback) return StreamTunnelChoice{StreamTunnelChoice::Kind::Tcp, fallback, remote_timestamp};
  if (package) return StreamTunnelChoice{StreamTunnelChoice::Kind::Package, nullptr, remote_timestamp};
  return StreamTunnelChoice{};
}

// Moves Active to Dead only if the caller's view is still current. With last_update_ at 200, a
// call that passes 150 is refused because something happened in between; active_timestamp must
// also equal the one the container is Active under.
HalvoResult<void> TunnelContainer::mark_dead(uint64_t active_timestamp, uint64_t last_update) {
  TOLM_SITE_LIMITED_INFO(kContainerTarget, "{} mark dead with active timestamp {} last_update {}", to_string(),
                         active_timestamp, last_update);
  const std::string text = to_string();
  const uint64_t t = now();
  std::vector<DynamicTunnel> to_reset;
  {
    std::unique_lock lock(mu_);
    if (last_update_ > last_update) {
      TOLM_SITE_LIMITED_INFO(kContainerTarget, "{} ignore mark dead for updated", text);
      return HalvoError(HalvoErrorCode::ErrorState, "tunnel has updated");
    }
    if (std::holds_alternative<Connecting>(state_))
      return HalvoError(HalvoErrorCode::ErrorState, "tunnel's connecting");
    if (std::holds_alternative<Dead>(state_)) return HalvoError(HalvoErrorCode::ErrorState, "tunnel's dead");
    auto& a = std::get<Active>(state_);
    // A container whose default is a TCP tunnel is not ended this way; it stays Active until a
    // tunnel's own report, a newer caller or close() changes it.
    if (a.default_tunnel->local().is_tcp()) {
      TOLM_SITE_LIMITED_INFO(kContainerTarget, "{} ignore mark dead for tcp default", text);
      return HalvoError(HalvoErrorCode::ErrorState, "default tcp tunnel");
    }
    if (a.remote_timestamp != active_timestamp) return HalvoError(HalvoErrorCode::ErrorState, "tunnel's active");
    TOLM_SITE_LIMITED_INFO(kContainerTarget, "{} Active({})=>Dead", text, a.remote_timestamp);
    // Read out before state_ is assigned, because a refers into the variant and is invalid
    // afterwards.
    const uint64_t former = a.remote_timestamp;
    last_update_ = t;
    state_ = Dead{former, t};
    // Tunnels leave the map under the lock and are reset after it. Should a reset lead to a
    // report, on_tunnel_state can take mu_ and finds the tunnel no longer registered.
    for (auto& [k, tun] : tunnels_) to_reset.push_back(tun);
    tunnels_.clear();
  }
  for (auto& tun : to_reset) tun->reset();
  return {};
}

// Ends the container from whatever state it is in. Dead takes last_update_ as its time, so the
// idle period counts from the last change and not from the moment of closing.
void TunnelContainer::close() {
  std::vector<DynamicTunnel> taken;
  types::StateWaiter waiter;
  {
    std::unique_lock lock(mu_);
    // The default is collected by itself too, so it gets its reset even when the map no longer
    // holds it.
    if (auto* a = std::get_if<Active>(&state_)) taken.push_back(a->default_tunnel);
    // Moved out before state_ is overwritten, which would destroy it, and woken after the lock:
    // the callbacks from wait_active call state(), which takes mu_.
    if (auto* c = std::get_if<Connecting>(&state_)) waiter = c->waiter.transfer();
    for (auto& [k, t] : tunnels_) taken.push_back(t);
    tunnels_.clear();
    state_ = Dead{std::nullopt, last_update_};
  }
  waiter.wake();
  for (auto& t : taken) t->reset();
}

// ---- a tunnel's report ------------------------------------------------------------------

void TunnelContainer::on_tunnel_state(const DynamicTunnel& tunnel, TunnelState former, TunnelState now_state) {
  // Formatting the ids costs more than the rest of a state change: only for
  // a line that is written.
  auto text = [this] { return to_string(); };
  // A report is handled in two steps. Under mu_ the map, the state and the default are settled and
  // follow-up work is only noted down; after the lock, waiters are woken, the keeper moves and
  // tunnels are reset. A report that is neither Active nor Dead changes nothing.
  const EndpointPair pair{tunnel->local(), tunnel->remote()};
  const uint64_t t = now();
  std::vector<DynamicTunnel> to_reset;
  types::StateWaiter waiter;
  DynamicTunnel released;
  DynamicTunnel retained;
  bool became_active = false;

  if (now_state.is_active()) {
    const uint64_t s = now_state.remote_timestamp();
    std::unique_lock lock(mu_);
    auto it = tunnels_.find(pair);
    // A matching pair is not enough: the reporting tunnel may have been dropped and the pair taken
    // by a newer one. Such a late report must not change the state, so its sender is reset.
    if (it == tunnels_.end() || !it->second->ptr_eq(tunnel)) {
      TOLM_SITE_LIMITED_WARN(kContainerTarget, "{} reset tunnel {} for not in ep map", text(), tunnel->to_string());
      to_reset.push_back(tunnel);
    } else {
      for (auto e = tunnels_.begin(); e != tunnels_.end();) {
        auto st = e->second->state();
        // Tunnels active under an older timestamp belong to an earlier version of the remote. A
        // report with 200 drops one active at 150 and keeps one at 200, as well as those not
        // active yet. A tunnel's state is read here with mu_ held, so a tunnel must not hold a
        // lock of its own that state() needs while it reports.
        if (st.is_active() && st.remote_timestamp() < s) {
          to_reset.push_back(e->second);
          e = tunnels_.erase(e);
        } else {
          ++e;
        }
      }
      if (auto* c = std::get_if<Connecting>(&state_)) {
        TOLM_SITE_LIMITED_INFO(kContainerTarget, "{} connecting=>active with default {}", text(), tunnel->to_string());
        // Has to come before the assignment below, which destroys Connecting together with its
        // waiter and its reference to the builder.
        waiter = c->waiter.transfer();
        state_ = Active{s, tunnel};
        last_update_ = t;
        retained = tunnel;
        became_active = true;
      } else if (std::holds_alternative<Dead>(state_)) {
        TOLM_SITE_LIMITED_INFO(kContainerTarget, "{} dead=>active with default {}", text(), tunnel->to_string());
        // No builder is needed for this: a package box can create a tunnel while the container is
        // Dead, and that tunnel becoming active revives the container.
        state_ = Active{s, tunnel};
        last_update_ = t;
        retained = tunnel;
        became_active = true;
      } else {
        auto& a = std::get<Active>(state_);
        const DynamicTunnel& d = a.default_tunnel;
        bool change = false;
        // A newer timestamp is taken even when the default itself reports it. In that case only
        // the timestamp and last_update_ change, and the keeper stays where it is.
        if (a.remote_timestamp < s) {
          change = true;
        } else if (!d->ptr_eq(tunnel)) {
          // Without a newer timestamp the default changes only for a preferred path. A default
          // through a proxy gives way to a tunnel without one, whatever their protocols; otherwise
          // UDP replaces TCP, and a TCP tunnel with a known remote port replaces one with port 0.
          // In other cases the present default stays, so equal tunnels do not keep displacing each
          // other.
          if (!d->proxy().is_none()) {
            change = tunnel->proxy().is_none();
          } else if (tunnel->local().is_udp() && d->local().is_tcp()) {
            change = true;
          } else if (tunnel->local().is_tcp() && tunnel->remote().addr().port != 0 && d->remote().addr().port == 0) {
            change = true;
          }
        }
        if (change) {
          TOLM_SITE_LIMITED_INFO(kContainerTarget, "{} change default from {} to {}", text(), d->to_string(),
                                 tunnel->to_string());
          if (!d->ptr_eq(tunnel)) {
            // Copied before state_ is assigned, because d refers to the tunnel inside the old
            // state.
            released = d;
            retained = tunnel;
          }
          state_ = Active{s, tunnel};
          last_update_ = t;
        }
      }
    }
  } else if (now_state.is_dead()) {
    std::unique_lock lock(mu_);
    auto it = tunnels_.find(pair);
    // Only the registered tunnel is removed; a late Dead report from one that was already replaced
    // leaves its successor alone.
    if (it != tunnels_.end() && it->second->ptr_eq(tunnel)) {
      TOLM_SITE_LIMITED_INFO(kContainerTarget, "{} remove tunnel {}", text(), tunnel->to_string());
      tunnels_.erase(it);
      auto* a = std::get_if<Active>(&state_);
      // A tunnel that was active under the container's current timestamp takes the whole container
      // down, whether or not it was the default. With the container Active at 200, a tunnel
      // formerly active at 200 ends it, while one at 150, or one that did not get past connecting,
      // only loses its map entry.
      if (former.is_active() && a != nullptr && a->remote_timestamp == former.remote_timestamp()) {
        // Taken before state_ becomes Dead, so the old default's keeper can still be released
        // below.
        released = a->default_tunnel;
        TOLM_SITE_LIMITED_INFO(kContainerTarget, "{} active=>dead for tunnel {} dead", text(), tunnel->to_string());
        for (auto& [k, tun] : tunnels_) to_reset.push_back(tun);
        tunnels_.clear();
        last_update_ = t;
        state_ = Dead{former.remote_timestamp(), t};
      }
    }
  }
  // Waiters run first and already see the new state, ahead of any keeper change or reset.
  waiter.wake();
  // The keeper follows the default: the old one lets go before the new one takes it. A first or
  // revived default is only retained, and the default of a container that just died is only
  // released.
  if (released) released->release_keeper();
  if (retained) retained->retain_keeper();
  for (auto& tun : to_reset) tun->reset();
  // A build is done: the key store's hashing that can wait runs after it.
  if (became_active) {
    // Nothing here clears this flag again, so is_unbuilt_connecting stays false from now on.
    // Relaxed order is enough because no other data is published through it.
    ever_active_.store(true, std::memory_order_relaxed);
    if (auto s = upgrade(); s && s->scheduler()) {
      // The task captures its own key store object and neither the stack nor this container, so
      // waiting work does not keep them alive.
      s->scheduler()->post([keys = s->keystore()] { keys.complete_windows(); });
    }
  }
}

// ---- sending ----------------------------------------------------------------------

HalvoResult<void> TunnelContainer::send_packages(std::vector<DynamicPackage> packages) {
  // Unlike build_send, this starts no builder and keeps nothing back: without a usable default
  // tunnel its error is returned at once.
  HALVO_TRY(auto t, default_tunnel());
  // The tunnel returns how many packages went out. If 3 of 5 did, the caller gets Pending with "2
  // of 5 packages unsent".
  HALVO_TRY(size_t sent, t->send_packages(packages));
  // Packages some of which did not go out arrive only if sent again; the
  // caller must not take that for success.
  if (sent < packages.size()) {
    return HalvoError(HalvoErrorCode::Pending,
                      std::to_string(packages.size() - sent) + " of " + std::to_string(packages.size()) +
                          " packages unsent");
  }
  return {};
}

// Passes on the default tunnel's own result; like send_packages it does not start a build.
HalvoResult<void> TunnelContainer::send_package(DynamicPackage package) {
  HALVO_TRY(auto t, default_tunnel());
  return t->send_package(std::move(package));
}

namespace {
// Encodes one package behind space left for the tunnel's raw data header and sends both as one
// piece. An encoding error is returned as it is, while a send error becomes Failed with the
// original text.
HalvoResult<void> send_plaintext_on(const DynamicTunnel& t, const DynamicPackage& package) {
  std::vector<uint8_t> buf(kUdpPlaintextLen, 0);
  const size_t h = t->raw_data_header_len();
  HALVO_TRY(auto rest, protocol::encode_single_package(package, protocol::MutBytes(buf.data() + h, buf.size() - h)));
  // rest is the unused tail of the buffer, so the difference covers header space and package. With
  // a header of 10 bytes and 100 bytes encoded, rest holds 1362 and used is 110.
  const size_t used = buf.size() - rest.size();
  auto sent = t->send_raw_data(std::span<uint8_t>(buf.data(), used));
  if (!sent.ok()) return HalvoError(HalvoErrorCode::Failed, sent.error().to_string());
  return {};
}
}  // namespace

HalvoResult<void> TunnelContainer::send_plaintext(const DynamicPackage& package) {
  HALVO_TRY(auto t, default_tunnel());
  return send_plaintext_on(t, package);
}

// Sends at once when the container is Active; otherwise makes sure that a build is running and
// returns Pending. The package is neither queued nor given to the builder, so a caller who needs
// it delivered sends it again once wait_active reports Active.
HalvoResult<void> TunnelContainer::build_send(DynamicPackage package, BuildTunnelParams params, bool plaintext) {
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  DynamicTunnel tunnel;
  builder::TunnelBuilderRef started;
  {
    std::unique_lock lock(mu_);
    if (auto* a = std::get_if<Active>(&state_)) {
      // Copied out so that the send itself runs without mu_.
      tunnel = a->default_tunnel;
    } else if (std::holds_alternative<Dead>(state_)) {
      // The builder only reads the container; it is made under the lock so
      // two senders never start two.
      started = s->builder_factory().connect_tunnel(shared_from_this(), params);
      last_update_ = now();
      state_ = Connecting{types::StateWaiter(), started};
    } else {
      auto& c = std::get<Connecting>(state_);
      // A build that is already running is left alone: params of this call are not used and the
      // caller just gets Pending.
      if (!c.builder) {
        started = s->builder_factory().connect_tunnel(shared_from_this(), params);
        c.builder = started;
      }
    }
  }
  if (tunnel) {
    // Two texts built per package sent: only when traced.
    if (tolm_base::log::level_enabled(tolm_base::log::LogLevel::Trace)) {
      TOLM_TRACE(kContainerTarget, "{} send packages from {}", to_string(), tunnel->to_string());
    }
    if (plaintext) return send_plaintext_on(tunnel, package);
    return tunnel->send_package(std::move(package));
  }
  if (started) {
    // Done only by the call that starts a build, and before the builder runs, so it does not begin
    // with the remote's former keys. With the cached description gone, nearest_sn works from
    // remote_desc in the params.
    s->keystore().reset_peer(remote_);
    s->device_cache().remove(remote_);
    // Armed before the build starts, while state_ still holds this builder. If the build finished
    // first, spawn_task would find no Connecting state and remember no builder.
    spawn_task();
    started->spawn_build(std::nullopt);
  }
  // Nothing went out: the caller learns that the package waits on a tunnel
  // rather than that it was sent.
  return HalvoError(HalvoErrorCode::Pending, "pending on building tunnel");
}

// ---- waiting ----------------------------------------------------------------------

void TunnelContainer::wait_active(std::function<void(TunnelState)> done) {
  std::optional<types::StateWaiterReceiver> rx;
  {
    std::unique_lock lock(mu_);
    // The check and the registration share one lock, so a state change cannot slip in between and
    // leave the waiter unwoken.
    if (auto* c = std::get_if<Connecting>(&state_)) rx.emplace(c->waiter.new_waiter());
  }
  if (!rx) {
    // Outside Connecting there is nothing to wait for: done runs right here, before this method
    // returns.
    done(state());
    return;
  }
  auto self = shared_from_this();
  // The state is read when the waiter is woken, so done can also receive Dead, for instance after
  // the connect timeout. The callback holds the container alive until then.
  rx->on_ready([self, done = std::move(done)]() { done(self->state()); });
}

void TunnelContainer::spawn_task() {
  auto sched = scheduler();
  // Without a stack there is no clock to wait on, so no timeout is set.
  if (!sched) return;
  auto self = shared_from_this();
  // The timeout belongs to the build now running: when that one went Active
  // and the container died and connects again under a later builder, this
  // timeout would end the later build before its own time is up. Held
  // weakly, compared by owner, so a builder that is gone is never mistaken
  // for a new one.
  std::weak_ptr<builder::TunnelBuilder> started;
  {
    std::shared_lock lock(mu_);
    if (auto* c = std::get_if<Connecting>(&state_)) started = c->builder;
  }
  // The callback holds the container strongly until the timeout fires, even when the build was
  // over long before.
  sched->call_after(config_.connect_timeout, [self, started]() {
    types::StateWaiter waiter;
    bool changed = false;
    {
      std::unique_lock lock(self->mu_);
      auto* c = std::get_if<Connecting>(&self->state_);
      // Two references have the same owner when neither orders before the other. An empty started
      // matches only an empty builder, so a timeout set before any build does nothing once a
      // builder has been installed.
      const bool same = c != nullptr && !started.owner_before(c->builder) && !c->builder.owner_before(started);
      if (same) {
        waiter = c->waiter.transfer();
        const uint64_t t = self->now();
        self->last_update_ = t;
        // Dead carries no timestamp here because this build ended without a remote version it was
        // Active under.
        self->state_ = Dead{std::nullopt, t};
        self->tunnels_.clear();
        changed = true;
      }
    }
    if (changed) {
      TOLM_SITE_LIMITED_INFO(kContainerTarget, "{} dead for connect timeout", self->to_string());
      waiter.wake();
    }
  });
}

void TunnelContainer::spawn_idle_timeout() {
  // Arms the connect timeout for a container that was created but has no builder yet. One that is
  // being built or was once Active is left out, since its builds arm their own timeout.
  if (!is_unbuilt_connecting()) return;
  spawn_task();
}

void TunnelContainer::with_state_locked(const std::function<void(State&, TunnelMap&, uint64_t&)>& f) {
  // Lets the caller change state, map and time in one step under the exclusive lock. f must not
  // call methods that take mu_, such as state() or default_tunnel(), and must transfer the waiter
  // before replacing Connecting, or those waiting are not woken through it.
  std::unique_lock lock(mu_);
  f(state_, tunnels_, last_update_);
}

// ---- package handlings ------------------------------------------------------------------

HalvoResult<void> TunnelContainer::verify_body(const Device& device) const {
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  return s->device_cache().verify_body(device);
}

HalvoResult<void> TunnelContainer::add_device(const DeviceId& id, const Device& device) {
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  // The body is verified before the cache is touched, so a description that fails leaves the
  // cached one in place.
  HALVO_CHECK(s->device_cache().verify_body(device));
  if (!s->device_cache().add(id, device))
    return HalvoError(HalvoErrorCode::InvalidInput, "device desc does not match its id");
  return {};
}

// Accepts the sender's description if the package names this device as its target. The other
// handlers file a description under remote_; here the id is computed from the description itself.
HalvoResult<void> TunnelContainer::on_syn_tunnel(const protocol::SynTunnel& syn) {
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  // A SynTunnel meant for another device proves nothing about its sender here.
  if (!(syn.to_device_id == s->local_device_id()))
    return HalvoError(HalvoErrorCode::InvalidInput, "SynTunnel::to_device_id is not the local device");
  auto id = tolm_base::device_id(syn.from_device_desc.desc);
  if (!id.ok()) return std::move(id).error();
  return add_device(*id, syn.from_device_desc);
}

HalvoResult<void> TunnelContainer::on_ack_tunnel(const protocol::AckTunnel& ack) {
  // The description is filed under the id of this container's remote, so an answer carrying
  // another device's description is refused.
  return add_device(remote_, ack.to_device_desc);
}

// The sender's description is checked and cached before the stream layer sees the package, so an
// error there stops the connection early. Errors of the stream layer are logged and still
// returned.
HalvoResult<void> TunnelContainer::on_tcp_syn_connection(const protocol::TcpSynConnection& syn,
                                                         const interface::AcceptInterface& iface) {
  HALVO_CHECK(add_device(remote_, syn.from_device_desc));
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  auto r = s->stream_packages().on_tcp_syn_connection(shared_from_this(), syn, iface);
  if (!r.ok())
    TOLM_DEBUG(kContainerTarget, "{} handle package {} error {}", to_string(), "TcpSynConnection",
               r.error().to_string());
  return r;
}

// Follows the same order as the SYN handler, with the description taken from the answering side's
// to_device_desc.
HalvoResult<void> TunnelContainer::on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                         const interface::AcceptInterface& iface) {
  HALVO_CHECK(add_device(remote_, ack.to_device_desc));
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  auto r = s->stream_packages().on_tcp_ack_connection(shared_from_this(), ack, iface);
  if (!r.ok())
    TOLM_DEBUG(kContainerTarget, "{} handle package {} error {}", to_string(), "TcpAckConnection",
               r.error().to_string());
  return r;
}

// A request that arrives over UDP has no accepted interface to go with it, so it takes its own
// route into the stream layer.
HalvoResult<void> TunnelContainer::on_udp_tcp_syn_connection(protocol::TcpSynConnection syn) {
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  auto r = s->stream_packages().on_udp_tcp_syn_connection(shared_from_this(), syn);
  if (!r.ok())
    TOLM_DEBUG(kContainerTarget, "{} handle package {} error {}", to_string(), "TcpSynConnection",
               r.error().to_string());
  return r;
}

HalvoResult<void> TunnelContainer::on_session_data(protocol::SessionData data) {
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  auto r = s->stream_packages().on_session_data(shared_from_this(), data);
  if (!r.ok())
    TOLM_DEBUG(kContainerTarget, "{} handle package {} error {}", to_string(), "SessionData", r.error().to_string());
  return r;
}

HalvoResult<void> TunnelContainer::on_datagram(protocol::Datagram datagram) {
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  // The last argument tells the two routes apart: false here, true for a datagram decoded from raw
  // data.
  auto r = s->deliver_datagram(std::move(datagram), shared_from_this(), false);
  if (!r.ok())
    TOLM_DEBUG(kContainerTarget, "{} handle package {} error {}", to_string(), "Datagram", r.error().to_string());
  return r;
}

// The first byte chooses the route: a Datagram is decoded and delivered here, SessionData is
// refused, and other known codes go to the chunk layer with the whole span, command byte included.
HalvoResult<void> TunnelContainer::on_raw_data(std::span<const uint8_t> data) {
  if (data.empty()) return HalvoError(HalvoErrorCode::OutOfLimit, "raw data: empty, no command code");
  HALVO_TRY(auto code, protocol::package_cmd_code_try_from(data[0]));
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  if (code == PackageCmdCode::Datagram) {
    // Starts empty for each call, so no field carries over from an earlier datagram.
    protocol::MergeMap map;
    uint8_t version = 0;
    HALVO_TRY(auto d, DynamicPackage::decode_first(protocol::ConstBytes(data.data(), data.size()), map, version));
    auto* dg = d.first.get_if_mut<protocol::Datagram>();
    if (dg == nullptr) return HalvoError(HalvoErrorCode::InvalidData, "raw data: not a Datagram");
    (void)s->deliver_datagram(std::move(*dg), shared_from_this(), true);
    // The delivery result is dropped, so a datagram that could not be delivered is not reported as
    // bad raw data; a decoding error is.
    return {};
  }
  if (code == PackageCmdCode::SessionData)
    return HalvoError(HalvoErrorCode::NotSupport, "raw data: SessionData is not carried as raw data");
  auto* chunks = s->chunk_raw_data();
  // The chunk layer is optional: a stack without one answers NotFound.
  if (chunks == nullptr) return HalvoError(HalvoErrorCode::NotFound, "channel not exists");
  return chunks->on_raw_data(data, shared_from_this());
}

// ---- incoming traffic ---------------------------------------------------------------------

HalvoResult<void> TunnelContainer::on_udp_package_box(const Endpoint& local, PackageBox&& box,
                                                      const Endpoint& from) {
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  const EndpointPair pair{local, from};
  DynamicTunnel t = tunnel_of(pair);
  if (!t) {
    // create_tunnel looks again under the exclusive lock. If another thread made the tunnel since
    // the look-up above, made.first is that one and no second is created.
    HALVO_TRY(auto made, create_tunnel(pair, ProxyType::none()));
    t = made.first;
  }
  return s->tunnel_kinds().udp_on_package_box(t, std::move(box));
}

HalvoResult<void> TunnelContainer::on_udp_raw_data(const Endpoint& local, const Endpoint& from,
                                                   const history::MixAesKey& key, std::span<const uint8_t> data) {
  // data comes without its raw data header, so the header's length is added back in the size given
  // to udp_active.
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  const EndpointPair pair{local, from};
  // Raw data never makes a tunnel: anyone who saw one datagram of the pair
  // could send it from a new endpoint of its choice.
  DynamicTunnel t = tunnel_of(pair);
  if (!t) return HalvoError(HalvoErrorCode::ErrorState, "raw data from an endpoint without a tunnel");
  (void)s->tunnel_kinds().udp_active(t, key, interface::kRawDataHeaderLen + data.size());
  // Raw data counts only on a tunnel it made Active: a tunnel of that pair
  // that stays Connecting or Dead hands nothing on.
  if (!t->state().is_active()) return HalvoError(HalvoErrorCode::ErrorState, "raw data on a tunnel not active");
  return on_raw_data(data);
}

HalvoResult<void> TunnelContainer::on_tcp_interface(const interface::AcceptInterface& iface,
                                                    const PackageBox& box) {
  const Endpoint& local = iface.local;
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  // The remote side is derived from the local endpoint and not from the accepted connection.
  // Connections accepted on one local endpoint therefore share a single tunnel, whichever port the
  // peer dialled from.
  const EndpointPair pair{local, Endpoint::default_tcp(local)};
  DynamicTunnel t = tunnel_of(pair);
  if (!t) {
    HALVO_TRY(auto made, create_tunnel(pair, ProxyType::none()));
    t = made.first;
  }
  return s->tunnel_kinds().tcp_accept_interface(t, iface, box.packages);
}

// Tries to make accept the builder for a call relayed by an SN. It is installed when the container
// is Dead, has no builder, or is Active under an older timestamp; a connect build in progress
// receives the call instead, and in the remaining cases accept is refused. A refusal is logged and
// returned as success.
HalvoResult<void> TunnelContainer::install_accept_builder(const builder::TunnelBuilderRef& accept,
                                                          uint64_t caller_timestamp, const protocol::SnCalled& called,
                                                          const PackageBox& box, const Endpoint& relayed_from,
                                                          bool stream_case) {
  // These record the decision made under mu_, so logging, resets and calls into builders happen
  // after it is released.
  std::optional<HalvoError> refusal;
  builder::TunnelBuilderRef running;
  bool installed = false;
  std::vector<DynamicTunnel> taken;
  {
    std::unique_lock lock(mu_);
    if (auto* c = std::get_if<Connecting>(&state_)) {
      if (!c->builder) {
        c->builder = accept;
        installed = true;
      } else if (c->builder->kind() == builder::BuilderKind::ConnectTunnel ||
                 c->builder->kind() == builder::BuilderKind::ConnectStream) {
        // This side is already connecting to the caller. Its own build goes on and is handed the
        // call, so the two do not compete for the container.
        running = c->builder;
      } else {
        refusal = HalvoError(HalvoErrorCode::AlreadyExists, "another builder exists");
      }
    } else if (auto* a = std::get_if<Active>(&state_)) {
      // Equal counts as current: Active at 200 refuses a caller at 200, while one at 201 replaces
      // the connection.
      if (a->remote_timestamp >= caller_timestamp) {
        refusal = HalvoError(HalvoErrorCode::ErrorState, "tunnel's active");
      } else {
        last_update_ = now();
        for (auto& [k, t] : tunnels_) taken.push_back(t);
        tunnels_.clear();
        // A fresh waiter loses nobody, because wait_active registers only while the container is
        // Connecting.
        state_ = Connecting{types::StateWaiter(), accept};
        installed = true;
      }
    } else {
      last_update_ = now();
      state_ = Connecting{types::StateWaiter(), accept};
      installed = true;
    }
  }
  if (refusal) {
    if (stream_case)
      TOLM_SITE_LIMITED_INFO(kContainerTarget, "{} ignore accept stream builder {} for {}", to_string(),
                             accept->to_string(), refusal->to_string());
    else
      TOLM_DEBUG(kContainerTarget, "{} ignore accept tunnel builder {} for {}", to_string(), accept->to_string(),
                 refusal->to_string());
    return {};
  }
  if (running) {
    (void)running->on_called(called, box);
    return {};
  }
  for (auto& t : taken) t->reset();
  if (installed) {
    // As in build_send, the timeout comes before the build so that it is tied to this builder.
    // Keys and cached description are not cleared here: on_called has just stored the caller's
    // description, and a removal would lose it.
    spawn_task();
    accept->spawn_build(builder::CallerStart{box, called.active_pn_list, relayed_from});
  }
  return {};
}

// Handles a call that an SN relayed. The first package besides exchanges must be a SynTunnel with
// a device body; what stands behind it decides the rest. Nothing behind it means a plain tunnel or
// a request to dial back, a SYN SessionData means a stream, and anything else is refused.
HalvoResult<void> TunnelContainer::on_called(const protocol::SnCalled& called, const PackageBox& box,
                                             const Endpoint& relayed_from) {
  auto s = upgrade();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  const DynamicPackage* first = box.first_non_exchange();
  const protocol::SynTunnel* syn = first ? first->get_if<protocol::SynTunnel>() : nullptr;
  if (syn == nullptr) return HalvoError(HalvoErrorCode::InvalidInput, "sn called: first package is not SynTunnel");
  // This is the version that install_accept_builder compares with the timestamp of an Active
  // container.
  auto ts = body_time(syn->from_device_desc);
  if (!ts) return HalvoError(HalvoErrorCode::InvalidInput, "sn called: SynTunnel::from_device_desc has no body");
  HALVO_CHECK(on_syn_tunnel(*syn));

  // The package behind the SynTunnel, if any.
  const DynamicPackage* behind = nullptr;
  // Compares addresses, since first points into this list. For Exchange, SynTunnel, SessionData
  // the match is at 1 and behind is entry 2; with the SynTunnel last, the loop ends and behind
  // stays null.
  for (size_t i = 0; i + 1 < box.packages.size(); ++i) {
    if (&box.packages[i] == first) {
      behind = &box.packages[i + 1];
      break;
    }
  }

  if (behind == nullptr) {
    // Listed endpoints ask this side to dial back. No accept builder is installed for that; a
    // tunnel that becomes active reports through on_tunnel_state and changes the state there.
    if (!called.reverse_endpoint_array.empty()) {
      TOLM_SITE_LIMITED_INFO(kContainerTarget, "{} called for reverse connect tunnel", to_string());
      size_t tried = 0;
      // Only TCP endpoints that may be dialled can be connected back to, in
      // the caller's scope; at most 16 are tried, so a caller cannot make us
      // dial a long list.
      for (const auto& r : types::called_endpoints(called.reverse_endpoint_array, relayed_from)) {
        // Skipped endpoints do not use up the limit. Of three UDP endpoints followed by twenty
        // dialable TCP ones, the first sixteen TCP ones are tried.
        if (!r.is_tcp() || !types::is_dialable(r)) continue;
        if (++tried > kMaxReverseEndpoints) break;
        Endpoint local = Endpoint::default_tcp(r);
        auto made = create_tunnel(EndpointPair{local, r}, ProxyType::none());
        // An endpoint that gets no tunnel, for example because it is one of our own, is passed
        // over and the next one is tried. The result of starting the connect is ignored as well.
        if (made.ok()) (void)s->tunnel_kinds().tcp_connect(made->first);
      }
      return {};
    }
    // Made before it is known whether the container will take it; if it is refused or another
    // build is running, it is simply let go.
    auto accept = s->builder_factory().accept_tunnel(shared_from_this(), syn->sequence);
    return install_accept_builder(accept, *ts, called, box, relayed_from, false);
  }

  const auto* data = behind->get_if<protocol::SessionData>();
  if (data == nullptr) return HalvoError(HalvoErrorCode::InvalidInput, "sn called: second package is not SessionData");
  // Only an opening SYN can start a stream through a call. Data without syn_info, or a SYN that
  // also carries ACK, belongs to an exchange already under way.
  if (!data->syn_info || data->is_flags_contain(protocol::SessionData::kAck)) {
    TOLM_DEBUG(kContainerTarget, "{} ignore sn called for sesion data not syn", to_string());
    return HalvoError(HalvoErrorCode::InvalidInput, "session data in sn called should has has syn flag");
  }
  // The SYN has to reach the stream layer first, because the builder looked up next belongs to the
  // stream with this remote and sequence.
  HALVO_CHECK(on_session_data(*data));
  const RemoteSequence key{remote_, data->syn_info->sequence};
  auto accept = s->stream_packages().accept_builder_of(key);
  if (!accept) {
    TOLM_DEBUG(kContainerTarget, "{} ignore accept stream builder for stream of {} no more connecting", to_string(),
               key.to_string());
    // No builder means the stream is past connecting, which is not an error: the call has nothing
    // left to do.
    return {};
  }
  return install_accept_builder(accept, *ts, called, box, relayed_from, true);
}

// Passes a proxy's answer to the running builder. Outside Connecting, or without a builder, nobody
// can use it and the caller gets ErrorState.
HalvoResult<void> TunnelContainer::on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) {
  builder::TunnelBuilderRef b;
  std::optional<HalvoError> err;
  {
    std::shared_lock lock(mu_);
    auto* c = std::get_if<Connecting>(&state_);
    if (c == nullptr) err = HalvoError(HalvoErrorCode::ErrorState, "not connecting");
    else if (!c->builder) err = HalvoError(HalvoErrorCode::ErrorState, "no builder");
    else b = c->builder;
  }
  if (err) {
    TOLM_DEBUG(kContainerTarget, "{} ignore ack proxy from {} for {}", to_string(), proxy.to_string(),
               err->to_string());
    return *err;
  }
  // Called after the shared lock is released, so the builder is free to call back into the
  // container; b keeps it alive even if the state changes meanwhile.
  return b->on_ack_proxy(ack, proxy);
}

}  // namespace tolm_yro::tunnel
