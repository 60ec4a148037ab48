/*
 * Places calls to a remote device through one or more SNs and collects the callee's description
 * from their answers. SnCallManager::call builds one CallSession per SN, all under one sequence
 * number, and wraps them in a CallGroup whose first next() starts them. A session runs several UDP
 * or TCP tunnels at once, and the first good answer ends it, cancels the others and records the
 * active endpoint pair. Timer ticks and UDP answers enter at the manager and pass down through
 * group and session to the tunnels. State changes happen under each object's mutex, while
 * callbacks and calls that lock again run after it is released.
 */
#include "tolm_yro/sn/call.h"

#include <algorithm>
#include <mutex>

#include "tolm_base/log/log.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/pn/client/proxy_manager.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/sn/sn_cache.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::sn {

using protocol::PackageBox;
using tolm_base::HalvoError;

namespace {

// Times are in microseconds. The early return keeps the unsigned subtraction from wrapping when
// `since` lies ahead of `now`, and the limit itself does not count as exceeded: with a limit of
// 500 ms, a gap of 500000 is false and 500001 is true.
bool longer_than(uint64_t now, uint64_t since, Duration limit) {
  if (now <= since) return false;
  return std::chrono::microseconds(now - since) > limit;
}

// The callee's description counts only when it is the callee's own and its
// body is signed by the desc's key: an SN must not hand us endpoints of its
// choosing for another device. With the stack's cache the body's check
// goes through its memo of verified bodies, as every other description
// check does.
bool callee_desc_ok(const Device& callee, const DeviceId& expected, const DeviceCache* verified) {
  // The id is computed from the desc and compared first, so a description of another device is
  // turned away before any signature work.
  auto id = tolm_base::device_id(callee.desc);
  if (!id.ok() || !(*id == expected)) return false;
  // Without a cache the signature is checked directly, with no memo.
  return (verified != nullptr ? verified->verify_body(callee) : verify_device_body(callee)).ok();
}

template <class V>
std::string list_text(const std::vector<V>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i].to_string();
  return out + "]";
}

}  // namespace

// ---- UdpCall ---------------------------------------------------------------

UdpCall::UdpCall(std::weak_ptr<CallSession> owner, std::vector<interface::UdpInterface> locals,
                 std::vector<Endpoint> remotes)
    : owner_(std::move(owner)), locals_(std::move(locals)), remotes_(std::move(remotes)), state_(Init{}) {}

std::string UdpCall::to_string() const {
  auto owner = owner_.lock();
  return "UdpCall{owner:" + (owner ? "Some(" + owner->to_string() + ")" : std::string("None")) +
         ", locals:" + list_text(locals_) + ", remotes:" + list_text(remotes_) + "}";
}

// Reads state_ without locking, so the caller must hold mu_, as start and finish do.
HalvoResult<CallTunnelResult> UdpCall::outcome() const {
  if (auto* r = std::get_if<Responsed>(&state_)) return r->result;
  if (auto* e = std::get_if<Error>(&state_)) return e->error;
  return HalvoError(HalvoErrorCode::ErrorState, "udp call still calling");
}

// The first start sends the box, a start during the call only adds a waiter, and a start after the
// end is answered at once with the stored result.
void UdpCall::start(CallTunnelDone done) {
  bool send = false;
  {
    std::unique_lock lock(mu_);
    if (std::holds_alternative<Init>(state_)) {
      auto owner = owner_.lock();
      const uint64_t t = owner ? owner->now() : tolm_base::halvo_time_now();
      // Both the start time and the last send time begin at `t`, so the first resend is due one
      // full interval after the first send.
      state_ = Calling{t, t};
      waiters_.push_back(std::move(done));
      send = true;
    } else if (std::holds_alternative<Calling>(state_)) {
      waiters_.push_back(std::move(done));
    } else {
      auto out = outcome();
      // Released first so that the callback may call into this object again.
      lock.unlock();
      done(std::move(out));
      return;
    }
  }
  // Must follow the unlock scope: sending takes the session's lock and does network work, neither
  // of which belongs under mu_.
  if (send) send_box();
}

