/*
 * Accepts an incoming stream by several ways at once: packages on the tunnel, a TCP connection
 * from the caller, TCP connections opened back to it, new UDP tunnels and proxies. The builder
 * starts these attempts and stays Connecting until the stream reports its outcome, when
 * watch_establish moves it once to Establish or Closed. The user's answer enters through confirm,
 * and the ways that must carry it wait in wait_confirm. State, answer, package stream, proxy
 * builder and waiters share mu_; waiters are woken and completion callbacks run with that lock let
 * go.
 */
#include "tolm_yro/tunnel/builder/accept_stream.h"

#include <atomic>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_yro/pn/client/proxy_manager.h"
#include "tolm_yro/protocol/text.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/kinds.h"
#include "tolm_yro/types/endpoint_filter.h"
#include "tolm_yro/types/log_limiter.h"

namespace tolm_yro::tunnel::builder {

using protocol::DynamicPackage;
using protocol::PackageBox;
using protocol::SessionData;
using protocol::SynTunnel;
using tolm_base::HalvoErrorCode;

namespace {

constexpr auto kTarget = kAcceptStreamTarget;

HalvoError not_connecting() { return HalvoError(HalvoErrorCode::ErrorState, "builder not connecting"); }

// A SYN that also has the ACK flag is the answering side's package and does not count as a
// caller's SYN.
bool is_syn(const SessionData& d) { return d.syn_info.has_value() && !d.is_flags_contain(SessionData::kAck); }

// A description without a body counts as time 0.
uint64_t body_update_time(const Device& d) { return d.body ? d.body->update_time : 0; }

}  // namespace

// ---- the package way -----------------------------------------------------------------

AcceptPackageStream::AcceptPackageStream(std::weak_ptr<AcceptStreamBuilderImpl> builder,
                                         types::IncreaseId remote_session_id, std::string text)
    : builder_(std::move(builder)), remote_session_id_(remote_session_id), text_(std::move(text)) {}

// A SYN only asks for the answer, while any other package is taken as proof that the caller has it
// and ends the accept. A repeated SYN is answered at once instead of waiting for the next round of
// ResendAck.
HalvoResult<void> AcceptPackageStream::on_session_data(const SessionData& data) {
  auto builder = builder_.lock();
  if (is_syn(data)) {
    if (!builder) {
      TOLM_DEBUG(kTarget, "{} ingore syn session data for builder released", text_);
      return {};
    }
    // Null before the confirm and again once the builder has left Connecting, so a SYN that comes
    // late gets no SYN-ACK from here.
    ConfirmAnswerRef answer = builder->confirmed_answer();
    if (answer) {
      TOLM_DEBUG(kTarget, "{} send session data with ack", text_);
      (void)builder->stream()->tunnel()->send_package(DynamicPackage(answer->syn_ack));
    } else {
      TOLM_DEBUG(kTarget, "{} ingore syn session data for not confirmed", text_);
    }
    return {};
  }
  auto s = builder ? builder->stack().lock() : nullptr;
  if (!s) {
    TOLM_DEBUG(kTarget, "{} ingore syn session data for {}", text_, "builder released");
    return {};
  }
  // Establishing takes the stream's write lock: the stream hands its
  // packages (all but a SYN) on with its lock let go, so the caller's first
  // package ends the accept here, on the thread it came in on. A task of
  // the scheduler's did it only once that thread woke, 30 to 60 us later
  // on the bench host, and every package behind it waited too.
  establish(builder->stream(), data);
  return {};
}

void AcceptPackageStream::establish(const std::weak_ptr<StreamContainer>& weak, const SessionData& data) {
  auto stream = weak.lock();
  if (!stream) {
    TOLM_DEBUG(kTarget, "{} ingore session data for stream released", text_);
    return;
  }
  // The caller's first package ends the accept, and the builder goes with
  // the accept. A later package that came meanwhile, whose turn comes only
  // now, carries the caller's next bytes: it goes to the stream's carrier
  // as every package after the accept does, else it waits out the caller's
  // resend (200 ms).
  if (!stream->is_connecting()) {
    (void)stream->on_session_data(data);
    return;
  }
  // Only the first attempt finds the stream accepting.
  stream->establish_with(PackageSelector{remote_session_id_, data}, [](HalvoResult<void>) {});
}

namespace {

// Sends the SYN-ACK while the stream is still accepting, then again every
// interval. Holds the stream and the scheduler weakly.
struct ResendAck : std::enable_shared_from_this<ResendAck> {
  std::weak_ptr<StreamContainer> stream;
  std::weak_ptr<types::Scheduler> scheduler;
  std::chrono::nanoseconds interval;
  ConfirmAnswerRef answer;

