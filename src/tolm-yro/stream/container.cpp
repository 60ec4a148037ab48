/*
 * Drives one stream from handshake to end as a state machine, with a provider carrying the bytes
 * while it is established. connect or accept starts the handshake, incoming packages are routed by
 * state to the connector, the acceptor or the provider, and establish_with installs the provider
 * once the tunnel is active. The state sits under state_mu_ and the handshake's answer under
 * answer_mu_; waiters are moved out under the lock and woken after it is released, so their
 * callbacks can read the new state. Polls made before that point wait on those waiters, later ones
 * go to the provider. StreamGuard shuts the stream down when its shared record is destroyed.
 */
#include "tolm_yro/stream/container.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/protocol/text.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/stream/tcp/tcp_socket.h"
#include "tolm_yro/stream/tcp/tcp_stream.h"
#include "tolm_yro/tunnel/builder/accept_stream.h"
#include "tolm_yro/types/log_limiter.h"

namespace tolm_yro::stream {

using tolm_base::HalvoErrorCode;

namespace {

constexpr auto kTarget = kContainerTarget;

// For a broken order of calls inside the program, such as connecting a stream twice: it logs and
// ends the process. Being noreturn, it also lets state() end without a return value.
[[noreturn]] void unreachable(const std::string& what) {
  TOLM_ERROR(kTarget, "unreachable state: {}", what);
  std::abort();
}

HalvoError not_connecting() { return HalvoError(HalvoErrorCode::ErrorState, "stream not connecting"); }
HalvoError not_established() { return HalvoError(HalvoErrorCode::ErrorState, "stream not established"); }

std::string iface_text(const interface::AcceptInterface& iface) { return iface.to_string(); }

// Does not lock: the caller must already hold state_mu_, shared or exclusive.
template <class T>
bool holds(const StreamContainerImpl::State& s) {
  return std::holds_alternative<T>(s);
}

}  // namespace

std::string StreamState::to_string() const {
  switch (kind) {
    case Kind::Connecting: return "StreamState::Connecting";
    case Kind::Establish: return "StreamState::Establish(" + std::to_string(remote_timestamp) + ")";
    case Kind::Closing: return "StreamState::Closing";
    case Kind::Closed: return "StreamState::Closed";
  }
  // A kind that no case names reads as closed.
  return "StreamState::Closed";
}

std::string ConnectorSlot::to_string() const {
  switch (kind) {
    case Kind::Tcp:
      return "TcpProvider:{tunnel:" + (tunnel ? tunnel->to_string() : std::string()) +
             ", remote_timestamp:" + std::to_string(remote_timestamp) + "}";
    case Kind::Reverse:
      return "ReverseProvider:{local\xEF\xBC\x9A" + local.to_string() +
             ", remote_timestamp:" + std::to_string(remote_timestamp) + "}";
    case Kind::Package: return "PackageProvider:{remote_timestamp:" + std::to_string(remote_timestamp) + "}";
    case Kind::Builder:
    case Kind::None: break;
  }
  return "";
}

// ---- creation -------------------------------------------------------------------------

StreamContainerImpl::StreamContainerImpl(const stack::WeakYroStack& stack, std::weak_ptr<StreamManagerImpl> manager,
                                         tunnel::TunnelContainerRef tunnel, IncreaseId local_id, TempSeq sequence,
                                         uint16_t port, std::string text)
    : stack_(stack),
      manager_(std::move(manager)),
      tunnel_(std::move(tunnel)),
      local_id_(local_id),
      sequence_(sequence),
      port_(port),
      text_(std::move(text)),
      state_(Initial{}) {}

// The container has to live in a shared_ptr, since later steps use shared_from_this and
// weak_from_this; this is where it gets one.
StreamContainerRef StreamContainerImpl::create(const stack::WeakYroStack& stack,
                                               std::weak_ptr<StreamManagerImpl> manager,
                                               tunnel::TunnelContainerRef tunnel, IncreaseId local_id,
                                               TempSeq sequence, uint16_t port) {
  // The stack is held weakly and may be gone already; the local id is then left empty in the text
  // instead of failing the creation.
  auto s = stack.lock();
  const std::string local = s ? s->local_device_id().to_string() : std::string();
  // Built once because nearly every log line starts with it, and built before the tunnel is moved
  // into the constructor below. tunnel must not be null.
  std::string text = fmt::format("StreamContainer {{sequence:{}, local:{}, remote:{}, port:{}, id:{} }}",
                                 sequence.debug_string(), local, tunnel->remote().to_string(), port,
                                 local_id.value());
  return std::make_shared<StreamContainerImpl>(stack, std::move(manager), std::move(tunnel), local_id, sequence,
                                               port, std::move(text));
}

// Times come from the scheduler's clock while the stack lives and from halvo_time_now after that,
// so callers need no failure path. start_at and establish_at are taken here and later handed to
// the tunnel's mark_dead.
uint64_t StreamContainerImpl::now() const {
  auto s = stack_.lock();
  return s ? s->scheduler()->now() : tolm_base::halvo_time_now();
}

// ---- transitions -----------------------------------------------------------------------

void StreamContainerImpl::connect(std::vector<uint8_t> question) {
  // Allowed once, on a fresh stream; a second call aborts. The question stays in the state so that
  // the SYN packages can be built from it as often as needed, and the connector slot stays at None
  // until set_connector fills it.
  std::unique_lock lock(state_mu_);
  if (!holds<Initial>(state_)) unreachable(text_ + " not initial");
  TOLM_INFO(kTarget, "{} initial=>connecting", text_);
  state_ = Connecting{std::move(question), types::StateWaiter(), ConnectorSlot{}, now()};
}

// Puts in place whatever will carry the connect on. A stream accepts one connector: a second one
// while still connecting aborts.
void StreamContainerImpl::set_connector(ConnectorSlot connector) {
  std::unique_lock lock(state_mu_);
  auto* c = std::get_if<Connecting>(&state_);
  // A user close or a time-out may have ended the connect meanwhile.
  if (c == nullptr) return;
  if (c->connector.kind != ConnectorSlot::Kind::None) unreachable(text_ + " connector set twice");
  c->connector = std::move(connector);
  // Restarts the clock, so that a failed connect is reported to the tunnel with the time its
  // connector began and not the time connect was called.
  c->start_at = now();
}

void StreamContainerImpl::accept(IncreaseId remote_id) {
  // Built before state_mu_ is taken, so a builder that looks at the stream does so without the
  // lock held. With the manager gone the acceptor is null, and packages and confirm are then
  // refused with ErrorState.
  auto mgr = manager_.lock();
  AcceptStreamBuilderRef acceptor = mgr ? mgr->builders().accept_stream(shared_from_this()) : nullptr;
  {
    std::unique_lock lock(state_mu_);
    if (!holds<Initial>(state_)) unreachable(text_ + " not initial");
    TOLM_INFO(kTarget, "{} initial=>accepting remote_id {}", text_, remote_id.value());
    state_ = Accepting{types::StateWaiter(), std::move(acceptor), remote_id};
  }
  auto s = stack_.lock();
  if (!s) return;
  // Weak, so that the timer does not keep a finished stream alive until it fires.
  std::weak_ptr<StreamContainerImpl> weak = weak_from_this();
  s->scheduler()->call_after(s->config().stream.connect_timeout, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // The check spares a warning for a stream that has moved on. cancel_connecting_with tests the
    // state again under its own lock, so a change between the two does no harm.
    if (self->is_connecting()) (void)self->cancel_connecting_with(HalvoError(HalvoErrorCode::Timeout, "accept timeout"));
  });
}