// Only the change out of Calling counts, so whichever of answer, timeout and cancel comes first
// wins and the rest return here. Waiters are swapped out under the lock and called after it, which
// means each is called once and may call back in.
void UdpCall::finish(State final_state) {
  std::vector<CallTunnelDone> waiters;
  HalvoResult<CallTunnelResult> out = HalvoError(HalvoErrorCode::ErrorState, "udp call still calling");
  {
    std::unique_lock lock(mu_);
    if (!std::holds_alternative<Calling>(state_)) return;
    state_ = std::move(final_state);
    waiters.swap(waiters_);
    out = outcome();
  }
  for (auto& w : waiters) w(out);
}

void UdpCall::cancel() { finish(Error{HalvoError(HalvoErrorCode::Interrupted, "user canceled")}); }

// The box is fetched from the session on each send, so a resend after renew_key carries the new
// key. Every local interface sends to every remote: 2 locals and 3 remotes give 6 targets. Send
// errors are ignored because a later resend or the timeout takes care of them.
void UdpCall::send_box() {
  auto owner = owner_.lock();
  if (!owner) return;
  PackageBox box = owner->call_box();
  std::vector<std::pair<interface::UdpInterface, Endpoint>> targets;
  for (const auto& l : locals_)
    for (const auto& r : remotes_) targets.emplace_back(l, r);
  if (targets.empty()) return;
  protocol::PackageBoxEncodeContext ctx;
  (void)interface::UdpInterface::send_box_mult(
      ctx, box, targets, [](const interface::UdpInterface&, const Endpoint&, const HalvoResult<size_t>&) {});
}

// The timeout is tested before the resend, so an expired call does not send once more. The
// decision is made under the lock and carried out after it, as finish locks mu_ itself.
void UdpCall::on_time_escape(uint64_t now) {
  auto owner = owner_.lock();
  std::optional<State> final_state;
  bool resend = false;
  {
    std::unique_lock lock(mu_);
    auto* c = std::get_if<Calling>(&state_);
    if (c == nullptr) return;
    if (!owner) {
      final_state = Error{HalvoError(HalvoErrorCode::ErrorState, "udp call canceled")};
    } else if (longer_than(now, c->start_time, owner->durations().timeout)) {
      final_state = Error{HalvoError(HalvoErrorCode::Timeout, "udp call timeout")};
    } else if (longer_than(now, c->last_send_time, owner->durations().resend_interval)) {
      // Updated under the lock so that two ticks arriving together cannot both resend.
      c->last_send_time = now;
      resend = true;
    }
  }
  if (final_state) finish(std::move(*final_state));
  if (resend) send_box();
}

void UdpCall::on_call_resp(const protocol::SnCallResp& resp, const interface::UdpInterface& iface,
                           const Endpoint& from) {
  auto owner = owner_.lock();
  {
    // An early way out for late answers. The lock is dropped before finish, which needs it
    // exclusively and tests the state again.
    std::shared_lock lock(mu_);
    if (!std::holds_alternative<Calling>(state_)) return;
  }
  // The receiving interface's address and the sender's address form the pair that CallSession::end
  // later stores as the active one.
  types::EndpointPair pair{iface.local(), from};
  if (!resp.to_peer_info) {
    // Without a callee description the SN's own result code becomes the error.
    finish(Error{HalvoError(HalvoErrorCode::from_u16(resp.result), "sn response error")});
    return;
  }
  // The strong reference to the stack must last through the check, because the cache passed to
  // callee_desc_ok belongs to it.
  auto stack = owner ? owner->stack().lock() : nullptr;
  if (!owner || !callee_desc_ok(*resp.to_peer_info, owner->call().to_peer_id, stack ? &stack->device_cache() : nullptr)) {
    finish(Error{HalvoError(HalvoErrorCode::InvalidData, "invalid callee desc")});
    return;
  }
  finish(Responsed{CallTunnelResult{pair, resp.to_peer_info->clone()}});
}

// ---- TcpCall ----------------------------------------------------------------

void CancelSignal::raise() {
  // The hook is moved out under the lock and run outside it, so it runs at most once and may use
  // the signal itself.
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (raised_) return;
    raised_ = true;
    hook.swap(hook_);
  }
  if (hook) hook();
}

