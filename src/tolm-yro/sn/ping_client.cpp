/*
 * Keeps the local device registered with one SN by running ping sessions over the local UDP
 * interfaces. A client goes from Init through Connecting, with a session per usable interface, to
 * Online with a single session that alternates between idle and pinging, and ends Offline or
 * Stopped. Finished sessions come back through sync_session_resp(), which picks the next state.
 * State changes happen under mu_, but waiters are woken and sessions started, ticked and stopped
 * after its release, because their callbacks may take it again. The local description has its own
 * mutex, and the two are not held together.
 */
#include <algorithm>

#include "tolm_base/log/log.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/ping.h"
#include "tolm_yro/sn/sn_cache.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::sn {

using tolm_base::HalvoError;

namespace {

std::string result_debug(const HalvoResult<PingSessionResp>& r) {
  return r.ok() ? "Ok(" + r->debug_string() + ")" : "Err(" + r.error().to_string() + ")";
}

}  // namespace

// Begins Stopped and without a stack: waits report Interrupted, and ticks, pings and answers find
// no session to act on.
PingClient::PingClient(DeviceId sn, Device local_device)
    : sn_id_(std::move(sn)), local_device_(std::move(local_device)), state_(Stopped{}) {}

PingClient::PingClient(WeakStack stack, Durations durations, SeqGenerator gen_seq,
                       std::optional<interface::NetListener> net_listener, size_t sn_index, Device sn, DeviceId sn_id,
                       Device local_device)
    : stack_(std::move(stack)), durations_(durations), gen_seq_(std::move(gen_seq)),
      net_listener_(std::move(net_listener)), sn_index_(sn_index), sn_(std::move(sn)), sn_id_(std::move(sn_id)),
      local_device_(std::move(local_device)), state_(Init{}) {}

std::shared_ptr<PingClient> PingClient::create(WeakStack stack, Durations durations, SeqGenerator gen_seq,
                                               std::optional<interface::NetListener> net_listener, size_t sn_index,
                                               Device sn, Device local_device) {
  auto id = tolm_base::device_id(sn.desc);
  DeviceId sn_id = id.ok() ? *id : DeviceId();
  // The keystore is reset for this SN before a session exists, so the first exchange does not
  // build on what an earlier client left there.
  if (auto s = stack.lock()) s->keystore().reset_peer(sn_id);
  return std::shared_ptr<PingClient>(new PingClient(std::move(stack), durations, std::move(gen_seq),
                                                    std::move(net_listener), sn_index, std::move(sn),
                                                    std::move(sn_id), std::move(local_device)));
}

std::string PingClient::to_string() const {
  auto s = stack_.lock();
  return "PingClients{local:" + (s ? s->local_device_id().to_string() : std::string()) + ", sn:" + sn_id_.to_string() +
         "}";
}

uint64_t PingClient::now() const {
  auto s = stack_.lock();
  // With the stack gone another clock stands in, so a late session result still gets a time.
  return s ? s->scheduler()->now() : tolm_base::halvo_time_now();
}

Device PingClient::local_device() const {
  std::shared_lock lock(local_mu_);
  return local_device_;
}

void PingClient::set_local_device(Device device) {
  std::unique_lock lock(local_mu_);
  local_device_ = std::move(device);
}

bool PingClient::is_online() const {
  std::shared_lock lock(mu_);
  return std::holds_alternative<Online>(state_);
}

std::vector<PingSessionRef> PingClient::connecting_sessions_for_test() const {
  std::shared_lock lock(mu_);
  if (auto* c = std::get_if<Connecting>(&state_)) return c->sessions;
  return {};
}

std::optional<Endpoint> PingClient::current_local_for_test() const {
  std::shared_lock lock(mu_);
  if (auto* on = std::get_if<Online>(&state_)) return std::visit([](auto& sub) { return sub.session->local(); }, on->sub);
  return std::nullopt;
}

bool PingClient::is_idle_for_test() const {
  std::shared_lock lock(mu_);
  const auto* on = std::get_if<Online>(&state_);
  return on != nullptr && std::holds_alternative<Idle>(on->sub);
}

// Init and Connecting both give ErrorState; a caller that wants a settled answer goes through
// wait_online().
HalvoResult<SnStatus> PingClient::status_now() const {
  std::shared_lock lock(mu_);
  if (std::holds_alternative<Online>(state_)) return SnStatus::Online;
  if (std::holds_alternative<Offline>(state_)) return SnStatus::Offline;
  if (std::holds_alternative<Stopped>(state_)) return HalvoError(HalvoErrorCode::Interrupted, "user canceled");
  return HalvoError(HalvoErrorCode::ErrorState, "ping client still connecting");
}