// Ends the handshake from either side. The provider is made first, without the lock, and the state
// is checked afterwards, so two calls can each make one and only the first to take the lock
// installs its own. Each path through the callback calls done once. self is a strong reference:
// the stream lives until the tunnel has answered.
void StreamContainerImpl::establish_with(StreamProviderSelector selector,
                                         std::function<void(HalvoResult<void>)> done) {
  auto self = shared_from_this();
  tunnel_->wait_active([self, selector = std::move(selector), done = std::move(done)](tunnel::TunnelState ts) mutable {
    // The state is left as it was. An accept that fails here is still ended by its time-out.
    if (!ts.is_active()) {
      HalvoError e(HalvoErrorCode::ErrorState, "tunnel not active");
      TOLM_ERROR(kTarget, "{} try establish failed for {}", self->text_, e.to_string());
      done(e);
      return;
    }
    // Kept with the established state so that on_break can tell the tunnel which remote it was
    // talking to.
    const uint64_t remote_timestamp = ts.remote_timestamp();
    std::vector<uint8_t> answer;
    HalvoResult<StreamProviderRef> made = HalvoError(HalvoErrorCode::NotInit, "no provider");
    if (auto* p = std::get_if<PackageSelector>(&selector)) {
      // For a connecting stream this payload is the remote's answer. For an accepting one the
      // package is the caller's, so the copy is not stored there and the package itself is handed
      // to the provider further down.
      if (p->ack) answer = p->ack->payload.data;
      auto mgr = self->manager_.lock();
      if (!mgr)
        made = HalvoError(HalvoErrorCode::ErrorState, "stream manager is gone");
      else
        made = mgr->package_streams().make(self, self->local_id_, p->remote_id);
    } else {
      auto& t = std::get<TcpSelector>(selector);
      answer = std::move(t.answer);
      auto s = self->stack_.lock();
      if (!s) {
        made = HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
      } else {
        auto stream = tcp::TcpStream::create(self, t.socket, t.key, tcp::TcpStreamSettings::from(s->config().stream),
                                             s->scheduler());
        if (stream.ok())
          made = StreamProviderRef(*stream);
        else
          made = std::move(stream).error();
      }
    }
    if (!made.ok()) {
      done(std::move(made).error());
      return;
    }
    StreamProviderRef provider = *made;
    types::StateWaiter waiters;
    // The caller's package that ended an accept by the package way.
    const protocol::SessionData* first = nullptr;
    {
      std::unique_lock lock(self->state_mu_);
      if (auto* c = std::get_if<Connecting>(&self->state_)) {
        TOLM_INFO(kTarget, "{} connecting=>establish with {}", self->text_, provider->to_string());
        // The waiters must leave before state_ is assigned: the assignment destroys the Connecting
        // that c points into. The accepting branch follows the same order.
        waiters = c->waiters.transfer();
        self->state_ = Establish{self->now(), remote_timestamp, provider};
        if (!answer.empty()) {
          // Taken inside state_mu_, which fixes the order of the two locks: never ask for
          // state_mu_ while holding answer_mu_. Storing the answer before state_mu_ is released
          // means that whoever sees Establish also finds the answer.
          std::unique_lock alock(self->answer_mu_);
          self->answer_ = std::move(answer);
        }
      } else if (auto* a = std::get_if<Accepting>(&self->state_)) {
        TOLM_INFO(kTarget, "{} accepting=>establish with provider {}", self->text_, provider->to_string());
        waiters = a->waiters.transfer();
        self->state_ = Establish{self->now(), remote_timestamp, provider};
        // A package with syn_info belongs to the handshake and is not passed on as data. first
        // points into the selector, which the callback owns, so it stays valid after the lock is
        // gone.
        if (auto* p = std::get_if<PackageSelector>(&selector); p && p->ack && !p->ack->syn_info) first = &*p->ack;
      } else {
        // Every package of the caller's that comes while the accept is still
        // open tries to end it; only the first does. A later one that lost
        // the race carries the caller's next bytes: they go to the carrier
        // the first made, else they wait out the caller's resend (200 ms).
        std::shared_ptr<SessionDataHandler> established;
        const protocol::SessionData* late = nullptr;
        if (auto* p = std::get_if<PackageSelector>(&selector); p && p->ack && !p->ack->syn_info) {
          if (auto* e = std::get_if<Establish>(&self->state_); e && e->provider) {
            established = e->provider->clone_as_package_handler();
            late = &*p->ack;
          }
        }
        // Released before the providers are called: one that reports back through on_closed or
        // on_break would need this lock.
        lock.unlock();
        // The new carrier must not run on: its connection goes with it.
        (void)provider->shutdown(Shutdown::Read, nullptr);
        (void)provider->shutdown(Shutdown::Write, nullptr);
        if (established) {
          TOLM_DEBUG(kTarget, "{} already established, package goes to its carrier", self->text_);
          done(established->on_session_data(*late));
          return;
        }
        HalvoError e = not_connecting();
        TOLM_ERROR(kTarget, "{} try establish failed for {}", self->text_, e.to_string());
        done(e);
        return;
      }
      // Runs with state_mu_ still held, so nobody can find an established stream whose provider
      // has not started. start must therefore not call back, on this thread, into a method that
      // takes the lock.
      provider->start(self);
    }
    // Woken after the lock: a waiter's callback reads the state, which is
    // already the new one.
    waiters.wake();
    // That package is the stream's first: its bytes and ack belong to the
    // new carrier (else the caller resends them only after its first rto).
    if (first)
      if (auto h = provider->clone_as_package_handler()) (void)h->on_session_data(*first);
    done(tolm_base::halvo_ok());
  });
}