// If the signal was raised before the hook arrived, the hook runs right here on the caller's
// thread. A connection made just after a cancel is thus still told to close. Before that, a second
// hook replaces the first.
void CancelSignal::set_hook(std::function<void()> hook) {
  {
    std::lock_guard lock(mu_);
    if (!raised_) {
      hook_ = std::move(hook);
      return;
    }
  }
  if (hook) hook();
}

bool CancelSignal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

// Skips a leading key exchange and expects the SN's call answer as the next package. An empty box,
// another package type, an answer without a description and a description that fails the check
// each give their own error.
HalvoResult<Device> tcp_call_answer(const PackageBox& answer, const DeviceId& callee, const DeviceCache* verified) {
  const protocol::DynamicPackage* first = answer.first_non_exchange();
  if (first == nullptr) return HalvoError(HalvoErrorCode::Failed, "empty resp box");
  const auto* resp = first->get_if<protocol::SnCallResp>();
  if (resp == nullptr) return HalvoError(HalvoErrorCode::Failed, "invalid resp box type");
  if (!resp->to_peer_info) return HalvoError(HalvoErrorCode::from_u16(resp->result), "sn response error");
  if (!callee_desc_ok(*resp->to_peer_info, callee, verified)) return HalvoError(HalvoErrorCode::InvalidData, "invalid callee desc");
  return resp->to_peer_info->clone();
}

TcpCall::TcpCall(std::weak_ptr<CallSession> owner, Endpoint remote, Duration timeout)
    : owner_(std::move(owner)), remote_(std::move(remote)), timeout_(timeout), state_(Init{}) {}

std::string TcpCall::to_string() const {
  auto owner = owner_.lock();
  return "TcpCall{owner:" + (owner ? "Some(" + owner->to_string() + ")" : std::string("None")) +
         ", remote:" + remote_.to_string() + "}";
}

// The local end is recorded as the unspecified address with port 0, in the same IP family as the
// remote.
types::EndpointPair TcpCall::pair() const {
  const tolm_base::SocketAddr any =
      remote_.addr().ip.is_v4() ? tolm_base::SocketAddr::v4({0, 0, 0, 0}, 0) : tolm_base::SocketAddr::v6({}, 0);
  return types::EndpointPair{Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp, any), remote_};
}

// The caller must hold mu_. The callee is cloned because several waiters may ask for the same
// result.
HalvoResult<CallTunnelResult> TcpCall::outcome() const {
  if (auto* r = std::get_if<Responsed>(&state_)) return CallTunnelResult{pair(), r->callee.clone()};
  if (auto* e = std::get_if<Error>(&state_)) return e->error;
  return HalvoError(HalvoErrorCode::ErrorState, "tcp call still calling");
}

void TcpCall::start(CallTunnelDone done) {
  // Stays null unless this very call moves the state from Init to Calling, so only one exchange is
  // spawned however often start is called.
  std::shared_ptr<CancelSignal> spawn;
  {
    std::unique_lock lock(mu_);
    if (std::holds_alternative<Init>(state_)) {
      spawn = std::make_shared<CancelSignal>();
      state_ = Calling{spawn};
      waiters_.push_back(std::move(done));
    } else if (std::holds_alternative<Calling>(state_)) {
      waiters_.push_back(std::move(done));
    } else {
      auto out = outcome();
      lock.unlock();
      done(std::move(out));
      return;
    }
  }
  // The exchange gets a shared reference to this object, so a TcpCall must be owned by a
  // shared_ptr before it is started.
  if (spawn) spawn_exchange(shared_from_this(), spawn);
}

void TcpCall::finish(State final_state) {
  std::vector<CallTunnelDone> waiters;
  std::shared_ptr<CancelSignal> signal;
  HalvoResult<CallTunnelResult> out = HalvoError(HalvoErrorCode::ErrorState, "tcp call still calling");
  {
    std::unique_lock lock(mu_);
    auto* c = std::get_if<Calling>(&state_);
    if (c == nullptr) return;
    // Copied out before the next assignment, which destroys the Calling state that holds it.
    signal = c->cancel;
    state_ = std::move(final_state);
    waiters.swap(waiters_);
    out = outcome();
  }
  // Whatever ended the call, its connection goes.
  if (signal) signal->raise();
  for (auto& w : waiters) w(out);
}

void TcpCall::cancel() { finish(Error{HalvoError(HalvoErrorCode::Interrupted, "user canceled")}); }