  // Each queued timer owns the loop, so returning without queueing another ends it and frees it.
  // With an interval of 200 ms the SYN-ACK leaves at 0, 200 and 400 ms after the first step, until
  // the stream stops connecting or the stream or scheduler is gone.
  void step() {
    auto s = stream.lock();
    auto sched = scheduler.lock();
    if (!s || !sched || !s->is_connecting()) return;
    // Queued first: from a thread other than the scheduler's the new timer
    // wakes it, better before the SYN-ACK is out than while it is answered.
    sched->call_after(interval, [self = shared_from_this()] { self->step(); });
    (void)s->tunnel()->send_package(DynamicPackage(answer->syn_ack));
  }
};

}  // namespace

// Called once per package stream, by the SYN that created it. It sends nothing before the confirm;
// it only registers for it.
void AcceptPackageStream::start_resend_ack_loop(std::chrono::nanoseconds interval) {
  auto builder = builder_.lock();
  auto s = builder ? builder->stack().lock() : nullptr;
  if (!s) {
    TOLM_SITE_LIMITED_ERROR(kTarget, "ignore resend ack loop for builder released");
    return;
  }
  // The callback may sit in the builder's waiter list for long, so it takes the stream and the
  // scheduler weakly and keeps neither alive.
  std::weak_ptr<StreamContainer> weak_stream = builder->stream();
  std::weak_ptr<types::Scheduler> weak_sched = s->scheduler();
  // Set once the wait is registered: an answer before that comes from
  // inside this call, which runs under the stream's read lock.
  auto registered = std::make_shared<std::atomic<bool>>(false);
  builder->wait_confirm([weak_stream, weak_sched, interval, registered](HalvoResult<ConfirmAnswerRef> r) {
    // The accept ended before any confirm, so there is no SYN-ACK to send.
    if (!r.ok()) return;
    auto loop = std::make_shared<ResendAck>();
    loop->stream = weak_stream;
    loop->scheduler = weak_sched;
    loop->interval = interval;
    loop->answer = *r;
    // At once, on the thread that confirmed (the confirm wakes its waiters
    // with no lock held): a task of the scheduler's would send the SYN-ACK
    // only once that thread woke. A confirm that came first is answered by
    // a task: the loop takes the stream's lock.
    if (registered->load()) {
      loop->step();
      return;
    }
    if (auto sched = weak_sched.lock()) sched->post([loop] { loop->step(); });
  });
  // An answer that was there already calls back before this store, sees false and posts the first
  // step. A confirm that slips in between the registration and this store also sees false; it
  // merely takes the posted path.
  registered->store(true);
}

// ---- the builder ------------------------------------------------------------------------

AcceptStreamBuilderImpl::AcceptStreamBuilderImpl(stack::WeakYroStack stack, StreamContainerRef stream, std::string text)
    : stack_(std::move(stack)), stream_(std::move(stream)), text_(std::move(text)) {}

std::shared_ptr<AcceptStreamBuilderImpl> AcceptStreamBuilderImpl::create(stack::WeakYroStack stack,
                                                                         StreamContainerRef stream) {
  // Built first, because the stream reference is moved away in the next statement. The builder
  // must be owned by a shared_ptr, as its methods hand out shared and weak references to
  // themselves.
  std::string text = "AcceptStreamBuilder{stream:" + stream->to_string() + "}";
  return std::make_shared<AcceptStreamBuilderImpl>(std::move(stack), std::move(stream), std::move(text));
}

types::TempSeq AcceptStreamBuilderImpl::sequence() const { return stream_->sequence(); }

TunnelBuilderState AcceptStreamBuilderImpl::state() const {
  std::shared_lock l(mu_);
  return state_;
}

bool AcceptStreamBuilderImpl::reverse_connecting() const {
  std::shared_lock l(mu_);
  return reverse_connecting_;
}

std::shared_ptr<AcceptPackageStream> AcceptStreamBuilderImpl::package_stream() const {
  std::shared_lock l(mu_);
  return package_;
}

// The proxy builder exists only between answer_build and the end of the accept; outside that span
// this is null.
ProxyBuilderRef AcceptStreamBuilderImpl::proxy() const {
  std::shared_lock l(mu_);
  return state_ == TunnelBuilderState::Connecting ? proxy_ : nullptr;
}

// Null means either not confirmed yet or no longer connecting. Code that must tell the two apart
// reads state_ and answer_ under one lock, as wait_confirm does.
ConfirmAnswerRef AcceptStreamBuilderImpl::confirmed_answer() const {
  std::shared_lock l(mu_);
  return state_ == TunnelBuilderState::Connecting ? answer_ : nullptr;
}

// The entry points call this freely; the exchange lets only the first call through, so the stream
// gets one watcher. The wait is posted because an entry point such as on_session_data can run
// under the stream's read lock.
void AcceptStreamBuilderImpl::start_watch() {
  if (watching_.exchange(true)) return;
  auto s = stack_.lock();
  if (!s) return;
  s->scheduler()->post([self = shared_from_this()] { self->watch_establish(); });
}

void AcceptStreamBuilderImpl::watch_establish() {
  // Holds the builder strongly on purpose: while the stream is still accepting, this callback
  // keeps the builder alive for the attempts that know it only weakly.
  stream_->wait_establish([self = shared_from_this()](HalvoResult<void> r) {
    // Everything taken out of the builder lands in these locals, declared outside the locked
    // block, so waiters wake and the package stream, proxy builder and answer are released only
    // after mu_ is free.
    types::StateWaiter woken;
    types::StateWaiter confirm_woken;
    std::shared_ptr<AcceptPackageStream> package;
    ProxyBuilderRef proxy;
    ConfirmAnswerRef answer;
    {
      std::unique_lock l(self->mu_);
      if (self->state_ != TunnelBuilderState::Connecting) return;
      self->state_ = r.ok() ? TunnelBuilderState::Establish : TunnelBuilderState::Closed;
      woken = self->establish_waiters_.transfer();
      // Those still waiting for a confirm must be woken too: no answer can be set from now on.
      // They find confirmed_answer null and report ErrorState.
      confirm_woken = self->confirm_waiters_.transfer();
      package = std::move(self->package_);
      proxy = std::move(self->proxy_);
      answer = std::move(self->answer_);
    }
    if (r.ok())
      TOLM_SITE_LIMITED_INFO(kTarget, "{} Connecting => Establish", self->text_);
    else
      TOLM_SITE_LIMITED_ERROR(kTarget, "{} Connecting => Closed", self->text_);
    woken.wake();
    confirm_woken.wake();
  });
}

// Calls `done` inside this call when the outcome is already known, otherwise on the thread that
// wakes the waiters. Callers must therefore hold no lock that `done` needs.
void AcceptStreamBuilderImpl::wait_establish(ResultDone done) {
  start_watch();
  std::optional<types::StateWaiterReceiver> rx;
  TunnelBuilderState now;
  {
    // Reading the state and registering the waiter share one lock. Apart, the change to Establish
    // or Closed could fall between them and the waiter would miss its wake.
    std::unique_lock l(mu_);
    now = state_;
    if (state_ == TunnelBuilderState::Connecting) rx.emplace(establish_waiters_.new_waiter());
  }
  auto outcome = [](TunnelBuilderState s) -> HalvoResult<void> {
    if (s == TunnelBuilderState::Establish) return {};
    return HalvoError(HalvoErrorCode::Failed, "builder failed");
  };
  if (!rx) {
    done(outcome(now));
    return;
  }
  // Weak: the waiter sits in this builder's own state.
  rx->on_ready([weak = weak_from_this(), done = std::move(done), outcome]() {
    // A builder destroyed while the waiter was pending counts as Closed, so `done` gets Failed.
    auto self = weak.lock();
    done(self ? outcome(self->state()) : outcome(TunnelBuilderState::Closed));
  });
}

// Has three outcomes: ErrorState at once when not connecting, the answer at once when it is set,
// else a wait. Unlike most entry points it does not start the watch.
void AcceptStreamBuilderImpl::wait_confirm(ConfirmDone done) {
  std::optional<types::StateWaiterReceiver> rx;
  ConfirmAnswerRef answer;
  bool connecting = false;
  {
    // State, answer and registration are handled under one lock, so a confirm lands either before,
    // and is seen here, or after, and wakes the new waiter.
    std::unique_lock l(mu_);
    connecting = state_ == TunnelBuilderState::Connecting;
    if (connecting) {
      answer = answer_;
      if (!answer) rx.emplace(confirm_waiters_.new_waiter());
    }
  }
  if (!connecting) {
    done(not_connecting());
    return;
  }
  if (answer) {
    done(std::move(answer));
    return;
  }
  // Weak, as above: a builder whose watch never started (its stack went
  // first) would otherwise hold itself, its stream and its tunnel for ever.
  rx->on_ready([weak = weak_from_this(), done = std::move(done)]() {
    auto self = weak.lock();
    // The wake does not tell whether a confirm or the end of the accept caused it, so the answer
    // is read again. If the accept ended right after the confirm, the waiter gets ErrorState
    // although an answer had been given.
    ConfirmAnswerRef a = self ? self->confirmed_answer() : nullptr;
    if (a)
      done(std::move(a));
    else
      done(not_connecting());
  });
}

// Only the first confirm of a connecting builder takes effect; a second gets ErrorState and its
// answer is dropped.
void AcceptStreamBuilderImpl::confirm(std::vector<uint8_t> answer, std::function<void(HalvoResult<void>)> done) {
  start_watch();
  TOLM_SITE_LIMITED_INFO(kTarget, "{} confirm answer_len={}", text_, answer.size());
  // The same answer is made in two forms, session data for packages and an ack for TCP, since it
  // is not known which way will win. Both are made through the stream before mu_ is taken, and one
  // missing form fails the confirm.
  auto syn_ack = stream_->syn_ack_session_data(answer);
  auto tcp_ack = syn_ack ? stream_->ack_tcp_stream(answer) : std::nullopt;
  if (!syn_ack || !tcp_ack) {
    done(HalvoError(HalvoErrorCode::ErrorState, "stream not connecting"));
    return;
  }
  auto made = std::make_shared<ConfirmAnswer>(ConfirmAnswer{std::move(*syn_ack), std::move(*tcp_ack)});
  std::optional<HalvoError> err;
  types::StateWaiter woken;
  {
    // The state is checked here again, as the accept may have ended while the two forms were being
    // made.
    std::unique_lock l(mu_);
    if (state_ != TunnelBuilderState::Connecting)
      err = HalvoError(HalvoErrorCode::ErrorState, "stream not connecting");
    else if (answer_)
      err = HalvoError(HalvoErrorCode::ErrorState, "stream has confirmed");
    else {
      answer_ = std::move(made);
      woken = confirm_waiters_.transfer();
    }
  }
  if (err) {
    TOLM_SITE_LIMITED_INFO(kTarget, "{} ignore confirm for {}", text_, err->to_string());
    done(*err);
    return;
  }
  TOLM_SITE_LIMITED_INFO(kTarget, "{} unconfirmed => Confirmed", text_);
  // Waiters run inside this wake, on the confirming thread, so the first SYN-ACK can be out before
  // `done` reports success.
  woken.wake();
  done(tolm_base::halvo_ok());
}

// A SYN creates the package stream when there is none; any other package is passed on only if a
// SYN has created one before. After the accept has ended both are dropped and reported as success.
HalvoResult<void> AcceptStreamBuilderImpl::on_session_data(const SessionData& data) {
  start_watch();
  std::shared_ptr<AcceptPackageStream> package;
  if (is_syn(data)) {
    {
      // The common case, a repeated SYN, gets by with the shared lock; the exclusive one is taken
      // only while no package stream exists.
      std::shared_lock l(mu_);
      if (state_ != TunnelBuilderState::Connecting) return {};
      package = package_;
    }
    if (!package) {
      bool created = false;
      {
        std::unique_lock l(mu_);
        if (state_ != TunnelBuilderState::Connecting) return {};
        // Checked again because another thread's SYN may have created it between the two locks.
        // Only the thread that did sets `created`, which keeps it to one resend loop per builder.
        if (!package_) {
          // Takes the builder weakly, since the builder owns this object and a strong reference
          // would form a cycle.
          package_ = std::make_shared<AcceptPackageStream>(weak_from_this(), data.session_id,
                                                           "AcceptPackageStream{stream:" + stream_->to_string() + "}");
          created = true;
        }
        package = package_;
      }
      // Its wait for the confirm is in place before this SYN's dispatch
      // ends, so a confirm however soon sends the SYN-ACK itself.
      if (created) {
        if (auto s = stack_.lock()) package->start_resend_ack_loop(s->config().tunnel.syn_resend_interval);
      }
    }
    // For a first SYN with no confirm yet this only logs. If the confirm came earlier, the SYN-ACK
    // leaves right here and the posted loop sends the repeats.
    return package->on_session_data(data);
  }
  package = package_stream();
  // Package data of a caller that started another way: nothing takes it.
  if (!package) return {};
  return package->on_session_data(data);
}

HalvoResult<void> AcceptStreamBuilderImpl::on_tcp_syn_connection(const protocol::TcpSynConnection& syn,
                                                                 const interface::AcceptInterface& iface) {
  // Success means only that the attempt was started; its outcome reaches the builder through the
  // stream's establish.
  start_watch();
  spawn_accept_tcp_stream(shared_from_this(), iface, body_update_time(syn.from_device_desc));
  return {};
}

HalvoResult<void> AcceptStreamBuilderImpl::on_reverse_tcp_syn_connection(const protocol::TcpSynConnection& syn) {
  start_watch();
  TOLM_SITE_LIMITED_INFO(kTarget, "{} got reverse connect request {}", text_, protocol::display_text(syn));
  std::optional<HalvoError> err;
  // The id is derived from the description itself and must equal the stream's remote, so a request
  // describing another device starts no connection.
  const auto caller_id = tolm_base::device_id(syn.from_device_desc.desc);
  if (!syn.reverse_endpoint || syn.reverse_endpoint->empty())
    err = HalvoError(HalvoErrorCode::InvalidInput,
                     "reverse connect request: TcpSynConnection::reverse_endpoint is empty");
  else if (!syn.from_device_desc.body)
    err = HalvoError(HalvoErrorCode::InvalidInput,
                     "reverse connect request: TcpSynConnection::from_device_desc has no body");
  else if (!caller_id.ok() || !(*caller_id == stream_->remote()))
    err = HalvoError(HalvoErrorCode::InvalidInput,
                     "reverse connect request: TcpSynConnection::from_device_desc is not the remote's");
  if (!err) {
    // Testing and setting the flag under one exclusive lock lets only one of two simultaneous
    // requests go on; the other gets ErrorState.
    std::unique_lock l(mu_);
    if (state_ != TunnelBuilderState::Connecting)
      err = HalvoError(HalvoErrorCode::ErrorState, "not connecting");
    else if (reverse_connecting_)
      err = HalvoError(HalvoErrorCode::ErrorState, "reverse connecting");
    else
      reverse_connecting_ = true;
  }
  if (err) {
    TOLM_SITE_LIMITED_INFO(kTarget, "{} ignore reverse connect request for {}", text_, err->to_string());
    return *err;
  }
  auto s = stack_.lock();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  const auto& remote_desc = stream_->tunnel()->remote_desc();
  // A key already shared with the remote is used again and a new one is made only when there is
  // none. All connections of this request then use that one key.
  auto found = s->keystore().get_key_by_remote(stream_->remote(), true);
  history::MixAesKey key;
  if (found) {
    key = found->key;
  } else {
    auto made = s->keystore().create_key(remote_desc.desc, true);
    if (!made.ok()) {
      TOLM_SITE_LIMITED_INFO(kTarget, "{} ignore reverse connect request for {}", text_, made.error().to_string());
      return std::move(made).error();
    }
    key = made->key;
  }
  const uint64_t ts = body_update_time(syn.from_device_desc);
  size_t tried = 0;
  for (const auto& e : *syn.reverse_endpoint) {
    // A caller must not make us dial anything or any number of places.
    if (!e.is_tcp() || !types::is_dialable(e)) continue;
    // Only dialable TCP endpoints are counted, so skipped ones use up none of the limit. Were the
    // limit 2, the first two would be dialled and the third would make the count 3 and end the
    // loop.
    if (++tried > kMaxTriedEndpoints) break;
    TOLM_SITE_LIMITED_INFO(kTarget, "{} will reverse connect to {}", text_, e.to_string());
    // Each attempt gets its own clone of the description, because `syn` is only borrowed for this
    // call.
    spawn_reverse_connect(shared_from_this(), ReverseTarget{e, syn.from_device_desc.clone(), ts, key});
  }
  return {};
}

HalvoResult<void> AcceptStreamBuilderImpl::on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) {
  // There is no proxy builder before answer_build has run or after the accept has ended; an ack
  // arriving then is refused with ErrorState.
  auto p = this->proxy();
  if (!p) {
    HalvoError err(HalvoErrorCode::ErrorState, "proxy builder not exists");
    TOLM_DEBUG(kTarget, "{} ignore ack proxy from {} for {}", text_, proxy.to_string(), err.to_string());
    return err;
  }
  return p->on_ack_proxy(ack, proxy);
}