// Closes a stream whose handshake is still open and wakes those waiting for it. In any other state
// nothing changes and an ErrorState comes back, which makes it usable from timers that may fire
// late.
HalvoResult<void> StreamContainerImpl::cancel_connecting_with(const HalvoError& reason) {
  TOLM_WARN(kTarget, "{} cancel connecting with error: {}", text_, reason.to_string());
  std::unique_lock lock(state_mu_);
  types::StateWaiter waiters;
  bool was_accepting = false;
  if (auto* a = std::get_if<Accepting>(&state_)) {
    waiters = a->waiters.transfer();
    TOLM_INFO(kTarget, "{} accepting=>closed", text_);
    state_ = Closed{};
    was_accepting = true;
  } else if (auto* c = std::get_if<Connecting>(&state_)) {
    waiters = c->waiters.transfer();
    TOLM_INFO(kTarget, "{} connecting=>closed", text_);
    std::optional<uint64_t> ts;
    // A remote timestamp is taken from these three kinds only. With None or Builder in the slot ts
    // stays empty and the tunnel is not blamed.
    const auto k = c->connector.kind;
    if (k == ConnectorSlot::Kind::Tcp || k == ConnectorSlot::Kind::Reverse || k == ConnectorSlot::Kind::Package)
      ts = c->connector.remote_timestamp;
    // Copied out, like ts, because c is no longer valid once state_ is assigned.
    const uint64_t start = c->start_at;
    state_ = Closed{};
    if (ts) {
      TOLM_ERROR(kTarget, "{} mark tunnel dead", text_);
      (void)tunnel_->mark_dead(*ts, start);
    }
  } else {
    return not_connecting();
  }
  // Each woken callback reads the state, so the lock has to be free first.
  lock.unlock();
  waiters.wake();
  if (was_accepting) {
    // The closed accept stays registered a while, so late copies of its SYN
    // still find it, then leaves.
    auto s = stack_.lock();
    if (s) {
      std::weak_ptr<StreamContainerImpl> weak = weak_from_this();
      // Twice the connect time-out: with the default of 5 s the closed stream leaves the manager
      // after 10 s.
      s->scheduler()->call_after(2 * s->config().stream.connect_timeout, [weak] {
        if (auto self = weak.lock()) self->remove_from_manager();
      });
    }
  }
  return tolm_base::halvo_ok();
}

// Calls done once the handshake is over, with success only if the stream is established. done may
// run before this returns: at once for an established stream, and at once with an error for one
// that is initial, closing or closed. Otherwise it runs wherever the waiter is woken.
void StreamContainerImpl::wait_establish(std::function<void(HalvoResult<void>)> done) {
  std::optional<types::StateWaiterReceiver> rx;
  {
    // Exclusive although the state itself stays the same: new_waiter adds to the waiter list.
    // Checking and adding under one lock means a transition cannot slip in between and leave the
    // waiter unwoken.
    std::unique_lock lock(state_mu_);
    if (holds<Establish>(state_)) {
      lock.unlock();
      done(tolm_base::halvo_ok());
      return;
    }
    if (auto* c = std::get_if<Connecting>(&state_))
      rx.emplace(c->waiters.new_waiter());
    else if (auto* a = std::get_if<Accepting>(&state_))
      rx.emplace(a->waiters.new_waiter());
  }
  if (!rx) {
    TOLM_WARN(kTarget,
              "{} wait establish failed, neither StreamStateImpl::Connecting nor StreamStateImpl::Establish", text_);
    done(not_established());
    return;
  }
  // Weak: the waiter sits in this stream's own state.
  std::weak_ptr<StreamContainerImpl> weak = weak_from_this();
  // A copy, because the error below may be logged after the stream has been destroyed.
  const std::string text = text_;
  rx->on_ready([weak, text, done = std::move(done)]() {
    auto self = weak.lock();
    if (!self) {
      TOLM_ERROR(kTarget, "{} wait establish failed, for stream state not establish,state={}", text,
                 StreamState{StreamState::Kind::Closed, 0}.to_string());
      done(not_established());
      return;
    }
    // Being woken says that the handshake ended, not how, so the outcome is read from the state.
    // state() would abort on an initial stream, but no transition leads back there.
    const StreamState st = self->state();
    if (st.kind == StreamState::Kind::Establish) {
      done(tolm_base::halvo_ok());
      return;
    }
    TOLM_ERROR(kTarget, "{} wait establish failed, for stream state not establish,state={}", self->text_,
               st.to_string());
    done(not_established());
  });
}