// Takes the result of the spawned exchange. If the call was cancelled meanwhile, finish finds it
// no longer Calling and drops the result.
void TcpCall::on_exchange(HalvoResult<Device> outcome) {
  if (outcome.ok()) finish(Responsed{std::move(*outcome)});
  else finish(Error{std::move(outcome).error()});
}

// Makes a new call to the same remote with only the time left, since this one cannot return to
// Init.
CallTunnelRef TcpCall::renew(Duration remaining) { return std::make_shared<TcpCall>(owner_, remote_, remaining); }

// ---- CallSession ------------------------------------------------------------

namespace {

// With an unconfirmed key the SN first needs an Exchange to learn it, so that package goes in
// front of the call. CallSession::start looks at this first position to choose its state.
HalvoResult<PackageBox> make_call_box(const stack::YroStack& s, const Device& sn, const DeviceId& sn_id,
                                      const protocol::SnCall& call) {
  const history::Keystore& keystore = s.keystore();
  HALVO_TRY(history::FoundKey key, keystore.create_key(sn.desc, true));
  PackageBox box(sn_id, key.key);
  if (key.is_unconfirmed()) {
    protocol::Exchange ex = protocol::Exchange::from_sn_call(call, key.key_encrypted, key.key.mix_key);
    // Has to come before the push, which moves the exchange into the box.
    HALVO_CHECK(ex.sign(*keystore.signer()));
    box.push(std::move(ex));
  }
  box.push(call);
  return box;
}

}  // namespace

CallSession::CallSession(WeakStack stack, DeviceId sn, protocol::SnCall call, PackageBox box, Durations durations)
    : stack_(std::move(stack)), sn_(std::move(sn)), call_(std::move(call)), durations_(durations),
      box_(std::make_shared<const PackageBox>(std::move(box))), state_(Init{}) {}

HalvoResult<std::shared_ptr<CallSession>> CallSession::build(const WeakStack& stack, const Device& sn,
                                                             protocol::SnCall call, Durations durations) {
  auto s = stack.lock();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  HALVO_TRY(DeviceId sn_id, tolm_base::device_id(sn.desc));
  // Built while `call` is still intact; the constructor call below moves it away.
  HALVO_TRY(PackageBox box, make_call_box(*s, sn, sn_id, call));
  return std::shared_ptr<CallSession>(new CallSession(stack, sn_id, std::move(call), std::move(box), durations));
}

std::string CallSession::to_string() const {
  auto s = stack_.lock();
  return "CallSession{local:" + (s ? s->local_device_id().to_string() : std::string()) + ", sn:" + sn_.to_string() +
         "}";
}

// Once the stack is gone the system time is used, so callers still get a usable value.
uint64_t CallSession::now() const {
  auto s = stack_.lock();
  return s ? s->scheduler()->now() : tolm_base::halvo_time_now();
}

// Accepted only before start, which copies the list and starts just those tunnels.
void CallSession::add_tunnel(CallTunnelRef tunnel) {
  {
    std::unique_lock lock(mu_);
    if (!std::holds_alternative<Init>(state_)) return;
    tunnels_.push_back(tunnel);
  }
  TOLM_INFO(kCallTarget, "{} add tunnel, tunnel={}", to_string(), tunnel->to_string());
}

std::vector<CallTunnelRef> CallSession::tunnels_for_test() const {
  std::shared_lock lock(mu_);
  return tunnels_;
}

// Returns a copy taken under the lock, since renew_key may replace box_ at any moment during the
// call.
PackageBox CallSession::call_box() const {
  std::shared_lock lock(mu_);
  return *box_;
}

bool CallSession::with_exchange() const {
  std::shared_lock lock(mu_);
  return std::holds_alternative<CallingWithExchange>(state_);
}

// Empty until the session has ended, then the callee or the error.
std::optional<HalvoResult<CallTunnelResult>> CallSession::state() const {
  std::shared_lock lock(mu_);
  if (auto* r = std::get_if<Responsed>(&state_)) return HalvoResult<CallTunnelResult>(r->result);
  if (auto* e = std::get_if<Error>(&state_)) return HalvoResult<CallTunnelResult>(e->error);
  return std::nullopt;
}