// done receives the state as it stands when the callback runs. If the client is already Online,
// Offline or Stopped, that happens before this returns.
void PingClient::wait_online(StatusDone done) {
  TOLM_INFO(kPingClientTarget, "{} waiting online", to_string());
  std::optional<types::StateWaiterReceiver> rx;
  bool start_now = false;
  {
    std::unique_lock lock(mu_);
    if (auto* init = std::get_if<Init>(&state_)) {
      // Registered before start(), which may go Offline at once and hand out the waiters; one
      // added afterwards would miss that wake-up.
      rx = init->waiters.new_waiter();
      start_now = true;
    } else if (auto* c = std::get_if<Connecting>(&state_)) {
      rx = c->waiters.new_waiter();
    }
  }
  if (!rx) {
    done(status_now());
    return;
  }
  if (start_now) {
    types::StateWaiter wake;
    start(wake);
    wake.wake();
  }
  std::weak_ptr<PingClient> weak = weak_from_this();
  // The wake-up above may already have happened, so this relies on on_ready() also serving a
  // receiver that has been woken.
  rx->on_ready([weak, done = std::move(done)]() mutable {
    if (auto self = weak.lock()) done(self->status_now());
    else done(HalvoError(HalvoErrorCode::Interrupted, "user canceled"));
  });
}

// Makes one session per local UDP interface that shares an IP version with a UDP endpoint of the
// SN. If the SN has a v4 and a v6 endpoint and the listener just a v4 interface, one session
// results, with the v4 endpoint alone. wake is filled for the caller when no session could be
// made, and stays empty otherwise.
void PingClient::start(types::StateWaiter& wake) {
  TOLM_INFO(kPingClientTarget, "{} started", to_string());
  std::vector<PingSessionRef> sessions;
  const Device local = local_device();
  std::vector<Endpoint> sn_endpoints;
  if (sn_.body) sn_endpoints = sn_.body->content.endpoints;
  if (net_listener_) {
    for (const auto& iface : net_listener_->udp()) {
      std::vector<Endpoint> eps;
      for (const auto& ep : sn_endpoints)
        if (ep.is_udp() && ep.is_same_ip_version(iface.local())) eps.push_back(ep);
      if (eps.empty()) continue;
      UdpSessionParams p{durations_.resend_interval, durations_.timeout, iface, local.clone(), sn_.clone(),
                         std::move(eps), true};
      auto session = UdpSession::create(stack_, gen_seq_, std::move(p));
      TOLM_INFO(kPingClientTarget, "{} add session {}", to_string(), session->to_string());
      sessions.push_back(session);
    }
  }
  bool offline = false;
  {
    std::unique_lock lock(mu_);
    auto* init = std::get_if<Init>(&state_);
    // Two callers of wait_online() can both see Init and get here. The second finds the state
    // changed and drops its sessions unstarted.
    if (init == nullptr) return;
    if (sessions.empty()) {
      // No interface can reach this SN: the first exchange failed at once.
      wake = init->waiters.transfer();
      state_ = Offline{};
      offline = true;
    } else {
      Connecting c{init->waiters.transfer(), sessions};
      state_ = std::move(c);
    }
  }
  if (offline) {
    TOLM_ERROR(kPingClientTarget, "{} timeout", to_string());
    return;
  }
  // Started once Connecting holds them, because sync_session_resp() looks a result up in that list
  // and drops it if the session is not there.
  for (const auto& s : sessions) spawn_session(s);
}

// Subscribes to one run of a session. The session that reset() returns for a following ping needs
// a call of its own.
void PingClient::spawn_session(const PingSessionRef& session) {
  // Weak both ways: the callback waits inside the session, which this
  // client's state holds.
  std::weak_ptr<PingClient> weak_self = weak_from_this();
  std::weak_ptr<PingSession> weak_session = session;
  session->wait([weak_self, weak_session](HalvoResult<PingSessionResp> r) {
    auto self = weak_self.lock();
    auto s = weak_session.lock();
    if (self && s) self->sync_session_resp(s, std::move(r));
  });
}