// The provider reports a failure here. An established stream is closed and its tunnel marked dead;
// a second report finds it closed and marks nothing.
void StreamContainerImpl::on_break(const HalvoError& error) {
  // A stream ends with each request a remote makes.
  TOLM_SITE_LIMITED_ERROR(kTarget, "{} break with err {}", text_, error.to_string());
  std::optional<std::pair<uint64_t, uint64_t>> mark;
  // Declared outside the locked block so that, if this is the last reference, the provider is
  // destroyed after state_mu_ is released.
  StreamProviderRef dropped;
  {
    std::unique_lock lock(state_mu_);
    if (auto* e = std::get_if<Establish>(&state_)) {
      mark.emplace(e->remote_timestamp, e->establish_at);
      dropped = std::move(e->provider);
      state_ = Closed{};
    }
  }
  if (mark) {
    TOLM_DEBUG(kTarget, "{} mark tunnel dead for break", text_);
    (void)tunnel_->mark_dead(mark->first, mark->second);
  }
  remove_from_manager();
}

// The regular end of a stream: unlike on_break it leaves the tunnel alone. It closes from
// whichever state it finds and wakes the waiters of an unfinished handshake, so none of them is
// left hanging.
void StreamContainerImpl::on_closed() {
  StreamProviderRef dropped;
  types::StateWaiter waiters;
  {
    std::unique_lock lock(state_mu_);
    if (auto* e = std::get_if<Establish>(&state_)) dropped = std::move(e->provider);
    if (auto* c = std::get_if<Connecting>(&state_)) waiters = c->waiters.transfer();
    if (auto* a = std::get_if<Accepting>(&state_)) waiters = a->waiters.transfer();
    state_ = Closed{};
  }
  waiters.wake();
  remove_from_manager();
}

// Ends the stream from the manager's side, so there is no removal from the manager at the end.
// Initial and closed streams are left untouched.
void StreamContainerImpl::on_manager_gone() {
  types::StateWaiter waiters;
  StreamProviderRef provider;
  // The acceptor and the connector are moved out of the state so that their references are dropped
  // when the function returns, with no lock held.
  AcceptStreamBuilderRef acceptor;
  ConnectorSlot connector;
  {
    std::unique_lock lock(state_mu_);
    if (auto* c = std::get_if<Connecting>(&state_)) {
      waiters = c->waiters.transfer();
      connector = std::move(c->connector);
    } else if (auto* a = std::get_if<Accepting>(&state_)) {
      waiters = a->waiters.transfer();
      acceptor = std::move(a->acceptor);
    } else if (auto* e = std::get_if<Establish>(&state_)) {
      provider = std::move(e->provider);
    } else if (auto* cl = std::get_if<Closing>(&state_)) {
      provider = std::move(cl->provider);
    } else {
      return;
    }
    TOLM_INFO(kTarget, "{} closed for the stream manager is gone", text_);
    state_ = Closed{};
  }
  waiters.wake();
  // The carrier's connection or timer ends with it; the container is not
  // told again.
  if (provider) {
    (void)provider->shutdown(Shutdown::Read, nullptr);
    (void)provider->shutdown(Shutdown::Write, nullptr);
  }
}

// Does nothing once the manager is gone. on_break and on_closed call it after releasing state_mu_,
// so the manager may question the stream while removing it.
void StreamContainerImpl::remove_from_manager() {
  if (auto m = manager_.lock()) m->remove_stream(*this);
}

// ---- state -------------------------------------------------------------------------------

StreamState StreamContainerImpl::state() const {
  // Accepting is reported as Connecting: to an outside reader both mean that the handshake is
  // still open. Must not be called before connect or accept, since an initial stream aborts here.
  std::shared_lock lock(state_mu_);
  if (holds<Connecting>(state_) || holds<Accepting>(state_)) return StreamState{StreamState::Kind::Connecting, 0};
  if (auto* e = std::get_if<Establish>(&state_)) return StreamState{StreamState::Kind::Establish, e->remote_timestamp};
  if (holds<Closing>(state_)) return StreamState{StreamState::Kind::Closing, 0};
  if (holds<Closed>(state_)) return StreamState{StreamState::Kind::Closed, 0};
  unreachable(text_ + " state of an initial stream");
}

// Unlike state(), it may be asked of an initial stream and then returns false.
bool StreamContainerImpl::is_connecting() const {
  std::shared_lock lock(state_mu_);
  return holds<Connecting>(state_) || holds<Accepting>(state_);
}

// Null outside Accepting, and also inside it when the manager was already gone as the accept
// began.
AcceptStreamBuilderRef StreamContainerImpl::acceptor() const {
  std::shared_lock lock(state_mu_);
  if (auto* a = std::get_if<Accepting>(&state_)) return a->acceptor;
  return nullptr;
}

// Hands out a clone so that the caller can use the provider without holding state_mu_, even if the
// state changes meanwhile. Reading, closing and counting buffered bytes pass closing as true and
// still reach the provider of a closing stream; writing, flushing, shutdown and the endpoints pass
// false and do not.
StreamProviderRef StreamContainerImpl::provider_handle(bool closing) const {
  std::shared_lock lock(state_mu_);
  if (auto* e = std::get_if<Establish>(&state_)) return e->provider ? e->provider->clone_as_provider() : nullptr;
  if (closing)
    if (auto* c = std::get_if<Closing>(&state_)) return c->provider ? c->provider->clone_as_provider() : nullptr;
  return nullptr;
}

std::optional<Endpoint> StreamContainerImpl::local_endpoint() const {
  auto p = provider_handle(false);
  if (!p) return std::nullopt;
  return p->local_endpoint();
}

std::optional<Endpoint> StreamContainerImpl::remote_endpoint() const {
  auto p = provider_handle(false);
  if (!p) return std::nullopt;
  return p->remote_endpoint();
}