void CallSession::start(std::function<void()> finished) {
  std::vector<CallTunnelRef> tunnels;
  {
    std::unique_lock lock(mu_);
    if (!std::holds_alternative<Init>(state_)) {
      // Read before the unlock. A finished session reports at once, while one still running keeps
      // the callback from its first start.
      const bool done = std::holds_alternative<Responsed>(state_) || std::holds_alternative<Error>(state_);
      lock.unlock();
      if (done && finished) finished();
      return;
    }
    const bool exchange =
        !box_->packages.empty() && box_->packages.front().cmd_code() == protocol::PackageCmdCode::Exchange;
    // A box that already carries an Exchange skips the first-try stage, as a renewed key would add
    // nothing.
    if (exchange) state_ = CallingWithExchange{};
    else state_ = Calling{};
    // Set once and not moved by renew_key, so the overall timeout counts from here.
    start_time_ = now();
    finished_ = std::move(finished);
    tunnels = tunnels_;
  }
  // Runs without mu_: a starting UdpCall asks for call_box, which locks it, and would deadlock.
  for (const auto& t : tunnels) run_tunnel(t);
}

void CallSession::run_tunnel(const CallTunnelRef& tunnel) {
  // The session owns its tunnels and they keep this callback, so a strong reference would form a
  // cycle and neither would be freed.
  std::weak_ptr<CallSession> weak = weak_from_this();
  tunnel->start([weak](HalvoResult<CallTunnelResult> r) {
    if (auto self = weak.lock()) self->on_tunnel_result(std::move(r));
  });
}

// Ends the session once, for the first good answer or the timeout; later calls find another state
// and return. The lists are swapped out so that cancel and the callback run without the lock.
void CallSession::end(State final_state) {
  std::vector<CallTunnelRef> tunnels;
  std::function<void()> finished;
  {
    std::unique_lock lock(mu_);
    if (!std::holds_alternative<Calling>(state_) && !std::holds_alternative<CallingWithExchange>(state_)) return;
    state_ = std::move(final_state);
    tunnels.swap(tunnels_);
    finished.swap(finished_);
  }
  // The active pair is stored before `finished` runs, so a new call made from that callback
  // already finds it. state() locks mu_, hence its place after the block.
  if (auto ok = state(); ok && ok->ok()) {
    if (auto s = stack_.lock()) s->sn_cache().add_active(sn_, (*ok)->pair);
  }
  // The tunnel that answered has already left Calling and ignores this; the others report
  // Interrupted, which on_tunnel_result discards.
  for (const auto& t : tunnels) t->cancel();
  if (finished) finished();
}

void CallSession::on_tunnel_result(HalvoResult<CallTunnelResult> result) {
  if (!result.ok()) return;  // another tunnel or the timeout decides
  end(Responsed{std::move(*result)});
}

// A session without an Exchange has two stages. With a first try of 2 s and a timeout of 5 s, a
// tick at 2.1 s renews the key and a tick at 5.1 s ends the session, both counted from start. The
// chosen step runs after the unlock because end and renew_key take mu_ themselves.
void CallSession::on_time_escape(uint64_t t) {
  bool renew = false;
  bool timeout = false;
  std::vector<CallTunnelRef> tick;
  {
    std::unique_lock lock(mu_);
    if (std::holds_alternative<Calling>(state_)) {
      if (longer_than(t, start_time_, durations_.first_try_timeout)) {
        // The SN may have lost our key: the box gets a fresh Exchange.
        state_ = CallingWithExchange{};
        renew = true;
      } else {
        tick = tunnels_;
      }
    } else if (std::holds_alternative<CallingWithExchange>(state_)) {
      if (longer_than(t, start_time_, durations_.timeout)) timeout = true;
      else tick = tunnels_;
    }
  }
  if (timeout) end(Error{HalvoError(HalvoErrorCode::Timeout, "session timeout")});
  if (renew) renew_key();
  for (const auto& tn : tick) tn->on_time_escape(t);
}