void AcceptStreamBuilderImpl::spawn_build(const std::optional<CallerStart>& caller) {
  start_watch();
  // Without a caller's box there is nothing to answer, so just the watch is started.
  if (!caller) return;
  auto s = stack_.lock();
  if (!s) return;
  s->scheduler()->post([self = shared_from_this(), start = *caller] { self->build(start); });
}

// Makes the box that the new UDP tunnels and the proxy builder send: a SynTunnel followed by the
// SYN-ACK. It repeats the caller's key and SynTunnel sequence, which tie the answer to the
// request, but carries this side's device description.
HalvoResult<SharedBox> AcceptStreamBuilderImpl::answer_box(const PackageBox& caller_box,
                                                           const ConfirmAnswer& answer) const {
  const auto* first = caller_box.first_non_exchange();
  const auto* syn = first ? first->get_if<SynTunnel>() : nullptr;
  if (syn == nullptr) return HalvoError(HalvoErrorCode::InvalidInput, "caller box: first package is not SynTunnel");
  SynTunnel reply;
  reply.sequence = syn->sequence;
  reply.to_device_id = stream_->remote();
  reply.from_device_desc = stream_->tunnel()->local_device();
  reply.send_time = 0;
  auto box = std::make_shared<PackageBox>(stream_->remote(), caller_box.key);
  box->push(std::move(reply));
  box->push(answer.syn_ack);
  return SharedBox(std::move(box));
}