// Takes bytes from the front of the handshake's answer: of 10 bytes, a 4-byte buffer gets 4, then
// 4, then 2, and after that 0.
size_t StreamContainerImpl::read_answer(std::span<uint8_t> buf) {
  {
    // A shared look first, so that reads after the answer is used up do not need the exclusive
    // lock. Another reader may empty it between the two locks; n is then 0 and nothing is copied.
    std::shared_lock lock(answer_mu_);
    if (answer_.empty()) return 0;
  }
  std::unique_lock lock(answer_mu_);
  const size_t n = std::min(buf.size(), answer_.size());
  if (n > 0) std::memcpy(buf.data(), answer_.data(), n);
  answer_.erase(answer_.begin(), answer_.begin() + static_cast<long>(n));
  return n;
}

// Adds the unread answer to what the provider holds. The two parts are read under separate locks,
// so the sum is a snapshot that a read running alongside can make out of date.
size_t StreamContainerImpl::buffered() const {
  size_t n = 0;
  {
    std::shared_lock lock(answer_mu_);
    n = answer_.size();
  }
  auto p = provider_handle(true);
  return p ? n + p->buffered() : n;
}

// ---- packages ----------------------------------------------------------------------------

HalvoResult<void> StreamContainerImpl::on_session_data(const protocol::SessionData& data) {
  // The two flags pick the receiver. A SYN alone is for the acceptor; a SYN with ACK is for the
  // connector, or for the provider if the stream is already up; a package without syn_info is for
  // the provider, or for the acceptor while the accept is open.
  const bool syn = data.syn_info.has_value();
  const bool ack = data.is_flags_contain(protocol::SessionData::kAck);
  if (syn && !ack) {
    TOLM_DEBUG(kTarget, "{} on package {}", text_, protocol::display_text(data));
    std::shared_lock lock(state_mu_);
    if (auto* a = std::get_if<Accepting>(&state_)) {
      if (!a->acceptor) return HalvoError(HalvoErrorCode::ErrorState, "syn session data on error state");
      return a->acceptor->on_session_data(data);
    }
    return HalvoError(HalvoErrorCode::ErrorState, "syn session data on error state");
  }
  // Filled in under the lock and run after it. It holds its own reference to the target, so a
  // state change in between cannot free it, and the target is free to move this stream to its next
  // state. data is captured by reference, which is enough because the call is made before
  // returning.
  std::function<HalvoResult<void>()> call;
  if (syn) {
    TOLM_DEBUG(kTarget, "{} on package {}", text_, protocol::display_text(data));
    std::shared_lock lock(state_mu_);
    if (auto* c = std::get_if<Connecting>(&state_)) {
      // Only a package connector with its action or a builder connector with its builder takes a
      // SYN ACK; the other kinds are refused.
      if (c->connector.kind == ConnectorSlot::Kind::Package && c->connector.action) {
        auto action = c->connector.action;
        call = [action, &data] { return action->on_session_data(data); };
      } else if (c->connector.kind == ConnectorSlot::Kind::Builder && c->connector.builder) {
        auto builder = c->connector.builder;
        call = [builder, &data] { return builder->on_session_data(data); };
      } else {
        return HalvoError(HalvoErrorCode::ErrorState, "syn ack session data on error state");
      }
    } else if (holds<Accepting>(state_)) {
      return HalvoError(HalvoErrorCode::ErrorState, "syn ack session data on error state");
    } else if (auto* e = std::get_if<Establish>(&state_)) {
      // A SYN ACK can arrive after the stream is up, for example a repeated one; the provider
      // deals with it.
      auto h = e->provider ? e->provider->clone_as_package_handler() : nullptr;
      if (!h) return HalvoError(HalvoErrorCode::InternalError, "clone handler failed");
      call = [h, &data] { return h->on_session_data(data); };
    } else if (auto* cl = std::get_if<Closing>(&state_)) {
      auto h = cl->provider ? cl->provider->clone_as_package_handler() : nullptr;
      if (!h) return HalvoError(HalvoErrorCode::InternalError, "clone handler failed");
      call = [h, &data] { return h->on_session_data(data); };
    } else {
      return HalvoError(HalvoErrorCode::ErrorState, "syn session data on error state");
    }
  } else {
    TOLM_TRACE(kTarget, "{} on package {}", text_, protocol::display_text(data));
    std::shared_lock lock(state_mu_);
    std::shared_ptr<SessionDataHandler> h;
    if (auto* e = std::get_if<Establish>(&state_))
      h = e->provider ? e->provider->clone_as_package_handler() : nullptr;
    else if (auto* cl = std::get_if<Closing>(&state_))
      h = cl->provider ? cl->provider->clone_as_package_handler() : nullptr;
    else if (auto* a = std::get_if<Accepting>(&state_)) {
      if (a->acceptor) {
        auto acc = a->acceptor;
        call = [acc, &data] { return acc->on_session_data(data); };
      }
    }
    if (h) call = [h, &data] { return h->on_session_data(data); };
    // A plain package with nobody to take it, as on a connecting or closed stream, is dropped and
    // counts as success, where a SYN in the wrong state is an error.
    if (!call) return tolm_base::halvo_ok();
  }
  return call();
}

// The caller's TCP SYN matters only while the accept is open and has an acceptor. The reverse
// variant below follows the same rule but has no connection to pass on.
HalvoResult<void> StreamContainerImpl::on_tcp_syn_connection(const protocol::TcpSynConnection& syn,
                                                             const interface::AcceptInterface& iface) {
  TOLM_DEBUG(kTarget, "{} on package {} from {}", text_, protocol::display_text(syn), iface_text(iface));
  std::shared_lock lock(state_mu_);
  if (auto* a = std::get_if<Accepting>(&state_))
    if (a->acceptor) return a->acceptor->on_tcp_syn_connection(syn, iface);
  return HalvoError(HalvoErrorCode::ErrorState, "tcp syn connection on error state");
}

HalvoResult<void> StreamContainerImpl::on_reverse_tcp_syn_connection(const protocol::TcpSynConnection& syn) {
  TOLM_DEBUG(kTarget, "{} on package {}", text_, protocol::display_text(syn));
  std::shared_lock lock(state_mu_);
  if (auto* a = std::get_if<Accepting>(&state_))
    if (a->acceptor) return a->acceptor->on_reverse_tcp_syn_connection(syn);
  return HalvoError(HalvoErrorCode::ErrorState, "tcp syn connection on error state");
}