// Turns a finished session into a state change in two steps: under mu_ the new state is set and
// follow-up work is noted in the locals, then that work is done unlocked.
void PingClient::sync_session_resp(const PingSessionRef& session, HalvoResult<PingSessionResp> result) {
  TOLM_INFO(kPingClientTarget, "{} wait session {} finished {}", to_string(), session->to_string(),
            result_debug(result));
  const uint64_t t = now();
  // Counted in microseconds like the scheduler clock: at t 1,000,000 and an interval of 25 s, next
  // is 26,000,000.
  const uint64_t next = t + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                      durations_.interval)
                                                      .count());
  types::StateWaiter wake;
  std::optional<types::EndpointPair> add_active;
  bool remove_active = false;
  PingSessionRef spawn;
  std::optional<std::pair<Endpoint, Endpoint>> outer;
  bool ping_again = false;
  bool went_online = false;
  bool went_offline = false;
  bool second_try = false;
  const Endpoint local = session->local();
  {
    std::unique_lock lock(mu_);
    if (auto* c = std::get_if<Connecting>(&state_)) {
      // Sessions are told apart by their local endpoint. If none in the list has this one, the
      // result is dropped.
      auto it = std::find_if(c->sessions.begin(), c->sessions.end(),
                             [&](const PingSessionRef& s) { return s->local() == local; });
      if (it == c->sessions.end()) return;
      if (result.ok()) {
        // The first success decides, and the list of other sessions goes with the old state.
        // Waiters and the idle session are taken out before state_ is assigned, since c points
        // into the state being replaced.
        wake = c->waiters.transfer();
        Idle idle{next, session->reset(std::nullopt, result->from)};
        state_ = Online{types::StateWaiter{}, std::move(idle)};
        went_online = true;
        add_active = types::EndpointPair{local, result->from};
        if (!result->endpoints.empty()) outer = std::make_pair(local, result->endpoints.front());
      } else {
        c->sessions.erase(it);
        // A failing interface does not matter while others are still trying; the last failure
        // takes the client Offline.
        if (c->sessions.empty()) {
          wake = c->waiters.transfer();
          state_ = Offline{};
          went_offline = true;
        }
      }
    } else if (auto* on = std::get_if<Online>(&state_)) {
      PingSessionRef current = std::visit([](auto& sub) { return sub.session; }, on->sub);
      const Endpoint cur_local = current->local();
      // A result from another local IP does not count for the current session. A success may still
      // report an outer endpoint and, while the client is idle, move it from v6 to v4. The
      // opposite move is not made, and a failure is ignored.
      if (!(local.addr().ip == cur_local.addr().ip)) {
        if (result.ok()) {
          if (!result->endpoints.empty()) outer = std::make_pair(local, result->endpoints.front());
          if (std::holds_alternative<Idle>(on->sub) && local.addr().ip.is_v4() && cur_local.addr().ip.is_v6())
            on->sub = Idle{next, session->reset(std::nullopt, std::nullopt)};
        }
      } else if (!std::holds_alternative<Idle>(on->sub) && local == cur_local) {
        // Here the current session was pinging from this very endpoint. Success leads back to Idle
        // from the first and the second try alike.
        if (result.ok()) {
          on->sub = Idle{next, session->reset(std::nullopt, std::nullopt)};
          if (!result->endpoints.empty()) {
            outer = std::make_pair(local, result->endpoints.front());
          } else if (result->err == HalvoErrorCode::NotFound) {
            // The SN lost us: ping again with our description, but not in
            // a loop with an SN that keeps answering so.
            const bool due = !last_retry_ping_ || (t > *last_retry_ping_ &&
                                                   std::chrono::microseconds(t - *last_retry_ping_) >
                                                       durations_.resend_interval);
            // With a resend interval of 500 ms, a NotFound that comes 300 ms after the last retry
            // leaves the client to its regular ping. Testing t against the last retry first keeps
            // the unsigned difference from wrapping.
            if (due) {
              last_retry_ping_ = t;
              ping_again = true;
            }
          }
        } else if (std::holds_alternative<Pinging>(on->sub)) {
          // A first failure earns one more attempt; if that fails too, the branch below goes
          // Offline. The waiters stay where they are, so wait_offline() callers are not woken by
          // the retry.
          second_try = true;
          spawn = current->reset(std::nullopt, std::nullopt);
          on->sub = SecondTry{spawn};
        } else {
          wake = on->waiters.transfer();
          state_ = Offline{};
          went_offline = true;
          remove_active = true;
        }
      }
    }
  }
  if (went_online) TOLM_INFO(kPingClientTarget, "{} online", to_string());
  if (went_offline) TOLM_ERROR(kPingClientTarget, "{} timeout", to_string());
  if (second_try) {
    // Done before the second session is started below, so the retry does not run on the peer state
    // under which the first try failed.
    if (auto s = stack_.lock()) s->keystore().reset_peer(sn_id_);
    TOLM_INFO(kPingClientTarget, "{} start second try", to_string());
  }
  if (add_active || remove_active) {
    if (auto s = stack_.lock()) {
      if (add_active) s->sn_cache().add_active(sn_id_, *add_active);
      else s->sn_cache().remove_active(sn_id_);
    }
  }
  wake.wake();
  if (spawn) spawn_session(spawn);
  if (outer) {
    // Posted, so that the signing in update_outer() does not run inside the session's callback.
    // The task keeps the client alive; without a stack the endpoint is dropped.
    auto self = shared_from_this();
    auto s = stack_.lock();
    if (s) s->scheduler()->post([self, o = *outer] { self->update_outer(o.first, o.second); });
  } else if (ping_again) {
    // ping_once() acts in Idle, which the branch that sets this flag has just entered.
    ping_once();
  }
}