// Works in two halves. Reverse TCP connections to the caller start at once, while the UDP tunnels
// and proxies wait for the confirm, because their first box already carries the answer.
void AcceptStreamBuilderImpl::build(const CallerStart& start) {
  const PackageBox& caller_box = start.box;
  TOLM_SITE_LIMITED_INFO(kTarget, "{} build with active pn {}", text_, list_text(start.active_pn_list));
  auto s = stack_.lock();
  if (!s) return;
  const auto* first = caller_box.first_non_exchange();
  const auto* syn = first ? first->get_if<SynTunnel>() : nullptr;
  if (syn == nullptr) {
    TOLM_SITE_LIMITED_INFO(kTarget, "{} ignore build for caller box without SynTunnel", text_);
    return;
  }
  const Device& caller = syn->from_device_desc;
  if (!caller.body) {
    TOLM_SITE_LIMITED_INFO(kTarget, "{} ignore build for caller description without body", text_);
    return;
  }
  for (const auto& e : caller_endpoints(caller, &s->device_cache(), start.relayed_from)) {
    if (!e.is_tcp()) continue;
    spawn_reverse_tcp(shared_from_this(), ReverseTarget{e, caller.clone(), body_update_time(caller), caller_box.key});
  }
  std::weak_ptr<types::Scheduler> weak_sched = s->scheduler();
  wait_confirm([self = shared_from_this(), weak_sched, start](HalvoResult<ConfirmAnswerRef> r) {
    if (!r.ok()) return;
    auto sched = weak_sched.lock();
    if (!sched) return;
    // A shared reference of its own keeps the answer alive until the posted task runs, even if
    // watch_establish has by then taken it out of the builder.
    ConfirmAnswerRef answer = *r;
    // Posted because this callback can run inside the user's confirm call, which should not have
    // to wait for tunnels and proxies to be set up.
    sched->post([self, start, answer] { self->answer_build(start, *answer); });
  });
}

