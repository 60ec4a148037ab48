/*
 * Carries one TCP tunnel to a remote device through Connecting, PreActive, Active and Dead, and
 * nothing here leads out of Dead again. A dialled connection and an accepted one both end in
 * on_state, which alone makes a tunnel Active and starts its receive and send loops. Senders put
 * commands in a queue or slots in a ring, and the send loop drains both onto the connection. State
 * is decided under the state lock, while closing queues, waking waiters and telling the owner wait
 * until it is released. A keeper count drives delayed connecting and the pings that detect a
 * silent connection.
 */
#include "tolm_yro/tunnel/tcp.h"

#include "tolm_debug/panic/panic.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_base/objects/device.h"
#include "tolm_yro/types/log_limiter.h"

namespace tolm_yro::tunnel {

namespace asio = boost::asio;
namespace raw = tolm_base::codec::raw;
using interface::TcpConnection;
using protocol::AckTunnel;
using protocol::Exchange;
using protocol::PackageBox;
using protocol::PackageCmdCode;
using protocol::PingTunnel;
using protocol::PingTunnelResp;
using protocol::SynTunnel;
using tolm_base::HalvoErrorCode;

namespace {

// Awaiting with this yields the error code as a value, so a cancelled timer wait in the send loop
// is an ordinary wake-up and not an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = kTcpTunnelTarget;
// Ring slots leave the send loop in writes of up to this many bytes.
constexpr size_t kRingWrite = 64 * 1024;

using Attempt = HalvoResult<std::tuple<PackageInterface, uint64_t, TempSeq>>;

// PreActive and Active both report as active with their timestamp. An owner therefore sees no
// difference when a PreActive tunnel gets its connection under the same timestamp, and on_state
// skips the report in that case.
TunnelState report_of(const TcpTunnel::State& s) {
  if (std::holds_alternative<TcpTunnel::PreActive>(s)) {
    return TunnelState::active(std::get<TcpTunnel::PreActive>(s).remote_timestamp);
  }
  if (std::holds_alternative<TcpTunnel::Active>(s)) {
    return TunnelState::active(std::get<TcpTunnel::Active>(s).remote_timestamp);
  }
  if (std::holds_alternative<TcpTunnel::Dead>(s)) return TunnelState::dead();
  return TunnelState::connecting();
}

// The remote timestamp a description proves: its body's update time.
HalvoResult<uint64_t> tcp_remote_timestamp_of(const Device& d, std::string_view where) {
  // Without a body there is no time to rank the remote by, so the caller gets an error and not a
  // zero that would look older than everything else.
  if (!d.body) {
    return HalvoError(HalvoErrorCode::InvalidInput, fmt::format("TcpTunnel::{}/device error: no body", where));
  }
  return d.body->update_time;
}

HalvoError error_state(std::string_view msg) { return HalvoError(HalvoErrorCode::ErrorState, std::string(msg)); }

std::chrono::steady_clock::duration steady(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

int64_t millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// The timestamp decides first, and the sequence only breaks a tie. Sequences wrap, so the shorter
// way round the 32-bit circle counts: from 5 to 7 is newer, and from 0xFFFFFFFF to 1 is newer too,
// because the distance 0xFFFFFFFE is over half the range. Equal pairs are not newer.
bool is_newer_activation(uint64_t t0, TempSeq s0, uint64_t t, TempSeq s) {
  if (t0 < t) return true;
  if (t0 != t) return false;
  const uint32_t a = s0.value();
  const uint32_t b = s.value();
  // Zero stays outside the wrap rule: any nonzero sequence is newer than 0, and 0 is never newer
  // than anything.
  if (a == 0 || b == 0) return b > a;
  const uint32_t d = a > b ? a - b : b - a;
  // At exactly half the range the smaller value wins, so of two different nonzero sequences
  // exactly one is newer: 1 beats 0x80000001, and not the other way round.
  return d >= 0x80000000u ? b < a : b > a;
}

// The tunnel's detached tasks, each holding the tunnel.
struct TcpTunnelTasks {
  static asio::awaitable<Attempt> connect_interface(std::shared_ptr<TcpTunnel> self, std::optional<TcpInterface> given);
  static asio::awaitable<void> connect_task(std::shared_ptr<TcpTunnel> self, std::optional<TcpInterface> given);
  static asio::awaitable<void> reverse_connect(std::shared_ptr<TcpTunnel> self, std::shared_ptr<std::atomic<bool>> abort);
  static asio::awaitable<void> ack_interface(std::shared_ptr<TcpTunnel> self, AcceptInterface interface, AckTunnel ack,
                                             bool accepted, uint64_t remote_timestamp, TempSeq sequence);
  static asio::awaitable<void> send_loop(std::shared_ptr<TcpTunnel> self, PackageInterface interface,
                                         std::shared_ptr<TcpSendQueue> queue, std::shared_ptr<TcpRawDataRing> ring);
  static asio::awaitable<HalvoResult<void>> flush_raw_data(TcpTunnel& self, const PackageInterface& interface,
                                                           TcpRawDataRing& ring, const TcpSendQueue& queue,
                                                           protocol::MutBytes batch);
  static asio::awaitable<void> recv_loop(std::shared_ptr<TcpTunnel> self, std::shared_ptr<TcpTunnelOwner> owner,
                                         PackageInterface interface, std::shared_ptr<std::atomic<bool>> abort);
  static void retain_connect(const std::shared_ptr<TcpTunnel>& self, uint64_t retain_time);
  static void start_ping_loop(const std::shared_ptr<TcpTunnel>& self);
  // One pass of the ping loop; the next is queued on the scheduler.
  static void ping_pass(const std::shared_ptr<TcpTunnel>& self);
  static void start_activation(const std::shared_ptr<TcpTunnel>& self, const std::shared_ptr<TcpTunnelOwner>& owner,
                               const PackageInterface& interface, std::shared_ptr<TcpSendQueue> queue,
                               std::shared_ptr<TcpRawDataRing> ring, types::StateWaiterReceiver dead);
  // False for a package skipped: nothing on an active connection takes it.
  static HalvoResult<bool> handle_package(TcpTunnel& self, TcpTunnelOwner& owner, const DynamicPackage& p);
};

// ---- creation and reads -----------------------------------------------------------------

tolm_debug::check::ReentryCheckedMutex<TcpTunnel::State>::Guard TcpTunnel::lock_state() const {
  auto g = state_.lock();
  // A holder failed half-way through a change: the state may be half made,
  // and no send or transition may go on from it.
  if (!g) TOLM_PANIC("TcpTunnel: state lock poisoned: {}", g.error().to_string());
  return std::move(g).value();
}

// The owner is read for the scheduler, the config and the remote id before it is moved into the
// first state. Members initialise in declaration order, so state_ has to stay declared after those
// three. The owner's remote description must yield a device id.
TcpTunnel::TcpTunnel(std::shared_ptr<TcpTunnelOwner> owner, std::shared_ptr<TcpTunnelStack> stack,
                     types::EndpointPair pair)
    : stack_(std::move(stack)),
      scheduler_(owner->scheduler()),
      config_(owner->config()),
      local_(std::move(pair.local)),
      remote_(std::move(pair.remote)),
      remote_device_(*tolm_base::device_id(owner->remote_desc().desc)),
      state_(State(Connecting{std::move(owner), {}})) {}

TcpTunnel::~TcpTunnel() = default;

// The tunnel is owned by a shared_ptr from the start, because connecting and notifying call
// shared_from_this. Creating it starts no task: it rests in Connecting until someone connects it
// or hands it an interface.
std::shared_ptr<TcpTunnel> TcpTunnel::create(std::shared_ptr<TcpTunnelOwner> owner,
                                             std::shared_ptr<TcpTunnelStack> stack, types::EndpointPair pair) {
  std::shared_ptr<TcpTunnel> t(new TcpTunnel(std::move(owner), std::move(stack), std::move(pair)));
  TOLM_SITE_LIMITED_INFO(kTarget, "{} created with state: {}", t->to_string(), t->state().to_string());
  return t;
}

// Takes no lock, which is why the transitions below can log with it while they hold the state
// lock.
std::string TcpTunnel::to_string() const {
  return fmt::format("TcpTunnel{{remote_device:{}, local:{}, remote:{}}}", remote_device_.to_string(), local_, remote_);
}

// A snapshot: the state can change as soon as the lock is released. Callers that act on it pass it
// back as `former`, and mark_dead compares it with the state of that moment.
TunnelState TcpTunnel::state() const {
  auto g = lock_state();
  return report_of(*g);
}

uint64_t TcpTunnel::now() const { return scheduler_->now(); }

// Sizes the PreActive queue and a fresh Active queue alike, so a queue handed over from PreActive
// has the same limit as a new one.
size_t TcpTunnel::queue_size() const { return static_cast<size_t>(config_.counts[0]); }

// Call this without the state lock, since the owner is handed the tunnel and may call straight
// back into methods that lock. A null owner means that the caller changed nothing, and then nobody
// is told.
void TcpTunnel::notify(const std::shared_ptr<TcpTunnelOwner>& owner, TunnelState former, TunnelState now) {
  if (owner) owner->on_tunnel_state(shared_from_this(), former, now);
}

// ---- connecting -------------------------------------------------------------------------

HalvoResult<void> TcpTunnel::connect() {
  // A remote with port 0 has no address to dial, so the remote is asked to connect to this side
  // instead.
  const bool reverse = remote_.addr().port == 0;
  if (reverse) {
    TOLM_INFO(kTarget, "{} reverse connect", to_string());
  } else {
    TOLM_INFO(kTarget, "{} connect", to_string());
  }
  HalvoResult<void> r = tolm_base::halvo_ok();
  bool spawn = false;
  std::shared_ptr<std::atomic<bool>> abort;
  {
    // The connector is marked under the lock before any task starts. Of two concurrent calls one
    // spawns the attempt and the other gets AlreadyExists.
    auto g = lock_state();
    if (auto* c = std::get_if<Connecting>(&*g)) {
      if (c->connector.kind != Connector::None) {
        r = HalvoError(HalvoErrorCode::AlreadyExists, "connector exists");
      } else if (reverse) {
        // Only a PreActive tunnel knows the remote is alive to be asked.
        r = error_state("reverse connect needs a PreActive tunnel");
      } else {
        c->connector.kind = Connector::Connect;
        spawn = true;
      }
    } else if (auto* p = std::get_if<PreActive>(&*g)) {
      if (p->connector.kind != Connector::None) {
        if (reverse) TOLM_DEBUG(kTarget, "{} ignore reverse connect for reverse connecting", to_string());
        r = HalvoError(HalvoErrorCode::AlreadyExists, "connector exists");
      } else if (reverse) {
        // This flag is shared between the state and the coroutine. on_state sets it when a
        // connection arrives first, and a call that fails late then no longer takes the tunnel to
        // Dead.
        abort = std::make_shared<std::atomic<bool>>(false);
        p->connector = Connector{Connector::ReverseConnect, abort};
        spawn = true;
      } else {
        p->connector.kind = Connector::Connect;
        spawn = true;
      }
    } else if (std::holds_alternative<Active>(*g)) {
      r = error_state("tunnel already active");
    } else {
      r = error_state("tunnel already dead");
    }
  }
  if (!r.ok()) {
    TOLM_DEBUG(kTarget, "{} connect failed for {}", to_string(), r.error().to_string());
    return r;
  }
  // The spawned coroutines take the state lock themselves, so they are started only after the
  // block above has released it.
  auto stack = live_stack();
  if (spawn && stack) {
    // Only the reverse branch makes an abort flag, so its presence tells which of the two attempts
    // to start.
    if (abort) {
      asio::co_spawn(stack->executor(), TcpTunnelTasks::reverse_connect(shared_from_this(), abort), asio::detached);
    } else {
      spawn_connect(std::nullopt);
    }
  }
  return r;
}

// Runs the tunnel handshake over a connection that is already open. Unlike connect, it takes only
// a Connecting tunnel without a connector; PreActive is turned away together with Active.
HalvoResult<void> TcpTunnel::connect_with_interface(TcpInterface interface) {
  TOLM_INFO(kTarget, "{} connect_with_interface", to_string());
  HalvoResult<void> r = tolm_base::halvo_ok();
  {
    auto g = lock_state();
    if (auto* c = std::get_if<Connecting>(&*g)) {
      if (c->connector.kind != Connector::None) {
        r = HalvoError(HalvoErrorCode::AlreadyExists, "connector exists");
      } else {
        c->connector.kind = Connector::Connect;
      }
    } else if (std::holds_alternative<Dead>(*g)) {
      r = error_state("tunnel already dead");
    } else {
      r = error_state("tunnel already active");
    }
  }
  if (!r.ok()) {
    TOLM_DEBUG(kTarget, "{} connect failed for {}", to_string(), r.error().to_string());
    return r;
  }
  spawn_connect(std::move(interface));
  return r;
}

// An empty interface makes the task dial the remote itself. The coroutine holds a shared_ptr to
// the tunnel, which keeps it alive until the attempt has been reported.
void TcpTunnel::spawn_connect(std::optional<TcpInterface> interface) {
  auto stack = live_stack();
  if (!stack) return;
  asio::co_spawn(stack->executor(), TcpTunnelTasks::connect_task(shared_from_this(), std::move(interface)),
                 asio::detached);
}

// Success and failure both go to on_state, which makes it the one place that decides what an
// attempt means for the state it finds by then.
asio::awaitable<void> TcpTunnelTasks::connect_task(std::shared_ptr<TcpTunnel> self, std::optional<TcpInterface> given) {
  auto attempt = co_await connect_interface(self, std::move(given));
  self->on_state(std::move(attempt));
}

// Opens a connection unless one was given, sends a SynTunnel as its first package and waits for
// the AckTunnel. The result holds what on_state needs to rank this connection against another: the
// interface, the remote's timestamp and the sequence.
asio::awaitable<Attempt> TcpTunnelTasks::connect_interface(std::shared_ptr<TcpTunnel> self,
                                                           std::optional<TcpInterface> given) {
  TOLM_INFO(kTarget, "{} connect interface", self->to_string());
  auto stack = self->live_stack();
  if (!stack) co_return error_state("stack gone");
  // The owner is copied out in a short locked scope, because a lock must not be held across the
  // awaits below: the coroutine may resume much later or on another thread.
  std::shared_ptr<TcpTunnelOwner> owner;
  {
    auto g = self->lock_state();
    if (auto* c = std::get_if<TcpTunnel::Connecting>(&*g)) owner = c->owner;
    if (auto* p = std::get_if<TcpTunnel::PreActive>(&*g)) owner = p->owner;
  }
  if (!owner) co_return error_state("tunnel not connecting");
  history::Keystore keystore = stack->keystore();
  HALVO_CO_TRY(history::FoundKey key, keystore.create_key(owner->remote_desc().desc, true));
  std::optional<TcpInterface> iface = std::move(given);
  if (!iface) {
    HALVO_CO_TRY(TcpInterface opened, co_await TcpInterface::connect(stack->executor(), self->remote_, self->remote_device_,
                                                                     key.key, self->config_.tcp_connect_timeout));
    iface = std::move(opened);
  }
  // The same number goes out in the SYN and comes back with the attempt. The accepting side takes
  // it from the SYN, so both ends rank this connection by one sequence.
  const TempSeq seq = owner->generate_sequence();
  SynTunnel syn;
  syn.sequence = seq;
  syn.to_device_id = self->remote_device_;
  syn.from_device_desc = owner->local_device();
  syn.send_time = self->now();
  std::vector<DynamicPackage> first{std::move(syn)};
  HALVO_CO_TRY(PackageBox answer, co_await iface->confirm_connect(keystore, std::move(first), self->config_.tcp_confirm_timeout));
  // Just one package is allowed in the answer, and it must be an AckTunnel; anything else leaves
  // the pointer null and fails the attempt.
  const AckTunnel* ack = answer.packages.size() == 1 ? answer.packages[0].get_if<AckTunnel>() : nullptr;
  if (ack == nullptr) co_return HalvoError(HalvoErrorCode::InvalidData, "should response AckTunnel");
  (void)owner->on_ack_tunnel(*ack);
  // accept_interface answers 0 for accepted and 1 for refused. Other values are treated as a
  // malformed answer. The owner has been shown the ack by now, so it learns of a refusal as well.
  if (ack->result == 1) co_return HalvoError(HalvoErrorCode::InvalidData, "refused");
  if (ack->result != 0) co_return HalvoError(HalvoErrorCode::InvalidData, "should response AckTunnel");
  // The timestamp comes from the description inside the ack, so it is the one the remote states
  // for itself in this handshake.
  HALVO_CO_TRY(uint64_t ts, tcp_remote_timestamp_of(ack->to_device_desc, "connect_interface"));
  co_return std::tuple<PackageInterface, uint64_t, TempSeq>(iface->into_package_interface(), ts, seq);
}

// Asks the remote, through the stack, to connect to this side. Success changes no state here: the
// connection itself arrives later through accept_interface. Only a failure is reported, and only
// while the abort flag is unset.
asio::awaitable<void> TcpTunnelTasks::reverse_connect(std::shared_ptr<TcpTunnel> self,
                                                      std::shared_ptr<std::atomic<bool>> abort) {
  auto fail = [&](HalvoError e) {
    TOLM_INFO(kTarget, "{} reverse connect failed for {}", self->to_string(), e.to_string());
    if (!abort->load()) self->on_state(std::move(e));
  };
  auto stack = self->live_stack();
  if (!stack) co_return;
  std::shared_ptr<TcpTunnelOwner> owner;
  {
    auto g = self->lock_state();
    if (auto* p = std::get_if<TcpTunnel::PreActive>(&*g)) owner = p->owner;
  }
  if (!owner) co_return;
  // The key is made from the remote's full description, which this path takes from the stack's
  // cache. Without a cached one the attempt fails and the tunnel goes to Dead.
  auto remote = stack->cached_device(self->remote_device_);
  if (!remote) {
    fail(HalvoError(HalvoErrorCode::NotFound, "device not cached"));
    co_return;
  }
  history::Keystore keystore = stack->keystore();
  auto key = keystore.create_key(remote->desc, true);
  if (!key.ok()) {
    fail(key.error());
    co_return;
  }
  // The payload takes the call's sequence and send time in place of its
  // packages' own, so the Exchange is made from them and signed over them.
  TcpTunnelStack::PayloadMaker payload = [key = *key, keystore, remote_device = self->remote_device_,
                                          local = owner->local_device()](const protocol::SnCall& call)
      -> HalvoResult<std::vector<uint8_t>> {
    SynTunnel syn;
    syn.sequence = call.seq;
    syn.to_device_id = remote_device;
    syn.from_device_desc = local;
    syn.send_time = call.send_time;
    // The Exchange reads the SYN, so it has to be built and signed before the SYN is moved into
    // the box.
    Exchange exchange = Exchange::from_syn_tunnel(syn, key.key_encrypted, key.key.mix_key);
    HALVO_CHECK(exchange.sign(*keystore.signer()));
    PackageBox box(remote_device, key.key);
    // The Exchange goes in front because the receiving code here steps over a leading one to find
    // the package that matters.
    box.push(std::move(exchange)).push(std::move(syn));
    protocol::PackageBoxEncodeContext ctx;
    ctx.fixed_values = protocol::MergeContext::from_sn_call(call);
    ctx.merge_context = ctx.fixed_values;
    std::vector<uint8_t> buf(protocol::kMaxBoxLen);
    HALVO_TRY(protocol::MutBytes rest, protocol::raw_encode_with_context(box, protocol::MutBytes(buf), ctx));
    // The encoder returns the part of the buffer it left unused, and the rest is the payload: with
    // 1000 bytes of room and 700 left over, the first 300 are kept.
    buf.resize(buf.size() - rest.size());
    return buf;
  };

  // Collects the addresses the remote may dial. A listener without an outer address contributes
  // the tunnel's own local endpoint. One with an outer address contributes that address, but only
  // if the listener is the one this tunnel's local endpoint names.
  std::vector<Endpoint> endpoints;
  for (const auto& [local, outer] : stack->tcp_listener_endpoints()) {
    if (!outer) {
      endpoints.push_back(self->local_);
    } else if (outer->eq(self->local_) || local.eq(self->local_)) {
      endpoints.push_back(*outer);
    }
  }
  auto called = co_await stack->call_reverse(self->remote_device_, std::move(endpoints), std::move(payload));
  // The remote may have connected while the call was pending. The flag is set then, and the
  // outcome of the call no longer matters.
  if (abort->load()) co_return;
  if (!called.ok()) fail(called.error());
}

HalvoResult<void> TcpTunnel::accept_interface(AcceptInterface interface, std::vector<DynamicPackage> packages) {
  // Exchange packages only accompany the package that says what the connection is for, so the
  // first one of another kind decides the path below.
  auto first = std::find_if(packages.begin(), packages.end(),
                            [](const DynamicPackage& p) { return p.cmd_code() != PackageCmdCode::Exchange; });
  if (first == packages.end()) {
    return HalvoError(HalvoErrorCode::InvalidInput, "TcpTunnel::accept_interface/packages error: no package");
  }
  if (const auto* syn = first->get_if<protocol::TcpSynConnection>()) {
    HALVO_TRY(uint64_t ts, tcp_remote_timestamp_of(syn->from_device_desc, "accept_interface"));
    // The order matters: the body is verified before pre_active runs, so a description that fails
    // the check neither moves the timestamp nor changes the state.
    HALVO_CHECK(verify_body(syn->from_device_desc));
    HALVO_TRY(auto owner, pre_active(ts));
    return owner->on_tcp_syn_connection(*syn, interface);
  }
  // An ack is sent by the device that the SYN was addressed to, so here the remote's description
  // is the `to` one.
  if (const auto* ack = first->get_if<protocol::TcpAckConnection>()) {
    HALVO_TRY(uint64_t ts, tcp_remote_timestamp_of(ack->to_device_desc, "accept_interface"));
    HALVO_CHECK(verify_body(ack->to_device_desc));
    HALVO_TRY(auto owner, pre_active(ts));
    return owner->on_tcp_ack_connection(*ack, interface);
  }
  // What remains must be a SynTunnel, which asks for this connection to become the tunnel itself.
  // It is judged against the state, answered with an AckTunnel, and activated only after the
  // answer has gone out.
  const auto* syn = first->get_if<SynTunnel>();
  if (syn == nullptr) {
    return HalvoError(HalvoErrorCode::InvalidInput,
                      fmt::format("TcpTunnel::accept_interface/packages error: first package {}",
                                  protocol::as_u8(first->cmd_code())));
  }
  HALVO_TRY(uint64_t ts, tcp_remote_timestamp_of(syn->from_device_desc, "accept_interface"));
  const TempSeq seq = syn->sequence;
  const std::string iface_text = interface.to_string();
  std::shared_ptr<TcpTunnelOwner> owner;
  bool accept = false;
  {
    // This block only decides the answer and leaves the state as it is. on_state compares again
    // once the ack is sent, because another connection may have won in the meantime.
    auto g = lock_state();
    if (auto* c = std::get_if<Connecting>(&*g)) {
      TOLM_SITE_LIMITED_INFO(kTarget, "{} accept interface {} in connecting", to_string(), iface_text);
      owner = c->owner;
      accept = true;
    } else if (auto* p = std::get_if<PreActive>(&*g)) {
      TOLM_SITE_LIMITED_INFO(kTarget, "{} accept interface {} in PreActive", to_string(), iface_text);
      owner = p->owner;
      accept = true;
    } else if (auto* a = std::get_if<Active>(&*g)) {
      owner = a->owner;
      // A newer timestamp is accepted whatever its sequence, and the next branch settles equal
      // timestamps. With (100, 7) active, (101, 1) and (100, 9) are accepted, while (100, 5) and a
      // repeated (100, 7) are refused.
      if (a->remote_timestamp < ts) {
        TOLM_SITE_LIMITED_INFO(kTarget, "{} accept interface {} for active remote timestamp update from {} to {}",
                               to_string(), iface_text, a->remote_timestamp, ts);
        accept = true;
      } else if (is_newer_activation(a->remote_timestamp, a->sequence, ts, seq)) {
        TOLM_SITE_LIMITED_INFO(kTarget, "{} accept interface {} for active sequence update from {} to {}", to_string(),
                               iface_text, a->sequence.value(), seq.value());
        accept = true;
      } else {
        TOLM_SITE_LIMITED_INFO(kTarget, "{} refuse interface {} for already active", to_string(), iface_text);
      }
    } else {
      TOLM_SITE_LIMITED_INFO(kTarget, "{} refuse interface {} for dead", to_string(), iface_text);
    }
  }
  // Only a Dead tunnel leaves the owner null. The ack needs the owner's device description, so the
  // connection is closed without an answer, and the call still counts as handled.
  if (!owner) {
    interface.connection.shutdown();
    return tolm_base::halvo_ok();
  }
  // The owner can reject the SYN. The peer then gets a closed connection and no ack, and the
  // tunnel keeps its state.
  if (auto r = owner->on_syn_tunnel(*syn); !r.ok()) {
    interface.connection.shutdown();
    return r;
  }
  auto stack = live_stack();
  if (!stack) return error_state("stack gone");
  AckTunnel ack;
  ack.sequence = seq;
  // A refusal is sent as well, so the connecting side can tell it from a connection that simply
  // broke.
  ack.result = accept ? 0 : 1;
  ack.mtu = 1472;
  ack.send_time = now();
  ack.to_device_desc = owner->local_device();
  asio::co_spawn(stack->executor(),
                 TcpTunnelTasks::ack_interface(shared_from_this(), std::move(interface), std::move(ack), accept, ts, seq),
                 asio::detached);
  return tolm_base::halvo_ok();
}

// Sends the answer and only then activates, so the peer's ack precedes whatever the send loop
// writes on this connection.
asio::awaitable<void> TcpTunnelTasks::ack_interface(std::shared_ptr<TcpTunnel> self, AcceptInterface interface,
                                                    AckTunnel ack, bool accepted, uint64_t remote_timestamp,
                                                    TempSeq sequence) {
  std::vector<DynamicPackage> answer{std::move(ack)};
  auto sent = co_await interface.send_packages(std::move(answer));
  // A refused interface is dropped with this coroutine, and whether the refusal was delivered
  // makes no difference to the tunnel.
  if (!accepted) co_return;
  if (!sent.ok()) {
    // A failed send counts as a failed attempt: it ends a Connecting or PreActive tunnel, but
    // leaves an Active one on its present connection.
    self->on_state(std::move(sent).error());
    co_return;
  }
  self->on_state(std::tuple<PackageInterface, uint64_t, TempSeq>(interface.confirm_accept(), remote_timestamp, sequence));
}

// ---- state changes ----------------------------------------------------------------------

void TcpTunnel::on_state(Attempt attempt) {
  // A failed attempt ends a tunnel that has no connection yet. In Active another connection is in
  // use, so the state stays; the owner pointer is then still null and notify does nothing.
  if (!attempt.ok()) {
    TOLM_SITE_LIMITED_INFO(kTarget, "{} dead for {}", to_string(), attempt.error().to_string());
    std::shared_ptr<TcpTunnelOwner> owner;
    TunnelState former = TunnelState::connecting();
    std::shared_ptr<TcpSendQueue> queue;
    {
      auto g = lock_state();
      former = report_of(*g);
      if (auto* c = std::get_if<Connecting>(&*g)) {
        TOLM_SITE_LIMITED_INFO(kTarget, "{} connecting => dead", to_string());
        // The owner is moved out before the state is overwritten, because that assignment destroys
        // the old state along with its pointers.
        owner = std::move(c->owner);
        *g = Dead{};
      } else if (auto* p = std::get_if<PreActive>(&*g)) {
        TOLM_SITE_LIMITED_INFO(kTarget, "{} PreActive => dead", to_string());
        owner = std::move(p->owner);
        queue = std::move(p->queue);
        *g = Dead{};
      }
    }
    if (queue) queue->close();
    notify(owner, former, TunnelState::dead());
    return;
  }

  auto activated = std::move(attempt).value();
  PackageInterface iface = std::move(std::get<0>(activated));
  const uint64_t ts = std::get<1>(activated);
  const TempSeq seq = std::get<2>(activated);
  // Stamped before the state turns Active, or ping_pass could measure the new connection against
  // an old time and end it at once.
  last_active_.store(now());
  std::shared_ptr<TcpTunnelOwner> owner;
  std::shared_ptr<TcpSendQueue> queue;
  std::shared_ptr<TcpRawDataRing> ring;
  // What a replaced connection leaves behind is gathered under the lock and shut down after it is
  // released.
  std::optional<PackageInterface> older;
  std::shared_ptr<TcpSendQueue> older_queue;
  std::optional<types::StateWaiterReceiver> dead;
  TunnelState former = TunnelState::connecting();
  bool changed = false;
  bool report = false;
  {
    auto g = lock_state();
    former = report_of(*g);
    // Installs the new Active state. It reads `owner` by reference, so each branch sets that
    // first. The queue is taken by value, which keeps it alive while the assignment destroys the
    // state it came from. The ring is new for each activation.
    auto activate = [&](std::shared_ptr<TcpSendQueue> q) {
      queue = q ? std::move(q) : std::make_shared<TcpSendQueue>(queue_size());
      ring = std::make_shared<TcpRawDataRing>(static_cast<size_t>(config_.counts[1]));
      Active next{owner, iface, ts, queue, ring, {}, seq};
      // The receiver is taken while `next` is still a local; after the move the waiters belong to
      // the shared state.
      dead = next.waiters.new_waiter();
      *g = std::move(next);
      changed = true;
    };
    if (auto* c = std::get_if<Connecting>(&*g)) {
      TOLM_SITE_LIMITED_INFO(kTarget, "{} connecting => active(remote:{}, seq:{})", to_string(), ts, seq.value());
      owner = c->owner;
      activate(nullptr);
      report = true;
    } else if (auto* p = std::get_if<PreActive>(&*g)) {
      TOLM_SITE_LIMITED_INFO(kTarget, "{} PreActive => Active(remote:{}, seq:{})", to_string(), ts, seq.value());
      // The connection has arrived, so a reverse call that is still pending must not report a
      // failure any more.
      if (p->connector.kind == Connector::ReverseConnect && p->connector.abort) p->connector.abort->store(true);
      owner = p->owner;
      // PreActive was already reported as active. Going from PreActive at 100 to Active at 100
      // stays silent, and 100 to 120 is reported.
      report = p->remote_timestamp != ts;
      // The PreActive queue is carried over, so packages queued while there was no connection go
      // out on this one.
      activate(p->queue);
    } else if (auto* a = std::get_if<Active>(&*g)) {
      // A connection that is not newer changes nothing, and the present one stays in use.
      if (is_newer_activation(a->remote_timestamp, a->sequence, ts, seq)) {
        TOLM_SITE_LIMITED_INFO(kTarget, "{} Active(remote:{}, seq:{}) => Active(remote:{}, seq:{})", to_string(),
                               a->remote_timestamp, a->sequence.value(), ts, seq.value());
        owner = a->owner;
        older = a->interface;
        older_queue = a->queue;
        report = a->remote_timestamp != ts;
        activate(nullptr);
      }
    }
  }
  if (!changed) return;  // the new connection goes with `iface`
  // The older send loop ends when it finds its closed queue drained.
  if (older_queue) older_queue->close();
  TcpTunnelTasks::start_activation(shared_from_this(), owner, iface, queue, ring, std::move(*dead));
  if (report) notify(owner, former, TunnelState::active(ts));
  // The older connection is shut down last. Its loops will then report errors, but
  // on_interface_error finds another connection in the state and ignores them.
  if (older) {
    TOLM_SITE_LIMITED_INFO(kTarget, "{} will close older {}", to_string(), older->to_string());
    older->connection.shutdown();
  }
}

void TcpTunnelTasks::start_activation(const std::shared_ptr<TcpTunnel>& self,
                                      const std::shared_ptr<TcpTunnelOwner>& owner, const PackageInterface& interface,
                                      std::shared_ptr<TcpSendQueue> queue, std::shared_ptr<TcpRawDataRing> ring,
                                      types::StateWaiterReceiver dead) {
  auto abort = std::make_shared<std::atomic<bool>>(false);
  // The watcher: the end of this activation through Dead stops its receive
  // loop; a replaced activation's list is dropped unwoken and leaves the
  // loop reading until its connection fails.
  dead.on_ready([dead, abort, conn = interface.connection, text = self->to_string()] {
    if (dead.is_canceled()) return;
    TOLM_SITE_LIMITED_ERROR(kTarget, "{} break recv loop for tunnel dead", text);
    // The flag is set before the cancel. The cancel ends the pending read, and recv_loop must
    // already see the flag then, so that it leaves without reporting an error.
    abort->store(true);
    conn.cancel();
  });
  // Both loops run on the connection's own executor, and each holds the tunnel. The receive loop
  // holds the owner too, since the state gives its owner up on the way to Dead.
  const Executor ex = interface.connection.executor();
  asio::co_spawn(ex, recv_loop(self, owner, interface, abort), asio::detached);
  asio::co_spawn(ex, send_loop(self, interface, std::move(queue), std::move(ring)), asio::detached);
}

HalvoResult<void> TcpTunnel::verify_body(const Device& device) const {
  // The owner is copied out under the lock and asked without it, so its check can take its time or
  // call back into the tunnel.
  std::shared_ptr<TcpTunnelOwner> owner;
  {
    auto g = lock_state();
    if (const auto* c = std::get_if<Connecting>(&*g)) owner = c->owner;
    else if (const auto* p = std::get_if<PreActive>(&*g)) owner = p->owner;
    else if (const auto* a = std::get_if<Active>(&*g)) owner = a->owner;
  }
  if (!owner) return error_state("tunnel dead");
  return owner->verify_body(device);
}

HalvoResult<std::shared_ptr<TcpTunnelOwner>> TcpTunnel::pre_active(uint64_t remote_timestamp) {
  // A package from the remote is a sign of life, so the ping timeout starts anew even if the state
  // stays the same.
  last_active_.store(now());
  std::shared_ptr<TcpTunnelOwner> owner;
  std::shared_ptr<TcpSendQueue> closed;
  TunnelState former = TunnelState::connecting();
  bool report = false;
  {
    auto g = lock_state();
    former = report_of(*g);
    if (auto* c = std::get_if<Connecting>(&*g)) {
      TOLM_SITE_LIMITED_INFO(kTarget, "{} Connecting=>PreActive", to_string());
      // The connector moves along into PreActive, so a dial already under way still counts and
      // connect does not start a second one.
      owner = c->owner;
      *g = PreActive{owner, c->connector, remote_timestamp, std::make_shared<TcpSendQueue>(queue_size())};
      report = true;
    } else if (auto* p = std::get_if<PreActive>(&*g)) {
      owner = p->owner;
      // The timestamp only moves forward. With 100 held, 90 and 100 change nothing, while 120 is
      // stored and reported.
      if (p->remote_timestamp < remote_timestamp) {
        p->remote_timestamp = remote_timestamp;
        report = true;
      }
    } else if (auto* a = std::get_if<Active>(&*g)) {
      owner = a->owner;
      // A newer timestamp makes the present connection outdated. The tunnel falls back to
      // PreActive with an empty queue and no connector, so the next queued command starts a new
      // connect.
      if (a->remote_timestamp < remote_timestamp) {
        TOLM_SITE_LIMITED_INFO(kTarget, "{} Active=>PreActive", to_string());
        closed = a->queue;
        *g = PreActive{owner, {}, remote_timestamp, std::make_shared<TcpSendQueue>(queue_size())};
        report = true;
      }
    } else {
      return error_state("tunnel dead");
    }
  }
  // Closing this queue ends the send loop of the connection that was just given up.
  if (closed) closed->close();
  if (report) notify(owner, former, TunnelState::active(remote_timestamp));
  return owner;
}

namespace {

// Takes an Active state to Dead under the caller's lock: the owner, the
// waiters to wake and the queue to close once the lock is released.
struct EndedActive {
  std::shared_ptr<TcpTunnelOwner> owner;
  types::StateWaiter waiters;
  std::shared_ptr<TcpSendQueue> queue;
  // Kept because the state that held it is overwritten, while the owner still has to be told which
  // activation ended.
  uint64_t remote_timestamp = 0;
};

// The state must be Active, or std::get throws. The waiters are transferred out first, so that the
// overwrite does not drop them unwoken. After releasing the lock the caller closes the queue and
// then wakes the waiters.
EndedActive end_active(TcpTunnel::State& s) {
  auto& a = std::get<TcpTunnel::Active>(s);
  EndedActive e{std::move(a.owner), a.waiters.transfer(), std::move(a.queue), a.remote_timestamp};
  s = TcpTunnel::Dead{};
  return e;
}

}  // namespace

// Ends the tunnel only if it is still what the caller saw. A report about active at 100 does
// nothing to a tunnel that is Active at 120 by now, and one about connecting does nothing once it
// has moved on. A PreActive tunnel is left as it is.
void TcpTunnel::mark_dead(TunnelState former) {
  std::optional<EndedActive> ended;
  std::shared_ptr<TcpTunnelOwner> owner;
  {
    auto g = lock_state();
    if (former.is_active()) {
      if (auto* a = std::get_if<Active>(&*g); a != nullptr && a->remote_timestamp == former.remote_timestamp()) {
        TOLM_SITE_LIMITED_INFO(kTarget, "{} Active({})=>Dead for active by {}", to_string(), a->remote_timestamp,
                               former.remote_timestamp());
        ended = end_active(*g);
      }
    } else if (former.is_connecting()) {
      if (auto* c = std::get_if<Connecting>(&*g)) {
        TOLM_SITE_LIMITED_INFO(kTarget, "{} Connecting=>Dead", to_string());
        owner = std::move(c->owner);
        *g = Dead{};
      }
    }
  }
  // At most one of the two is set. A Connecting tunnel has neither queue nor waiters, so there it
  // is enough to tell the owner.
  if (ended) {
    ended->queue->close();
    ended->waiters.wake();
    notify(ended->owner, former, TunnelState::dead());
  } else if (owner) {
    notify(owner, former, TunnelState::dead());
  }
}

// Compares connections, so a late error from a replaced one cannot end its successor. Both loops
// may report the same broken connection; the second report finds the tunnel Dead and returns.
void TcpTunnel::on_interface_error(const PackageInterface& interface, const HalvoError& error) {
  TOLM_SITE_LIMITED_ERROR(kTarget, "{} interface error {} from {}", to_string(), error.to_string(),
                          interface.to_string());
  std::optional<EndedActive> ended;
  {
    auto g = lock_state();
    if (auto* a = std::get_if<Active>(&*g); a != nullptr && a->interface.connection.same(interface.connection)) {
      TOLM_SITE_LIMITED_INFO(kTarget, "{} Active({})=>Dead for interface error", to_string(), a->remote_timestamp);
      ended = end_active(*g);
    }
  }
  if (!ended) return;
  ended->queue->close();
  ended->waiters.wake();
  notify(ended->owner, TunnelState::active(ended->remote_timestamp),
         TunnelState::dead());
}

// Ends an Active tunnel without telling the owner, unlike mark_dead and on_interface_error. The
// other states are left alone.
void TcpTunnel::reset() {
  TOLM_SITE_LIMITED_INFO(kTarget, "{} reset to Dead", to_string());
  std::optional<EndedActive> ended;
  {
    auto g = lock_state();
    if (std::holds_alternative<Active>(*g)) ended = end_active(*g);
  }
  if (!ended) return;
  ended->queue->close();
  ended->waiters.wake();
}

// ---- sending ----------------------------------------------------------------------------

HalvoResult<void> TcpTunnel::queue_command(TcpSendCommand cmd) {
  // Active and PreActive both have a queue. In PreActive the command waits there and also sets off
  // the connect that will carry it; Connecting and Dead have no queue and give an error.
  std::shared_ptr<TcpSendQueue> queue;
  bool pre_active = false;
  {
    auto g = lock_state();
    if (auto* p = std::get_if<PreActive>(&*g)) {
      queue = p->queue;
      pre_active = true;
    } else if (auto* a = std::get_if<Active>(&*g)) {
      queue = a->queue;
    } else {
      return error_state("tunnel not active");
    }
  }
  const bool queued = queue->offer(std::move(cmd));
  // The result is ignored on purpose: from the second command on, a connector usually exists
  // already, and AlreadyExists is no failure of the send.
  if (pre_active) (void)connect();
  // The sender learns that nothing went: a full queue is not a success.
  if (!queued) return HalvoError(HalvoErrorCode::Pending, "tcp send queue full");
  return tolm_base::halvo_ok();
}

HalvoResult<void> TcpTunnel::send_package(DynamicPackage package) {
  // Only sending is barred here; handle_package still takes session data that arrives in a box.
  if (package.cmd_code() == PackageCmdCode::SessionData) {
    return HalvoError(HalvoErrorCode::UnSupport, "session data should not send from tcp tunnel");
  }
  return queue_command(TcpSendPackage{std::move(package)});
}

HalvoResult<size_t> TcpTunnel::send_raw_data(std::span<uint8_t> frame) {
  // The frame includes its header, and at least one payload byte must follow. The 16-bit length
  // gives its top bit to the raw data mark, which leaves 15 bits, so a payload ends at 0x7FFF, or
  // 32767 bytes.
  if (frame.size() <= kTcpRawDataHeaderLen || frame.size() > kTcpRawDataHeaderLen + 0x7FFF) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("TcpTunnel::send_raw_data/len error: {} bytes, 3 to {}", frame.size(),
                                  kTcpRawDataHeaderLen + 0x7FFF));
  }
  // The bytes are copied because the span belongs to the caller and the send loop reads them
  // later. The returned size counts the header too.
  HALVO_CHECK(queue_command(TcpSendRawData{std::vector<uint8_t>(frame.begin(), frame.end())}));
  return frame.size();
}

// The ring belongs to an activation, so there is no answer before Active, not even in PreActive
// where commands can already be queued.
HalvoResult<bool> TcpTunnel::raw_data_full() const {
  auto g = lock_state();
  auto* a = std::get_if<Active>(&*g);
  if (a == nullptr) return error_state("not active");
  return a->ring->full();
}

HalvoResult<void> TcpTunnel::write_raw_data(protocol::ConstBytes slots) {
  std::shared_ptr<TcpSendQueue> queue;
  {
    auto g = lock_state();
    auto* a = std::get_if<Active>(&*g);
    if (a == nullptr) return error_state("not active");
    // Written under the state lock, so the slots land in the ring of the connection that is active
    // at this moment. A write error returns before the queue is poked.
    HALVO_CHECK(a->ring->write(slots));
    queue = a->queue;
  }
  // The send loop waits on its queue and not on the ring. Without the poke the slots could lie
  // there until the flush timer expires.
  queue->poke();
  return tolm_base::halvo_ok();
}

HalvoResult<void> TcpTunnel::discard_raw_data() {
  std::shared_ptr<TcpSendQueue> queue;
  size_t held = 0;
  {
    auto g = lock_state();
    auto* a = std::get_if<Active>(&*g);
    if (a == nullptr) return error_state("not active");
    // The amount is measured now and travels with the command, so the send loop is asked to drop
    // what was held at this point and not what is written afterwards.
    held = a->ring->len();
    queue = a->queue;
  }
  if (held > 0) {
    TOLM_SITE_LIMITED_INFO(kTarget, "{} send discard command: {}", to_string(), held);
    (void)queue->offer(TcpSendDiscard{held});
  }
  return tolm_base::halvo_ok();
}

void TcpTunnel::set_raw_data_room(std::function<void()> room) {
  // Held by shared_ptr, so raw_data_room can take a reference under the lock and call it outside.
  // An empty function clears the callback.
  auto next = room ? std::make_shared<const std::function<void()>>(std::move(room)) : nullptr;
  std::lock_guard lock(room_mu_);
  room_ = std::move(next);
}

void TcpTunnel::raw_data_room() const {
  // The callback runs without room_mu_, so it may itself set another one. One that was just
  // replaced can still run once if it was picked up before.
  std::shared_ptr<const std::function<void()>> room;
  {
    std::lock_guard lock(room_mu_);
    room = room_;
  }
  if (room) (*room)();
}

// ---- loops ------------------------------------------------------------------------------

asio::awaitable<void> TcpTunnelTasks::send_loop(std::shared_ptr<TcpTunnel> self, PackageInterface interface,
                                                std::shared_ptr<TcpSendQueue> queue,
                                                std::shared_ptr<TcpRawDataRing> ring) {
  // The longest time that ring data waits when nothing wakes the loop earlier.
  const auto flush_interval = self->config_.tcp_send_timer;
  TOLM_SITE_LIMITED_INFO(kTarget, "{} send loop start, {}", self->to_string(), millis(flush_interval));
  // Left uninitialised: every send writes what it sends first, and zeroing
  // 94 KiB faults in every page on each new connection's thread.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(protocol::kMaxBoxLen);
  auto batch = std::make_unique_for_overwrite<uint8_t[]>(kRingWrite);
  const Executor ex = interface.connection.executor();
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // Hands the error to the tunnel, which goes to Dead only if this is still its active connection.
  auto fail = [&](const HalvoError& e) {
    self->on_interface_error(interface, e);
    TOLM_SITE_LIMITED_INFO(kTarget, "{} send loop break for err {}", self->to_string(), e.to_string());
  };
  for (;;) {
    auto cmd = queue->try_take();
    if (!cmd) {
      // An empty queue alone does not end the loop. It must be closed as well, so commands that
      // were accepted before the close are still sent.
      if (queue->drained()) {
        TOLM_SITE_LIMITED_INFO(kTarget, "{} send loop break for err {}", self->to_string(), "queue closed");
        co_return;
      }
      timer->expires_after(steady(flush_interval));
      // The timer doubles as the wake-up: a ready queue cancels it. The cancel is posted to the
      // connection's executor because a timer must not be used from two threads at once, and the
      // callback shares ownership of the timer because it can outlive this loop.
      queue->on_ready([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
      (void)co_await timer->async_wait(kNoThrow);
      // The wake-up does not say why it came. A command is handled below; no command means that
      // the time is up or the queue was poked, and then the ring is flushed.
      cmd = queue->try_take();
      if (!cmd) {
        auto flushed =
            co_await flush_raw_data(*self, interface, *ring, *queue, protocol::MutBytes(batch.get(), kRingWrite));
        if (!flushed.ok()) {
          fail(flushed.error());
          co_return;
        }
        continue;
      }
    }
    HalvoResult<void> r = tolm_base::halvo_ok();
    if (auto* p = std::get_if<TcpSendPackage>(&*cmd)) {
      // Each package travels in a box of its own, under the key of this connection.
      PackageBox box(interface.remote_device_id, interface.key);
      box.packages.push_back(std::move(p->package));
      r = co_await interface.send_box(box, protocol::MutBytes(buf.get(), protocol::kMaxBoxLen));
    } else if (auto* d = std::get_if<TcpSendRawData>(&*cmd)) {
      r = co_await interface.send_raw_data(protocol::MutBytes(d->frame));
    } else {
      // Dropping is done here because this loop is also the one that pops slots, so the two cannot
      // cross.
      ring->drop(std::get<TcpSendDiscard>(*cmd).bytes);
    }
    // Commands go ahead of ring data: the ring gets its turn only when no command is waiting.
    if (r.ok() && queue->empty())
      r = co_await flush_raw_data(*self, interface, *ring, *queue, protocol::MutBytes(batch.get(), kRingWrite));
    if (!r.ok()) {
      fail(r.error());
      co_return;
    }
  }
}

asio::awaitable<HalvoResult<void>> TcpTunnelTasks::flush_raw_data(TcpTunnel& self, const PackageInterface& interface,
                                                                  TcpRawDataRing& ring, const TcpSendQueue& queue,
                                                                  protocol::MutBytes batch) {
  std::array<uint8_t, TcpRawDataRing::kSlot> slot{};
  size_t used = 0;
  TcpConnection conn = interface.connection;
  while (ring.pop_slot(slot)) {
    // A slot with an unusable length is skipped alone. Slots have a fixed size, so the next one
    // still starts in the right place.
    auto payload = slot_payload(slot);
    if (!payload) {
      TOLM_SITE_LIMITED_WARN(kTarget, "{} drop ring slot of length {}", self.to_string(),
                             raw::load_be<uint16_t>(slot.data()));
      continue;
    }
    // The batch is written out before a frame that would not fit: with 65000 of 65536 bytes used,
    // a payload of 1000 goes into the next batch.
    if (used + kTcpRawDataHeaderLen + payload->size() > batch.size()) {
      HALVO_CO_CHECK(co_await conn.write_all(protocol::ConstBytes(batch.data(), used)));
      used = 0;
      // The producer is told of room once the bytes are written and the ring is at most half full:
      // with a capacity of 1000, 400 left calls it and 600 does not.
      if (ring.len() <= ring.capacity() / 2) self.raw_data_room();
    }
    // The low 15 bits hold the length and the top bit marks raw data, so a payload of 100 bytes,
    // 0x0064, gets the header 0x8064.
    raw::store_be<uint16_t>(batch.data() + used, static_cast<uint16_t>(payload->size() | 0x8000));
    std::memcpy(batch.data() + used + kTcpRawDataHeaderLen, payload->data(), payload->size());
    used += kTcpRawDataHeaderLen + payload->size();
    // A command that arrives meanwhile ends the gathering after this slot. What is in the batch is
    // still written below, and the remaining slots wait for a later flush.
    if (!queue.empty()) break;
  }
  if (used > 0) {
    HALVO_CO_CHECK(co_await conn.write_all(protocol::ConstBytes(batch.data(), used)));
    if (ring.len() <= ring.capacity() / 2) self.raw_data_room();
  }
  co_return tolm_base::halvo_ok();
}

// An error from the owner comes back through HALVO_CHECK, and recv_loop then drops the rest of the
// box. True also lets recv_loop store the key of a leading Exchange.
HalvoResult<bool> TcpTunnelTasks::handle_package(TcpTunnel& self, TcpTunnelOwner& owner, const DynamicPackage& p) {
  switch (p.cmd_code()) {
    case PackageCmdCode::PingTunnel: {
      // The answer goes through the send queue and not straight to the connection, so it cannot
      // mix with a write of the send loop. It carries the ping's id so that the two can be
      // matched.
      PingTunnelResp resp;
      resp.ack_package_id = p.as<PingTunnel>().package_id;
      resp.send_time = self.now();
      (void)self.send_package(std::move(resp));
      return true;
    }
    // Nothing is left to do: recv_loop stamped last_active_ when the frame arrived, and that is
    // what keeps the tunnel alive.
    case PackageCmdCode::PingTunnelResp: return true;
    case PackageCmdCode::Datagram:
      HALVO_CHECK(owner.on_datagram(p.as<protocol::Datagram>()));
      return true;
    case PackageCmdCode::SessionData:
      HALVO_CHECK(owner.on_session_data(p.as<protocol::SessionData>()));
      return true;
    // A stream's SYN inside a box of an active connection: as one through a tunnel.
    case PackageCmdCode::TcpSynConnection:
      HALVO_CHECK(owner.on_udp_tcp_syn_connection(p.as<protocol::TcpSynConnection>()));
      return true;
    default:
      // Nothing else belongs on an active connection; it is skipped.
      TOLM_DEBUG(kTarget, "{} skip package {} on active connection", self.to_string(), protocol::as_u8(p.cmd_code()));
      return false;
  }
}

// Reads frames until the connection fails, a box cannot be decoded or the watcher aborts. Raw data
// goes straight to the owner, while other frames are decoded into a box whose packages are handled
// in order.
asio::awaitable<void> TcpTunnelTasks::recv_loop(std::shared_ptr<TcpTunnel> self, std::shared_ptr<TcpTunnelOwner> owner,
                                                PackageInterface interface, std::shared_ptr<std::atomic<bool>> abort) {
  TcpConnection conn = interface.connection;
  for (;;) {
    auto frame = co_await conn.read_frame();
    // Checked before the frame, because the watcher's cancel makes the read fail and that error
    // must not be reported. A frame that still came through is dropped.
    if (abort->load()) co_return;
    if (!frame.ok()) {
      self->on_interface_error(interface, frame.error());
      co_return;
    }
    // Every frame counts as a sign of life, raw data included, so a busy tunnel needs no pings.
    self->last_active_.store(self->now());
    if (frame->raw_data) {
      (void)owner->on_raw_data(frame->body);
      continue;
    }
    auto box = interface.decode_box(*frame);
    // A box that cannot be decoded ends the connection, whereas a package that the owner rejects
    // costs only the rest of its box.
    if (!box.ok()) {
      self->on_interface_error(interface, box.error());
      co_return;
    }
    auto it = box->packages.begin();
    // A leading Exchange's key is stored once the package behind it is taken.
    const bool exchange = it != box->packages.end() && it->cmd_code() == PackageCmdCode::Exchange;
    if (exchange) ++it;
    const auto first = it;
    for (; it != box->packages.end(); ++it) {
      auto r = handle_package(*self, *owner, *it);
      if (!r.ok()) {
        TOLM_SITE_LIMITED_WARN(kTarget, "{} package error {}", self->to_string(), r.error().to_string());
        break;
      }
      // The key is stored only when the package right behind the Exchange was taken; one that is
      // skipped or fails does not vouch for it.
      if (exchange && it == first && *r) {
        if (auto stack = self->live_stack()) stack->keystore().add_key(box->key, box->remote);
      }
    }
  }
}

// ---- keeper -----------------------------------------------------------------------------

void TcpTunnel::retain_keeper() {
  TOLM_SITE_LIMITED_INFO(kTarget, "{} retain keeper", to_string());
  // fetch_add returns the count before the increase, so only the first keeper goes on to start
  // anything.
  if (keeper_count_.fetch_add(1) != 0) return;
  bool pre_active = false;
  bool active = false;
  {
    auto g = lock_state();
    pre_active = std::holds_alternative<PreActive>(*g);
    active = std::holds_alternative<Active>(*g);
  }
  if (pre_active) {
    // The time marks this round of keeping. retain_connect compares it with the stored one, so a
    // delayed call from an earlier round does nothing.
    const uint64_t t = now();
    retain_time_.store(t);
    scheduler_->call_after(config_.tcp_retain_delay,
                           [self = shared_from_this(), t] { TcpTunnelTasks::retain_connect(self, t); });
  } else if (active) {
    // An active tunnel is pinged too, or a half-open connection would stay.
    TcpTunnelTasks::start_ping_loop(shared_from_this());
  }
}

void TcpTunnel::release_keeper() {
  TOLM_SITE_LIMITED_INFO(kTarget, "{} release keeper", to_string());
  // The loop never goes below zero, so one release too many cannot wrap the count round to a huge
  // number. A failed exchange reloads `n` and tries again. Nothing is stopped here; the ping loop
  // sees the zero on its next pass.
  uint32_t n = keeper_count_.load();
  while (n > 0 && !keeper_count_.compare_exchange_weak(n, n - 1)) {
  }
}

void TcpTunnelTasks::retain_connect(const std::shared_ptr<TcpTunnel>& self, uint64_t retain_time) {
  // If a keeper is taken at 100, released, and another is taken at 150, the call from 100 finds
  // 150 stored and returns. Only the second call connects.
  if (self->retain_time_.load() != retain_time) {
    TOLM_DEBUG(kTarget, "ignore retain connect for timestamp missmatch, tunnel:{}", self->to_string());
    return;
  }
  // The last keeper may have gone during the delay, and then nobody wants the connection any more.
  if (self->keeper_count_.load() == 0) {
    TOLM_DEBUG(kTarget, "ignore retain connect for zero retain count, tunnel:{}", self->to_string());
    return;
  }
  // A remote without a port is not dialled from here, but the ping loop starts either way. Its
  // passes just come round again until the tunnel is Active.
  if (self->remote_.addr().port != 0) {
    TOLM_SITE_LIMITED_INFO(kTarget, "begin retain connect, tunnel:{}", self->to_string());
    (void)self->connect();
  }
  start_ping_loop(self);
}

void TcpTunnelTasks::start_ping_loop(const std::shared_ptr<TcpTunnel>& self) {
  bool expected = false;
  // The exchange lets one caller through, so a tunnel has at most one ping loop however many
  // keepers or delayed calls ask for it.
  if (!self->ping_running_.compare_exchange_strong(expected, true)) return;
  self->scheduler_->post([self] { ping_pass(self); });
}

void TcpTunnelTasks::ping_pass(const std::shared_ptr<TcpTunnel>& self) {
  const auto interval = self->config_.tcp_retain_settings[0];
  const auto timeout = self->config_.tcp_retain_settings[1];
  // The clock readings are compared with these durations, so both settings are brought to
  // microseconds first.
  const auto micros = [](std::chrono::nanoseconds d) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  auto end = [&] {
    // The flag is cleared before the check, since start_ping_loop returns at once while it is
    // still set.
    self->ping_running_.store(false);
    // A keeper taken while this loop was ending found it still running.
    if (self->keeper_count_.load() > 0 && self->state().is_active()) start_ping_loop(self);
  };
  if (self->keeper_count_.load() == 0) {
    TOLM_SITE_LIMITED_INFO(kTarget, "break ping loop for release keeper, tunnel:{}", self->to_string());
    end();
    return;
  }
  bool is_active = false;
  {
    auto g = self->lock_state();
    if (std::holds_alternative<TcpTunnel::Dead>(*g)) {
      TOLM_SITE_LIMITED_ERROR(kTarget, "break ping loop, tunnel:{}, err:{}", self->to_string(),
                              error_state("tunnel's dead").to_string());
      // Dead is final, so the flag is cleared directly, without the restart that `end` would
      // consider.
      self->ping_running_.store(false);
      return;
    }
    is_active = std::holds_alternative<TcpTunnel::Active>(*g);
  }
  if (is_active) {
    const uint64_t now = self->now();
    const uint64_t last = self->last_active_.load();
    // recv_loop may stamp a later time after `now` was read. The subtraction is unsigned, so now
    // 100 and last 105 would give a huge number; it counts as 0 instead.
    const uint64_t elapsed = now > last ? now - last : 0;
    // The timeout is tested before the ping interval. With an interval of 10 seconds and a timeout
    // of 30, a silence of 12 seconds sends a ping, and one of 31 ends the tunnel.
    if (elapsed > micros(timeout)) {
      std::optional<EndedActive> ended;
      {
        auto g = self->lock_state();
        // The lock was released since the first look, so the state is checked again; end_active
        // may only be called on an Active one.
        if (std::holds_alternative<TcpTunnel::Active>(*g)) {
          TOLM_SITE_LIMITED_ERROR(kTarget, "dead for ping timeout, tunnel:{}", self->to_string());
          ended = end_active(*g);
        }
      }
      self->ping_running_.store(false);
      if (ended) {
        ended->queue->close();
        ended->waiters.wake();
        self->notify(ended->owner, TunnelState::active(ended->remote_timestamp), TunnelState::dead());
      }
      return;
    }
    // The last keeper may have been released since the pass began, and then no further ping is
    // sent.
    if (elapsed > micros(interval) && self->keeper_count_.load() > 0) {
      TOLM_SITE_LIMITED_INFO(kTarget, "send ping, tunnel:{}", self->to_string());
      PingTunnel ping;
      ping.send_time = now;
      (void)self->send_package(std::move(ping));
    }
  }
  // The queued call holds the tunnel, so it stays alive while the loop runs. A PreActive tunnel
  // comes through here as well, without a ping, and is looked at again after the interval.
  self->scheduler_->call_after(interval, [self] { ping_pass(self); });
}

}  // namespace tolm_yro::tunnel