void PingClient::on_time_escape(uint64_t t) {
  std::vector<PingSessionRef> tick;
  PingSessionRef spawn;
  {
    std::unique_lock lock(mu_);
    if (auto* c = std::get_if<Connecting>(&state_)) {
      tick = c->sessions;
    } else if (auto* on = std::get_if<Online>(&state_)) {
      if (auto* p = std::get_if<Pinging>(&on->sub)) {
        tick.push_back(p->session);
      } else if (auto* st = std::get_if<SecondTry>(&on->sub)) {
        tick.push_back(st->session);
      } else if (auto* idle = std::get_if<Idle>(&on->sub); idle && t > idle->next_ping_time) {
        // The session was already reset when Idle was entered, so it can run as it is. The time
        // test is strict: at exactly next_ping_time the ping waits for a later tick.
        spawn = idle->session;
        on->sub = Pinging{spawn};
        tick.push_back(spawn);
      }
    }
  }
  // The callback is attached before the tick below, which may already bring the session to an end.
  if (spawn) spawn_session(spawn);
  for (const auto& s : tick) s->on_time_escape(t);
}

// Pings ahead of schedule, handing the current local description to the session through reset().
// Outside Idle it does nothing, so a ping under way is neither doubled nor restarted.
void PingClient::ping_once() {
  TOLM_INFO(kPingClientTarget, "{} ping once", to_string());
  const Device local = local_device();
  PingSessionRef spawn;
  {
    std::unique_lock lock(mu_);
    auto* on = std::get_if<Online>(&state_);
    if (on == nullptr) return;
    auto* idle = std::get_if<Idle>(&on->sub);
    if (idle == nullptr) return;
    spawn = idle->session->reset(local, std::nullopt);
    on->sub = Pinging{spawn};
  }
  spawn_session(spawn);
}

// Passes an answer to the running sessions bound to the receiving interface. An idle client has
// none, so a repeated answer after a success goes nowhere. Sessions are collected first and called
// unlocked, because one that finishes leads to sync_session_resp(), which needs mu_ exclusively.
void PingClient::on_ping_resp(const protocol::SnPingResp& resp, const Endpoint& from,
                              const interface::UdpInterface& iface) {
  const Endpoint local = iface.local();
  std::vector<PingSessionRef> to;
  {
    std::shared_lock lock(mu_);
    if (auto* c = std::get_if<Connecting>(&state_)) {
      for (const auto& s : c->sessions)
        if (s->local() == local) to.push_back(s);
    } else if (auto* on = std::get_if<Online>(&state_)) {
      if (auto* p = std::get_if<Pinging>(&on->sub); p && p->session->local() == local) to.push_back(p->session);
      if (auto* st = std::get_if<SecondTry>(&on->sub); st && st->session->local() == local)
        to.push_back(st->session);
    }
  }
  for (const auto& s : to) (void)s->on_ping_resp(resp, from);
}