void CallSession::renew_key() {
  auto s = stack_.lock();
  if (!s) return;
  // Must precede make_call_box, which asks the keystore for a key; in the other order the box
  // would be built with the key being dropped. If a later step fails, the old box stays and the
  // session runs on to its timeout.
  s->keystore().reset_peer(sn_);
  auto sn_device = s->device_cache().get(sn_);
  if (!sn_device) {
    TOLM_ERROR(kCallTarget, "{} renew key: sn device not cached", to_string());
    return;
  }
  auto box = make_call_box(*s, *sn_device, sn_, call_);
  if (!box.ok()) {
    TOLM_ERROR(kCallTarget, "{} renew key failed: {}", to_string(), box.error().to_string());
    return;
  }
  std::vector<CallTunnelRef> fresh;
  {
    std::unique_lock lock(mu_);
    // Running UDP calls pick this box up at their next resend.
    box_ = std::make_shared<const PackageBox>(std::move(*box));
    const uint64_t t = now();
    const uint64_t elapsed = t > start_time_ ? t - start_time_ : 0;
    const Duration spent = std::chrono::microseconds(elapsed);
    // Replacements get only the remaining time: with a timeout of 5 s and 2 s spent, they get 3 s.
    // If the session ended meanwhile, tunnels_ is empty and nothing is renewed.
    if (spent < durations_.timeout) {
      for (const auto& tn : tunnels_)
        if (auto r = tn->renew(durations_.timeout - spent)) fresh.push_back(r);
      // The old tunnels stay in the list, so an answer to one of them still counts.
      tunnels_.insert(tunnels_.end(), fresh.begin(), fresh.end());
    }
  }
  for (const auto& tn : fresh) run_tunnel(tn);
}

// The list is copied because a tunnel that accepts the answer leads to end(), which needs mu_
// exclusively. A finished session gives an empty list and the answer is dropped.
void CallSession::on_call_resp(const protocol::SnCallResp& resp, const interface::UdpInterface& iface,
                               const Endpoint& from) {
  std::vector<CallTunnelRef> tunnels;
  {
    std::shared_lock lock(mu_);
    if (std::holds_alternative<Calling>(state_) || std::holds_alternative<CallingWithExchange>(state_))
      tunnels = tunnels_;
  }
  for (const auto& t : tunnels) t->on_call_resp(resp, iface, from);
}

// ---- CallGroup ----------------------------------------------------------------

CallGroup::CallGroup(types::TempSeq seq, DeviceId remote, std::vector<CallSessionRef> sessions)
    : seq_(seq), remote_(std::move(remote)), sessions_(std::move(sessions)) {}

// The caller must hold mu_. Results leave in the order the sessions finished, and handed_ counts
// them so that next can tell when none are left. This takes the session's lock inside the group's,
// which is sound because a session calls back into the group only after releasing its own.
std::optional<CallSessionResult> CallGroup::take_locked() {
  if (queue_.empty()) return std::nullopt;
  CallSessionRef s = queue_.front();
  queue_.erase(queue_.begin());
  ++handed_;
  auto st = s->state();
  HalvoResult<Device> callee = HalvoError(HalvoErrorCode::ErrorState, "call session not finished");
  if (st) {
    if (st->ok()) callee = (*st)->callee;
    else callee = st->error();
  }
  return CallSessionResult{s->sn(), std::move(callee)};
}

// Gives one session's result per call. With two sessions the first two calls yield their results
// and the third yields an empty value. Ask again only after the previous callback has run, as
// there is room for one waiter.
void CallGroup::next(std::function<void(std::optional<CallSessionResult>)> done) {
  bool start = false;
  std::optional<CallSessionResult> now;
  bool answer_now = false;
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      start = true;
    }
    if (!queue_.empty()) {
      now = take_locked();
      answer_now = true;
    } else if (handed_ == sessions_.size()) {
      // Everything has been handed out, so the empty value marks the end; a group with no sessions
      // gets here on its first call.
      answer_now = true;
    } else {
      waiter_ = std::move(done);
    }
  }
  // The waiter is stored by now, so a session that finishes while being started already finds it.
  if (start) {
    // Weak on both sides: the group owns the sessions and each session keeps this callback, so
    // strong references would keep them alive in a cycle.
    std::weak_ptr<CallGroup> weak = weak_from_this();
    for (const auto& s : sessions_) {
      std::weak_ptr<CallSession> ws = s;
      s->start([weak, ws] {
        auto g = weak.lock();
        auto session = ws.lock();
        if (g && session) g->on_session_finished(session);
      });
    }
  }
  if (answer_now) done(std::move(now));
}