HalvoResult<void> StreamContainerImpl::on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                             const interface::AcceptInterface& iface) {
  TOLM_DEBUG(kTarget, "{} on package {} from {}", text_, protocol::display_text(ack), iface_text(iface));
  // Chosen under the lock and run after it, as in on_session_data. It stays empty when no
  // connector of this stream expects the connection.
  std::function<HalvoResult<void>()> call;
  {
    std::shared_lock lock(state_mu_);
    if (auto* c = std::get_if<Connecting>(&state_)) {
      // A builder gets the connection without a check of the endpoint; a reverse connector takes
      // it only on the endpoint it offered.
      if (c->connector.kind == ConnectorSlot::Kind::Builder && c->connector.builder) {
        auto b = c->connector.builder;
        call = [b, &ack, &iface] { return b->on_tcp_ack_connection(ack, iface); };
      } else if (c->connector.kind == ConnectorSlot::Kind::Reverse && c->connector.action) {
        // Only the connection made back to the endpoint this side offered.
        if (iface.local.eq(c->connector.local)) {
          auto a = c->connector.action;
          call = [a, &ack, &iface] { return a->on_tcp_ack_connection(ack, iface); };
        } else {
          TOLM_DEBUG(kTarget, "{} ignore incoming stream {} for local is {}", text_, iface_text(iface),
                     c->connector.local.to_string());
        }
      }
    }
  }
  if (!call) {
    // A connection back that no action of this stream expects: the remote
    // is told so (result 1) rather than left waiting.
    tunnel::builder::refuse_tcp_ack_connection(shared_from_this(), iface);
    return HalvoError(HalvoErrorCode::ErrorState, "tcp ack connection on error state");
  }
  HalvoResult<void> r = call();
  if (!r.ok()) {
    // Nobody takes this connection: it is closed rather than left open.
    auto s = stack_.lock();
    // A copy, so that the posted task has its own handle after iface has gone out of reach.
    interface::TcpConnection conn = iface.connection;
    if (conn.valid()) {
      // Posted, so that the shutdown does not run inside the handling of this package; with the
      // stack gone there is no scheduler and it runs here.
      if (s)
        s->scheduler()->post([conn] { conn.shutdown(); });
      else
        conn.shutdown();
    }
  }
  return r;
}

// ---- handshake packages ---------------------------------------------------------------------

std::optional<protocol::SessionData> StreamContainerImpl::syn_session_data() const {
  // Builds a new SYN from the stored question on each call, so it can serve resends. The result is
  // empty once the handshake is over; asking an accepting stream for a SYN is a mistake in the
  // program and aborts.
  std::shared_lock lock(state_mu_);
  auto* c = std::get_if<Connecting>(&state_);
  if (c == nullptr) {
    if (holds<Accepting>(state_)) unreachable(text_ + " syn of an accepting stream");
    return std::nullopt;
  }
  protocol::SessionData d;
  d.session_id = local_id_;
  d.send_time = now();
  d.syn_info = protocol::SessionSynInfo{sequence_, local_id_, port_};
  d.payload = protocol::TailedOwnedData(c->question);
  d.flags = protocol::SessionData::kSyn;
  return d;
}

std::optional<protocol::SessionData> StreamContainerImpl::syn_ack_session_data(
    const std::vector<uint8_t>& answer) const {
  // The accepting side's counterpart of syn_session_data, with the states reversed: a connecting
  // stream aborts, the others but Accepting give an empty result.
  std::shared_lock lock(state_mu_);
  auto* a = std::get_if<Accepting>(&state_);
  if (a == nullptr) {
    if (holds<Connecting>(state_)) unreachable(text_ + " syn ack of a connecting stream");
    return std::nullopt;
  }
  protocol::SessionData d;
  // This side's own id travels in syn_info, while session_id is 0 and to_session_id carries the id
  // that accept was given for the remote.
  d.session_id = IncreaseId(0);
  d.send_time = now();
  d.syn_info = protocol::SessionSynInfo{sequence_, local_id_, 0};
  d.to_session_id = a->remote_id;
  d.payload = protocol::TailedOwnedData(answer);
  d.flags = protocol::SessionData::kSyn | protocol::SessionData::kAck;
  return d;
}

std::optional<protocol::TcpSynConnection> StreamContainerImpl::syn_tcp_stream() const {
  // The question is copied under the lock because it lives in the state, which may be replaced at
  // any moment. The remaining fields come from members set in the constructor and need no lock.
  std::vector<uint8_t> question;
  {
    std::shared_lock lock(state_mu_);
    auto* c = std::get_if<Connecting>(&state_);
    if (c == nullptr) {
      if (holds<Accepting>(state_)) unreachable(text_ + " tcp syn of an accepting stream");
      return std::nullopt;
    }
    question = c->question;
  }
  protocol::TcpSynConnection syn;
  syn.sequence = sequence_;
  syn.to_vport = port_;
  syn.from_session_id = local_id_;
  syn.from_device_desc = tunnel_->local_device();
  syn.to_device_id = tunnel_->remote();
  syn.payload = protocol::TailedOwnedData(std::move(question));
  return syn;
}

std::shared_ptr<tcp::RecordSocket> StreamContainerImpl::connection_socket(
    const interface::TcpConnection& connection) const {
  return tcp::make_connection_socket(connection);
}

std::optional<protocol::TcpAckConnection> StreamContainerImpl::ack_tcp_stream(
    const std::vector<uint8_t>& answer) const {
  IncreaseId remote_id;
  {
    // Any state but Accepting gives an empty result here, without the abort that
    // syn_ack_session_data has for a connecting stream.
    std::shared_lock lock(state_mu_);
    auto* a = std::get_if<Accepting>(&state_);
    if (a == nullptr) return std::nullopt;
    remote_id = a->remote_id;
  }
  protocol::TcpAckConnection ack;
  ack.sequence = sequence_;
  ack.to_session_id = remote_id;
  ack.to_device_desc = tunnel_->local_device();
  ack.payload = protocol::TailedOwnedData(answer);
  return ack;
}