void AcceptStreamBuilderImpl::answer_build(const CallerStart& start, const ConfirmAnswer& answer) {
  const PackageBox& caller_box = start.box;
  auto s = stack_.lock();
  if (!s) return;
  auto made_box = answer_box(caller_box, answer);
  if (!made_box.ok()) return;
  SharedBox box = *made_box;
  // Needs no check of its own: answer_box has already failed for a box whose first package is not
  // a SynTunnel.
  const Device& caller = caller_box.first_non_exchange()->as<SynTunnel>().from_device_desc;
  const auto& container = stream_->tunnel();
  const auto interval = container->config().syn_resend_interval;
  const std::vector<Endpoint> remotes = caller_endpoints(caller, &s->device_cache(), start.relayed_from);
  // One budget is shared by all tunnels made below, not one each.
  auto budget = std::make_shared<SendBudget>(kCalledSendBudget);
  // Pairs each local UDP endpoint with each remote one of the same IP version and sends only on
  // tunnels newly created here. With one IPv4 local and a caller at two IPv4 UDP endpoints, one of
  // them already tunnelled, one IPv6 UDP and two TCP endpoints, just one pair is left to send on.
  for (const Endpoint& local : s->tunnel_kinds().udp_local_endpoints()) {
    for (const Endpoint& r : remotes) {
      if (!r.is_udp() || local.addr().ip.is_v4() != r.addr().ip.is_v4()) continue;
      auto made = container->create_tunnel(EndpointPair{local, r}, ProxyType::none());
      if (!made.ok() || !made->second) continue;
      (void)SynUdpTunnel::create(made->first, box, interval, s->scheduler(), false, budget);
    }
  }

  const uint64_t ts = remote_timestamp_of(caller);
  ProxyBuilderRef proxy;
  bool created = false;
  {
    // Made only while connecting, under the lock with which watch_establish drops it, so no proxy
    // builder can be put in after the accept has ended. It is made even if the lists below are
    // empty.
    std::unique_lock l(mu_);
    if (state_ == TunnelBuilderState::Connecting) {
      if (!proxy_) {
        proxy_ = ProxyBuilder::create(container, ts, box);
        created = true;
      }
      proxy = proxy_;
    }
  }
  if (!proxy) {
    TOLM_DEBUG(kTarget, "{} ignore proxy build for not connecting", text_);
    return;
  }
  if (created) TOLM_DEBUG(kTarget, "{} create proxy buidler", text_);
  // The caller's active proxies go in front of this stack's passive ones, and try_proxies keeps
  // that order.
  std::vector<ProxyType> list;
  for (const auto& p : start.active_pn_list) list.push_back(ProxyType::active(p));
  for (const auto& p : s->proxy_manager().passive_proxies()) list.push_back(ProxyType::passive(p));
  s.reset();
  try_proxies(proxy, std::move(list));
}

// Tries the proxies one after another: each callback starts the next, whatever the result. For two
// entries A and B it sends to A with B left over, then to B with nothing left, and the last
// callback returns at the empty list.
void AcceptStreamBuilderImpl::try_proxies(const ProxyBuilderRef& proxy, std::vector<ProxyType> list) {
  if (list.empty()) return;
  // Copied out, since the erase below would leave a reference to the front element pointing at
  // something else.
  ProxyType first = list.front();
  list.erase(list.begin());
  auto self = shared_from_this();
  // The callback holds the builder and the proxy builder strongly, so both live until the chain
  // has run through. It is mutable so that the remaining list can be moved on.
  proxy->syn_proxy(first, [self, proxy, list = std::move(list)](HalvoResult<void>) mutable {
    self->try_proxies(proxy, std::move(list));
  });
}

}  // namespace tolm_yro::tunnel::builder