void CallGroup::on_session_finished(const CallSessionRef& session) {
  std::function<void(std::optional<CallSessionResult>)> waiter;
  std::optional<CallSessionResult> out;
  {
    std::lock_guard lock(mu_);
    ++finished_;
    queue_.push_back(session);
    // A waiter exists only when the queue was empty, so the session just pushed is the one it
    // receives. It is called after the unlock and may ask for the next result straight away.
    if (waiter_) {
      waiter.swap(waiter_);
      out = take_locked();
    }
  }
  if (waiter) waiter(std::move(out));
}

// ---- SnCallManager ----------------------------------------------------------------

SnCallManager::SnCallManager(WeakStack stack) : stack_(std::move(stack)) {
  uint64_t unix_secs = 0;
  if (auto s = stack_.lock()) {
    const uint64_t now = s->scheduler()->now();
    // Turns the scheduler's microseconds into Unix seconds: 5000000 past kUnixEpochTime gives 5.
    // The comparison prevents unsigned wrap-around, and a clock at or before that point leaves 0.
    if (now > tolm_base::base::time::kUnixEpochTime) unix_secs = (now - tolm_base::base::time::kUnixEpochTime) / 1000000;
  }
  seq_ = std::make_shared<types::TempSeqGenerator>(types::wall_time_from_unix_secs(unix_secs));
}

std::string SnCallManager::to_string() const {
  auto s = stack_.lock();
  return "CallManager{local:" + (s ? s->local_device_id().to_string() : std::string()) + "}";
}

size_t SnCallManager::registered_for_test() const {
  std::shared_lock lock(mu_);
  return calls_.size();
}

// Returns a single tunnel when the cached active pair can still be used, otherwise the full IPv4
// set: one UdpCall for all UDP pairs and one TcpCall per TCP endpoint of the SN. With one UDP and
// two TCP endpoints, and an IPv4 TCP listener present, that makes three tunnels.
std::vector<CallTunnelRef> SnCallManager::choose_tunnels(const stack::YroStack& s, const CallSessionRef& session,
                                                         const Device& sn_device) {
  std::vector<interface::UdpInterface> udp;
  std::vector<interface::TcpListener> tcp;
  if (s.net_manager()) {
    auto listener = s.net_manager()->listener();
    udp = listener.udp();
    tcp = listener.tcp();
  }
  std::vector<Endpoint> sn_eps;
  if (sn_device.body) sn_eps = sn_device.body->content.endpoints;
  const Duration tcp_timeout = session->durations().timeout;
  std::vector<CallTunnelRef> out;
  if (auto pair = s.sn_cache().get(session->sn())) {
    TOLM_INFO(kCallTarget, "{} call with cached active endpoints, sn={}, active={}", to_string(),
              session->sn().to_string(), pair->to_string());
    // A cached remote that the SN's current description no longer lists is not used.
    const bool known = std::any_of(sn_eps.begin(), sn_eps.end(), [&](const Endpoint& e) { return e == pair->remote; });
    if (known && pair->local.is_udp()) {
      for (const auto& i : udp)
        if (i.local() == pair->local) {
          out.push_back(std::make_shared<UdpCall>(session, std::vector<interface::UdpInterface>{i},
                                                  std::vector<Endpoint>{pair->remote}));
          return out;
        }
    }
    // A TCP answer records the unspecified address as its local end, which
    // no listener has: such a pair is dropped here.
    if (known && pair->local.is_tcp()) {
      for (const auto& l : tcp)
        if (l.local() == pair->local) {
          out.push_back(std::make_shared<TcpCall>(session, pair->remote, tcp_timeout));
          return out;
        }
    }
  }
  TOLM_INFO(kCallTarget, "{} remove cached active, sn={}", to_string(), session->sn().to_string());
  // Reached when the pair did not fit or none was cached. Removing it makes the following calls
  // use the full set until an answer records a new pair.
  s.sn_cache().remove_active(session->sn());
  std::vector<interface::UdpInterface> locals;
  for (const auto& i : udp)
    if (i.local().addr().ip.is_v4()) locals.push_back(i);
  std::vector<Endpoint> remotes;
  for (const auto& e : sn_eps)
    if (e.is_udp() && e.addr().ip.is_v4()) remotes.push_back(e);
  out.push_back(std::make_shared<UdpCall>(session, std::move(locals), std::move(remotes)));
  const bool tcp_v4 =
      std::any_of(tcp.begin(), tcp.end(), [](const interface::TcpListener& l) { return l.local().addr().ip.is_v4(); });
  if (tcp_v4) {
    for (const auto& e : sn_eps)
      if (e.is_tcp() && e.addr().ip.is_v4()) out.push_back(std::make_shared<TcpCall>(session, e, tcp_timeout));
  }
  return out;
}