void StreamContainerImpl::confirm(std::vector<uint8_t> answer, std::function<void(HalvoResult<void>)> done) {
  // Checked before the state, so an answer that is too long is refused in whatever state the
  // stream is. Exactly kMaxSynPayload bytes are still accepted.
  if (answer.size() > kMaxSynPayload) {
    done(HalvoError(HalvoErrorCode::Failed, "answer's length large than " + std::to_string(kMaxSynPayload)));
    return;
  }
  AcceptStreamBuilderRef acceptor;
  {
    std::shared_lock lock(state_mu_);
    if (auto* a = std::get_if<Accepting>(&state_)) acceptor = a->acceptor;
    else {
      // Unlocked before done runs, so that the callback may use the stream.
      lock.unlock();
      done(HalvoError(HalvoErrorCode::ErrorState, "confirm on error state"));
      return;
    }
  }
  if (!acceptor) {
    done(HalvoError(HalvoErrorCode::ErrorState, "confirm on error state"));
    return;
  }
  // Keeps the stream alive until the acceptor has reported, since the callback logs with its text.
  auto self = shared_from_this();
  acceptor->confirm(std::move(answer), [self, done = std::move(done)](HalvoResult<void> r) {
    if (r.ok())
      TOLM_INFO(kTarget, "{} confirmed", self->text_);
    else
      TOLM_ERROR(kTarget, "{} confirm failed for {}", self->text_, r.error().to_string());
    done(std::move(r));
  });
}

// ---- I/O ------------------------------------------------------------------------------------

bool StreamContainerImpl::wake_on_establish(const Waker& waker) {
  // Returns true when the waker is sure to be called or posted, so the poll may report pending,
  // and false when the poll must carry on by itself. The hook runs in the gap between the poll's
  // look at the state and the registering, where the state may still change.
  if (before_wait_) before_wait_();
  auto s = stack_.lock();
  std::shared_ptr<types::Scheduler> sched = s ? s->scheduler() : nullptr;
  // Who came first, the poll's registering or the answer: an answer before
  // the poll is done registering comes from inside the poll (or meets it
  // under way), which may hold a lock its waker takes.
  enum : int { kRegistering, kRegistered, kAnswered };
  auto phase = std::make_shared<std::atomic<int>>(kRegistering);
  wait_establish([sched, phase, waker](HalvoResult<void>) {
    // The transition wakes its waiters with no lock held and the new state
    // in place: the waker runs there, on the thread that made the change,
    // as the carrier runs its wakers on the thread a package came in on. An
    // answer within the poll is posted: the waker may poll again at once,
    // and the poll that left it has not returned yet. With the stack gone
    // there is nowhere to post it, and the poll answers for itself.
    int at = kRegistering;
    // If the exchange fails, the poll had already moved the phase to kRegistered and has gone on
    // to return, so the waker can run directly. If it succeeds, the answer came first and the
    // waker is posted.
    if (!phase->compare_exchange_strong(at, kAnswered)) {
      waker();
      return;
    }
    if (sched) sched->post(waker);
  });
  int at = kRegistering;
  // The first exchange succeeds when no answer has come yet, so a wake is still to follow. When it
  // fails, the answer is in, and the poll may wait only if there was a scheduler to post the waker
  // to.
  return phase->compare_exchange_strong(at, kRegistered) || sched != nullptr;
}

// Bytes of the answer come before those of the provider. A result of 0 bytes marks the end for a
// closed stream; an answer left unread when the stream closes can still be read, because it is
// tried before the state.
Poll<size_t> StreamContainerImpl::poll_read(Waker waker, std::span<uint8_t> buf) {
  TOLM_DEBUG(kTarget, "{} poll read {} bytes", text_, buf.size());
  if (size_t n = read_answer(buf); n > 0) return Poll<size_t>::ready(n);
  StreamProviderRef p;
  bool waiting = false;
  {
    std::shared_lock lock(state_mu_);
    if (holds<Initial>(state_) || holds<Connecting>(state_) || holds<Accepting>(state_))
      waiting = true;
    else if (holds<Closed>(state_))
      return Poll<size_t>::ready(0);
  }
  // Answered inside with no stack left, the stream has moved on: read it.
  if (waiting && wake_on_establish(waker)) return Poll<size_t>::pending();
  p = provider_handle(true);
  if (!p) return Poll<size_t>::ready(0);
  // The stream may have been established after the first try, and its answer stored with it.
  // Without this second look the provider's bytes would overtake the answer.
  if (size_t n = read_answer(buf); n > 0) return Poll<size_t>::ready(n);
  return p->poll_read(std::move(waker), buf);
}

Poll<size_t> StreamContainerImpl::poll_write(Waker waker, std::span<const uint8_t> bytes) {
  TOLM_DEBUG(kTarget, "{} poll write {} bytes", text_, bytes.size());
  bool waiting = false;
  {
    std::shared_lock lock(state_mu_);
    // An initial stream waits as well, so a writer may start before connect or accept has been
    // called.
    waiting = holds<Initial>(state_) || holds<Connecting>(state_) || holds<Accepting>(state_);
  }
  if (waiting) {
    TOLM_TRACE(kTarget, "{} poll-write in initial/connecting.", text_);
    if (wake_on_establish(waker)) return Poll<size_t>::pending();
  }
  // A closing stream has no handle for writing, so it gets NotConnected like a closed one.
  auto p = provider_handle(false);
  if (!p) {
    const std::string msg = text_ + " poll-write in close.";
    TOLM_ERROR(kTarget, "{}", msg);
    return Poll<size_t>::error(IoError{IoErrorKind::NotConnected, msg});
  }
  return p->poll_write(std::move(waker), bytes);
}