// Publishes an outer endpoint learned from the SN: the local body is rebuilt, signed and stored,
// then pinged out. Nothing happens when the listener's update_outer() returns false.
void PingClient::update_outer(Endpoint local, Endpoint outer) {
  TOLM_INFO(kPingClientTarget, "{} update local {} => {}", to_string(), local.to_string(), outer.to_string());
  if (!net_listener_ || !net_listener_->update_outer(local, outer)) return;
  auto s = stack_.lock();
  if (!s) return;
  // Edited as a copy without local_mu_ held, so readers do not wait for the signing and a failure
  // leaves the stored description as it was.
  Device device = local_device();
  if (!device.body) return;
  device.body->content.sn_list = {sn_id_};
  device.body->content.endpoints = net_listener_->endpoints();
  // Strictly later than the stored body, even within one microsecond.
  const uint64_t t = s->scheduler()->now();
  // With 100 stored, a clock at 100 or 90 gives 101, and a clock at 150 gives 150.
  device.body->update_time = t > device.body->update_time ? t : device.body->update_time + 1;
  // Hashed after the last edit, since the signature has to cover the new endpoints and the new
  // time.
  auto hash = device.body->raw_hash_value();
  if (hash.ok()) {
    auto sign = s->keystore().signer()->sign(hash->as_slice(), tolm_base::crypto::signature::SignatureSource());
    if (sign.ok()) {
      device.signs.set_body_sign(std::move(*sign));
    } else {
      // A body whose signature does not match is refused by every peer:
      // keep the description that still verifies.
      TOLM_ERROR(kPingClientTarget, "{} sign local device failed: {}", to_string(), sign.error().to_string());
      return;
    }
  } else {
    TOLM_ERROR(kPingClientTarget, "{} encode local device failed: {}", to_string(), hash.error().to_string());
    return;
  }
  bool replaced = false;
  {
    std::unique_lock lock(local_mu_);
    const uint64_t stored = local_device_.body ? local_device_.body->update_time : 0;
    // Compared again under the lock: another update may have been stored since the copy was taken,
    // and then the later time wins. A stored device without a body counts as 0.
    if (stored < device.body->update_time) {
      local_device_ = std::move(device);
      replaced = true;
    }
  }
  if (replaced) ping_once();
}

// Reports how Online ended: success for Offline, Interrupted for Stopped. Before the client is
// online it answers ErrorState at once instead of waiting.
void PingClient::wait_offline(OfflineDone done) {
  std::optional<types::StateWaiterReceiver> rx;
  HalvoResult<void> now_result = tolm_base::halvo_ok();
  {
    std::unique_lock lock(mu_);
    if (auto* on = std::get_if<Online>(&state_)) {
      rx = on->waiters.new_waiter();
    } else if (std::holds_alternative<Offline>(state_)) {
      now_result = tolm_base::halvo_ok();
    } else if (std::holds_alternative<Stopped>(state_)) {
      now_result = HalvoError(HalvoErrorCode::Interrupted, "user canceled");
    } else {
      now_result = HalvoError(HalvoErrorCode::ErrorState, "not online");
    }
  }
  if (!rx) {
    done(std::move(now_result));
    return;
  }
  std::weak_ptr<PingClient> weak = weak_from_this();
  rx->on_ready([weak, done = std::move(done)]() mutable {
    // The wake-up tells that Online ended but not how, so a second pass reads the new state and
    // reports it.
    if (auto self = weak.lock()) self->wait_offline(std::move(done));
    else done(HalvoError(HalvoErrorCode::Interrupted, "user canceled"));
  });
}

// Leads to Stopped from Init, Connecting or Online; an Offline client stays Offline. An idle
// session is not stopped, since no ping is running on it.
void PingClient::stop() {
  types::StateWaiter wake;
  std::vector<PingSessionRef> running;
  {
    std::unique_lock lock(mu_);
    if (auto* init = std::get_if<Init>(&state_)) {
      wake = init->waiters.transfer();
    } else if (auto* c = std::get_if<Connecting>(&state_)) {
      wake = c->waiters.transfer();
      running = c->sessions;
    } else if (auto* on = std::get_if<Online>(&state_)) {
      wake = on->waiters.transfer();
      if (auto* p = std::get_if<Pinging>(&on->sub)) running.push_back(p->session);
      if (auto* st = std::get_if<SecondTry>(&on->sub)) running.push_back(st->session);
    } else {
      return;
    }
    // Set before the waiters wake, because their callbacks read the state and are to find Stopped
    // there.
    state_ = Stopped{};
  }
  wake.wake();
  for (const auto& s : running) s->stop();
}

}  // namespace tolm_yro::sn