// Prepares the calls but sends nothing; the sessions start at the group's first next(). One SN
// that is not cached or whose session cannot be built fails the whole call, and the sessions made
// so far are released.
HalvoResult<std::shared_ptr<CallSessions>> SnCallManager::call(
    const DeviceId& remote, const std::vector<DeviceId>& sn_list,
    const std::optional<std::vector<Endpoint>>& reverse_endpoints, PayloadMaker payload) {
  const types::TempSeq seq = seq_->generate();
  auto s = stack_.lock();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  const auto& cfg = s->config().sn_client;
  const CallSession::Durations durations{cfg.call_timeout, cfg.call_timer_2, cfg.call_resend_interval};
  auto ping = s->sn_client().ping();
  const Device local = ping ? ping->current_local_device() : s->local_desc();
  std::vector<CallSessionRef> sessions;
  for (const auto& sn : sn_list) {
    auto sn_device = s->device_cache().get(sn);
    if (!sn_device) return HalvoError(HalvoErrorCode::NotFound, "sn device not cached");
    protocol::SnCall call;
    call.seq = seq;
    call.sn_peer_id = sn;
    call.to_peer_id = remote;
    call.from_peer_id = s->local_device_id();
    call.reverse_endpoint_array = reverse_endpoints;
    call.active_pn_list = s->proxy_manager().active_proxies();
    call.peer_info = local.clone();
    // Runs after the other fields are filled, so the payload can depend on them, and before build,
    // which copies the call into the box.
    if (payload) {
      HALVO_TRY(auto bytes, payload(call));
      call.payload.data = std::move(bytes);
    }
    HALVO_TRY(auto session, CallSession::build(s->weak(), *sn_device, std::move(call), durations));
    for (auto& t : choose_tunnels(*s, session, *sn_device)) session->add_tunnel(std::move(t));
    sessions.push_back(std::move(session));
  }
  auto group = std::make_shared<CallGroup>(seq, remote, std::move(sessions));
  {
    std::unique_lock lock(mu_);
    // The map does not keep the group alive; the caller's reference does. The entry is in place
    // before any session sends, so an answer always finds its group while the caller holds it.
    calls_[seq.value()] = group;
  }
  // Timeouts and UDP resends are decided only in on_time_escape, so a registered group depends on
  // ticks.
  s->sn_client().ensure_timer();
  return std::shared_ptr<CallSessions>(group);
}

// The sequence number finds the group and the SN's id picks the session within it, since all
// sessions of a group share the number. The lock is released first because an answer can run user
// callbacks that place a new call.
void SnCallManager::on_call_resp(const protocol::SnCallResp& resp, const interface::UdpInterface& iface,
                                 const Endpoint& from) {
  std::shared_ptr<CallGroup> group;
  {
    std::shared_lock lock(mu_);
    auto it = calls_.find(resp.seq.value());
    if (it != calls_.end()) group = it->second.lock();
  }
  if (!group) return;
  for (const auto& session : group->sessions()) {
    if (session->sn() == resp.sn_peer_id) {
      session->on_call_resp(resp, iface, from);
      return;
    }
  }
}

// Entries whose group is gone are swept out here. The strong references in `live` keep the other
// groups alive while they are ticked outside the lock, where a timeout may run callbacks that
// reach this manager again.
void SnCallManager::on_time_escape(uint64_t now) {
  std::vector<std::shared_ptr<CallGroup>> live;
  {
    std::unique_lock lock(mu_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (auto g = it->second.lock()) {
        live.push_back(std::move(g));
        ++it;
      } else {
        it = calls_.erase(it);
      }
    }
  }
  for (const auto& g : live)
    for (const auto& session : g->sessions()) session->on_time_escape(now);
}

}  // namespace tolm_yro::sn