Poll<Done> StreamContainerImpl::poll_flush(Waker waker) {
  TOLM_DEBUG(kTarget, "{} poll flush", text_);
  bool waiting = false;
  {
    std::shared_lock lock(state_mu_);
    waiting = holds<Initial>(state_) || holds<Connecting>(state_) || holds<Accepting>(state_);
  }
  if (waiting) {
    TOLM_TRACE(kTarget, "{} poll-write in initial/connecting.", text_);
    // Same gate as in poll_write: pending when a wake is assured, otherwise straight on to the
    // provider.
    if (wake_on_establish(waker)) return Poll<Done>::pending();
  }
  auto p = provider_handle(false);
  Poll<Done> r = p ? p->poll_flush(std::move(waker))
                   : Poll<Done>::error(IoError{IoErrorKind::NotConnected, text_ + " poll-write in close."});
  if (r.is_error()) TOLM_ERROR(kTarget, "{} poll_flush error: {}", text_, r.error().to_string());
  return r;
}

Poll<Done> StreamContainerImpl::poll_close(Waker waker) {
  TOLM_DEBUG(kTarget, "{} poll close", text_);
  // Only noted under the shared lock, because cancel_connecting_with takes the same lock
  // exclusively.
  bool cancel = false;
  {
    std::shared_lock lock(state_mu_);
    if (holds<Initial>(state_)) {
      TOLM_DEBUG(kTarget, "poll-close, {} in initial.", text_);
      cancel = true;
    } else if (holds<Connecting>(state_) || holds<Accepting>(state_)) {
      TOLM_DEBUG(kTarget, "poll-close, {} in connecting.", text_);
      cancel = true;
    } else if (holds<Closing>(state_)) {
      TOLM_DEBUG(kTarget, "poll-close, {} in closing.", text_);
    } else if (holds<Closed>(state_)) {
      TOLM_DEBUG(kTarget, "poll-close, {} in closed ready.", text_);
      return Poll<Done>::ready(Done{});
    }
  }
  if (cancel) {
    (void)cancel_connecting_with(HalvoError(HalvoErrorCode::ConnectionAborted, "user close"));
    // The user hears of the aborted handshake as an error, while closing a stream that is already
    // closed is plain success.
    IoError e{IoErrorKind::ConnectionAborted, "close by user"};
    TOLM_ERROR(kTarget, "{} poll_close error: {}", text_, e.to_string());
    return Poll<Done>::error(e);
  }
  auto p = provider_handle(true);
  // The stream closed between the check above and this point, so there is nothing left to wait
  // for.
  if (!p) return Poll<Done>::ready(Done{});
  return p->poll_close(std::move(waker));
}

// Works only on an established stream. The provider gets a reference to the container along with
// the request, whereas the places that drop a provider pass null.
Poll<Done> StreamContainerImpl::shutdown(Shutdown how) {
  TOLM_INFO(kTarget, "{} shutdown", text_);
  auto p = provider_handle(false);
  if (!p) {
    IoError e{IoErrorKind::Other, "not support when state is not establish"};
    TOLM_SITE_LIMITED_ERROR(kTarget, "{} shutdown failed for {}", text_, e.to_string());
    return Poll<Done>::error(e);
  }
  return p->shutdown(how, shared_from_this());
}

// ---- guard ------------------------------------------------------------------------------------

StreamGuard::StreamGuard(StreamContainerRef stream) : record_(std::make_shared<Record>()) {
  record_->stream = std::move(stream);
}

// Runs when the last holder of the record goes. Both directions are shut down and the result is
// ignored; a stream that is not established merely reports an error here.
StreamGuard::Record::~Record() {
  if (!stream) return;
  TOLM_DEBUG(kTarget, "{} droped and will closed", stream->to_string());
  (void)stream->shutdown(Shutdown::Both);
}

Poll<size_t> StreamGuard::poll_read(Waker waker, std::span<uint8_t> buf) const {
  return record_->stream->poll_read(std::move(waker), buf);
}

// Fills the first buffer that has room and leaves the others alone: with sizes 0, 512 and 512 at
// most the second is filled. If none has room, an empty read still goes through, so the state of
// the stream is reported.
Poll<size_t> StreamGuard::poll_read_vectored(Waker waker, const std::vector<std::span<uint8_t>>& bufs) const {
  for (const auto& b : bufs)
    if (!b.empty()) return poll_read(std::move(waker), b);
  return poll_read(std::move(waker), std::span<uint8_t>());
}

Poll<size_t> StreamGuard::poll_write(Waker waker, std::span<const uint8_t> bytes) const {
  auto r = record_->stream->poll_write(std::move(waker), bytes);
  if (r.is_error()) TOLM_ERROR(kTarget, "stream guard poll_write error: {}", r.error().to_string());
  return r;
}

// Writes from the first non-empty buffer only. The returned count refers to that buffer, and the
// caller comes back with the rest.
Poll<size_t> StreamGuard::poll_write_vectored(Waker waker, const std::vector<std::span<const uint8_t>>& bufs) const {
  for (const auto& b : bufs)
    if (!b.empty()) return record_->stream->poll_write(std::move(waker), b);
  return record_->stream->poll_write(std::move(waker), std::span<const uint8_t>());
}

Poll<Done> StreamGuard::poll_flush(Waker waker) const {
  auto r = record_->stream->poll_flush(std::move(waker));
  if (r.is_error())
    TOLM_ERROR(kTarget, "{} poll_flush error: {}", record_->stream->to_string(), r.error().to_string());
  return r;
}

// The record keeps its stream after a close, so its destructor still asks for a shutdown later.
Poll<Done> StreamGuard::poll_close(Waker waker) const {
  auto r = record_->stream->poll_close(std::move(waker));
  if (r.is_error())
    TOLM_ERROR(kTarget, "{} poll_close error: {}", record_->stream->to_string(), r.error().to_string());
  return r;
}

}  // namespace tolm_yro::stream
