// The TCP side of accepting a stream, on the stack's executor: the answer
// on a connection the caller opened, the connections this side opens back
// to the caller, and the caller's refusal of a connection nobody expects.

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_asio/callback_wait.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/tunnel/builder/accept_stream.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/manager.h"
#include "tolm_yro/tunnel/tcp.h"
#include "tolm_yro/types/log_limiter.h"

namespace tolm_yro::tunnel::builder {

namespace asio = boost::asio;
using protocol::DynamicPackage;
using protocol::PackageBox;
using tolm_base::HalvoErrorCode;

namespace {

constexpr auto kTarget = kReverseTcpTarget;

// The outcome of a wait for the confirm, as a coroutine can be resumed with.
struct ConfirmWait {
  // Null whenever error is set, so callers look at error before they use it.
  ConfirmAnswerRef answer;
  std::optional<HalvoError> error;
};

// Waits for the builder's confirm; the coroutine resumes on its executor. A
// cancelled wait ends as a failed confirm.
asio::awaitable<ConfirmWait> await_confirm(AcceptStreamBuilderImplRef builder) {
  // An empty result means that the wait was cancelled; otherwise it holds what the builder
  // reported. The lambda may refer to builder because the parameter lives in the coroutine frame
  // for the whole wait.
  auto r = co_await tolm_asio::await_callback<HalvoResult<ConfirmAnswerRef>>(
      [&builder](auto done) { builder->wait_confirm(std::move(done)); });
  ConfirmWait w;
  if (!r)
    w.error = HalvoError(HalvoErrorCode::Interrupted, "the wait for the confirm was cancelled");
  else if (r->ok())
    w.answer = **r;
  else
    w.error = r->error();
  co_return w;
}

// Kills a TCP tunnel in the state it has now.
void mark_dead(const DynamicTunnel& tunnel) {
  // Does nothing for a tunnel that is not TCP.
  if (auto tcp = tunnel_as<TcpTunnel>(tunnel)) tcp->mark_dead(tcp->state());
}

// The caller's answer: one TcpAckAckConnection apart from a leading Exchange.
const protocol::TcpAckAckConnection* single_ack_ack(const PackageBox& box) {
  // An Exchange and the answer give start 1 and need size 2; the answer alone gives start 0 and
  // needs size 1. An empty box fails the size check, so the index below stays in range. The
  // returned pointer points into the box, which must outlive it.
  size_t start = !box.packages.empty() && box.packages.front().cmd_code() == protocol::PackageCmdCode::Exchange ? 1 : 0;
  if (box.packages.size() != start + 1) return nullptr;
  return box.packages[start].get_if<protocol::TcpAckAckConnection>();
}

TcpSelector selector_over(const StreamContainer& stream, const interface::TcpConnection& connection,
                          const history::MixAesKey& key, uint64_t remote_timestamp) {
  TcpSelector sel;
  sel.socket = stream.connection_socket(connection);
  // Only the encryption half of the key pair goes to the stream; the mix key is left out.
  sel.key = key.enc_key;
  sel.remote_timestamp = remote_timestamp;
  return sel;
}

HalvoError invalid_response() { return HalvoError(HalvoErrorCode::InvalidData, "invalid response"); }

// What a reverse task needs of the stack, taken once: nothing of it is held
// across the waits.
struct StackPart {
  interface::Executor executor;
  history::Keystore keystore;
  interface::Duration connect_timeout;
  interface::Duration confirm_timeout;
};

// Fails before any coroutine is started if the stack or its executor is gone. The parts are held
// by value, so the reverse task can run on without locking the stack again for them.
HalvoResult<StackPart> stack_part(const AcceptStreamBuilderImplRef& builder) {
  auto s = builder->stack().lock();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  if (!s->executor()) return HalvoError(HalvoErrorCode::ErrorState, "stack without executor");
  return StackPart{s->executor()->get(), s->keystore(), s->config().tunnel.tcp_connect_timeout,
                   s->config().tunnel.tcp_confirm_timeout};
}

// Creates the tunnel, connects, waits for the confirm, sends it and judges the caller's reply. The
// tunnel exists before the connection, so a failed connect or a bad reply can be marked on it. The
// parameters are taken by value because the coroutine outlives the call that started it.
asio::awaitable<HalvoResult<TcpSelector>> reverse_tcp_steps(AcceptStreamBuilderImplRef builder, ReverseTarget target,
                                                            StackPart part) {
  const std::string text = builder->to_string();
  const DeviceId remote = builder->stream()->remote();
  const std::string remote_text = remote.to_string();
  const std::string ep_text = target.endpoint.to_string();
  TOLM_DEBUG(kTarget, "{} reverse tcp stream to {} {} connect tcp interface", text, remote_text, ep_text);
  const auto& container = builder->stream()->tunnel();
  auto made = container->create_tunnel(EndpointPair{Endpoint::default_tcp(target.endpoint), target.endpoint},
                                       ProxyType::none());
  if (!made.ok()) {
    TOLM_DEBUG(kTarget, "{} reverse tcp stream to {} {} connect tcp interface failed for {}", text, remote_text,
               ep_text, made.error().to_string());
    co_return std::move(made).error();
  }
  const DynamicTunnel tunnel = made->first;
  auto connected =
      co_await interface::TcpInterface::connect(part.executor, target.endpoint, remote, target.key, part.connect_timeout);
  if (!connected.ok()) {
    // The tunnel was made for this attempt's endpoint, so the failure is recorded there as well as
    // returned.
    mark_dead(tunnel);
    TOLM_DEBUG(kTarget, "{} reverse tcp stream to {} {} connect tcp interface failed for {}", text, remote_text,
               ep_text, connected.error().to_string());
    co_return std::move(connected).error();
  }
  interface::TcpInterface iface = std::move(*connected);
  ConfirmWait confirm = co_await await_confirm(builder);
  if (confirm.error) {
    // The connection still serves the tunnel.
    if (auto tcp = tunnel_as<TcpTunnel>(tunnel)) (void)tcp->connect_with_interface(iface);
    TOLM_DEBUG(kTarget, "{} reverse tcp stream to {} {} wait confirm failed for {}", text, remote_text, ep_text,
               confirm.error->to_string());
    co_return *confirm.error;
  }
  std::vector<DynamicPackage> first;
  first.emplace_back(confirm.answer->tcp_ack);
  // Sends the acknowledgement as the first package and waits for the caller's reply, at most for
  // the confirm timeout.
  auto answered = co_await iface.confirm_connect(part.keystore, std::move(first), part.confirm_timeout);
  if (!answered.ok()) {
    mark_dead(tunnel);
    co_return std::move(answered).error();
  }
  // Points into answered, which therefore has to stay alive and unchanged while ack is in use.
  const auto* ack = single_ack_ack(*answered);
  if (ack == nullptr) {
    mark_dead(tunnel);
    TOLM_SITE_LIMITED_ERROR(kTarget, "{} reverse tcp stream to {} {} got error resp", text, remote_text, ep_text);
    co_return invalid_response();
  }
  // Judged before the tunnel is made PreActive: a PreActive tunnel could no
  // longer be marked dead for it.
  if (ack->result != 0 && ack->result != 1) {
    mark_dead(tunnel);
    co_return invalid_response();
  }
  // Done for both 0 and 1: a caller that refuses the stream has still replied properly over this
  // connection, so the tunnel counts as reachable even when the stream ends in Reject.
  if (auto tcp = tunnel_as<TcpTunnel>(tunnel)) (void)tcp->pre_active(target.remote_timestamp);
  if (ack->result == 1) co_return HalvoError(HalvoErrorCode::Reject, "remote rejected");
  co_return selector_over(*builder->stream(), iface.connection, iface.key, target.remote_timestamp);
}

// Takes the same steps as reverse_tcp_steps but touches the tunnel last: one is created only after
// a valid reply, and a failed connect or confirm marks nothing. The container is looked up by the
// remote's id in the tunnel manager, and a missing one ends the task before any connection is
// opened.
asio::awaitable<HalvoResult<TcpSelector>> reverse_connect_steps(AcceptStreamBuilderImplRef builder,
                                                                ReverseTarget target, StackPart part) {
  auto s = builder->stack().lock();
  auto container = s ? s->tunnel_manager().container_of(builder->stream()->remote()) : nullptr;
  // Released before the first wait, so the task does not keep the stack alive while it connects.
  s.reset();
  if (!container) co_return HalvoError(HalvoErrorCode::NotFound, "tunnel container not found");
  const DeviceId remote = builder->stream()->remote();
  auto connected =
      co_await interface::TcpInterface::connect(part.executor, target.endpoint, remote, target.key, part.connect_timeout);
  if (!connected.ok()) co_return std::move(connected).error();
  interface::TcpInterface iface = std::move(*connected);
  ConfirmWait confirm = co_await await_confirm(builder);
  if (confirm.error) co_return *confirm.error;
  // Outgoing TCP tunnels are keyed by the remote endpoint from the
  // unspecified local one, so a later connect of this stack finds this one.
  const EndpointPair pair{Endpoint::default_tcp(target.endpoint), target.endpoint};
  std::vector<DynamicPackage> first;
  first.emplace_back(confirm.answer->tcp_ack);
  auto answered = co_await iface.confirm_connect(part.keystore, std::move(first), part.confirm_timeout);
  if (!answered.ok()) {
    // Marks a tunnel another attempt may have left for this pair; none is created merely to be
    // marked dead.
    if (auto t = container->tunnel_of(pair)) mark_dead(t);
    co_return std::move(answered).error();
  }
  const auto* ack = single_ack_ack(*answered);
  if (ack == nullptr) {
    if (auto t = container->tunnel_of(pair)) mark_dead(t);
    co_return invalid_response();
  }
  if (ack->result != 0 && ack->result != 1) {
    if (auto t = container->tunnel_of(pair)) mark_dead(t);
    co_return invalid_response();
  }
  // Reached only with result 0 or 1. As above, the tunnel becomes PreActive before a refusal is
  // reported.
  auto made = container->create_tunnel(pair, ProxyType::none());
  if (!made.ok()) co_return std::move(made).error();
  if (auto tcp = tunnel_as<TcpTunnel>(made->first)) (void)tcp->pre_active(target.remote_timestamp);
  if (ack->result == 1) co_return HalvoError(HalvoErrorCode::Reject, "remote rejected");
  co_return selector_over(*builder->stream(), iface.connection, iface.key, target.remote_timestamp);
}

// Chooses which steps run and how a failure is logged.
enum class ReverseKind : uint8_t { Tcp, Connect };

void log_failure(ReverseKind kind, const std::string& builder, const Endpoint& ep, const HalvoError& e) {
  if (kind == ReverseKind::Tcp)
    TOLM_DEBUG(kTarget, "{} reverse tcp stream to {} failed for {}", builder, ep.to_string(), e.to_string());
  else
    TOLM_SITE_LIMITED_INFO(kTarget, "{} reverse connect to {} failed for {}", builder, ep.to_string(), e.to_string());
}

// The end of a reverse task: the stream is established over the
// connection, or the failure is logged.
void finish(ReverseKind kind, const AcceptStreamBuilderImplRef& builder, const Endpoint& ep,
            HalvoResult<TcpSelector> outcome, const ResultDone& done) {
  // The error is logged before it is moved into done. An empty done is allowed, in which case the
  // log is the only trace.
  if (!outcome.ok()) {
    log_failure(kind, builder->to_string(), ep, outcome.error());
    if (done) done(std::move(outcome).error());
    return;
  }
  // Success of the steps is not yet success of the task: done hears the result of establishing the
  // stream. The callback holds the builder, and with it the stream, until then.
  builder->stream()->establish_with(std::move(*outcome), [kind, builder, ep, done](HalvoResult<void> r) {
    if (!r.ok()) log_failure(kind, builder->to_string(), ep, r.error());
    if (done) done(std::move(r));
  });
}

void spawn_reverse(ReverseKind kind, const AcceptStreamBuilderImplRef& builder, ReverseTarget target,
                   ResultDone done) {
  auto part = stack_part(builder);
  // Nothing is spawned here, so done runs before this function returns. Callers must not hold a
  // lock that done needs.
  if (!part.ok()) {
    finish(kind, builder, target.endpoint, std::move(part).error(), done);
    return;
  }
  // Everything the task does, connecting included, runs on one strand, so its steps do not overlap
  // even if several threads run the executor. The replaced executor is what the steps pass on to
  // connect.
  auto strand = asio::make_strand(part->executor);
  part->executor = strand;
  // co_spawn keeps the lambda itself alive until the coroutine ends, so the captures stay valid
  // across the waits.
  asio::co_spawn(
      strand,
      [kind, builder, target = std::move(target), part = std::move(*part), done]() -> asio::awaitable<void> {
        HalvoResult<TcpSelector> outcome = HalvoError(HalvoErrorCode::Failed, "reverse task failed");
        try {
          if (kind == ReverseKind::Tcp)
            outcome = co_await reverse_tcp_steps(builder, target, part);
          else
            outcome = co_await reverse_connect_steps(builder, target, part);
        } catch (const std::exception& e) {
          // Without this the detached task would swallow the exception, finish would not run and
          // done would never be called.
          outcome = HalvoError(HalvoErrorCode::Interrupted, e.what());
        }
        finish(kind, builder, target.endpoint, std::move(outcome), done);
      },
      asio::detached);
}

}  // namespace

void spawn_reverse_tcp(const AcceptStreamBuilderImplRef& builder, ReverseTarget target, ResultDone done) {
  spawn_reverse(ReverseKind::Tcp, builder, std::move(target), std::move(done));
}

void spawn_reverse_connect(const AcceptStreamBuilderImplRef& builder, ReverseTarget target, ResultDone done) {
  spawn_reverse(ReverseKind::Connect, builder, std::move(target), std::move(done));
}

// Answers on the connection the caller opened. The callback holds the builder and the interface
// until the confirm comes. After that the acknowledgement is sent first and the stream established
// second, so no stream data can precede the acknowledgement.
void spawn_accept_tcp_stream(const AcceptStreamBuilderImplRef& builder, const interface::AcceptInterface& iface,
                             uint64_t remote_timestamp) {
  builder->wait_confirm([builder, iface, remote_timestamp](HalvoResult<ConfirmAnswerRef> r) {
    if (!r.ok()) {
      // Nothing is sent; the connection goes.
      iface.connection.shutdown();
      return;
    }
    ConfirmAnswerRef answer = *r;
    // Runs on the connection's own executor, so the send is ordered with the connection's other
    // work there.
    asio::co_spawn(
        iface.connection.executor(),
        [builder, iface, remote_timestamp, answer]() -> asio::awaitable<void> {
          HalvoResult<void> sent = HalvoError(HalvoErrorCode::Failed, "send failed");
          try {
            // Never inside the call that reached the builder: that one holds
            // the stream's read lock.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            std::vector<DynamicPackage> packages;
            packages.emplace_back(answer->tcp_ack);
            sent = co_await iface.send_packages(std::move(packages));
          } catch (const std::exception& e) {
            sent = HalvoError(HalvoErrorCode::Interrupted, e.what());
          }
          // A stream whose acknowledgement could not be sent must not stay connecting, so it is
          // cancelled with the send error before the connection is shut down.
          if (!sent.ok()) {
            (void)builder->stream()->cancel_connecting_with(sent.error());
            iface.connection.shutdown();
            co_return;
          }
          const auto& stream = builder->stream();
          // The selector is built only after the send succeeded. Nobody waits for the outcome
          // here, so the result is dropped.
          stream->establish_with(selector_over(*stream, iface.connection, iface.key, remote_timestamp),
                                 [](HalvoResult<void>) {});
        },
        asio::detached);
  });
}

// Result 1 is the value the reverse steps above turn into Reject; 0 lets them go on, and other
// values are invalid there. The sequence tells the other side which stream is refused.
protocol::TcpAckAckConnection tcp_refusal(types::TempSeq sequence) {
  protocol::TcpAckAckConnection refusal;
  refusal.sequence = sequence;
  refusal.result = 1;
  return refusal;
}

// Tells the side that connected back that its stream is not wanted here, then closes the
// connection. The refusal is sent from a task of its own that holds the stream and the interface,
// so the caller does not wait for it.
void refuse_tcp_ack_connection(const StreamContainerRef& stream, const interface::AcceptInterface& iface) {
  // Without a connection there is neither an executor to run on nor a peer to answer.
  if (!iface.connection.valid()) return;
  asio::co_spawn(
      iface.connection.executor(),
      [stream, iface]() -> asio::awaitable<void> {
        HalvoResult<void> sent = HalvoError(HalvoErrorCode::Failed, "send failed");
        try {
          // Goes through the executor once, so the refusal is never sent from inside the call that
          // delivered the connection.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          std::vector<DynamicPackage> packages;
          packages.emplace_back(tcp_refusal(stream->sequence()));
          sent = co_await iface.send_packages(std::move(packages));
        } catch (const std::exception& e) {
          sent = HalvoError(HalvoErrorCode::Interrupted, e.what());
        }
        // Both outcomes go on to the shutdown. Only a failed send counts against the tunnel: the
        // one from this local endpoint to an unspecified remote is fetched or made, then marked
        // dead.
        if (sent.ok()) {
          TOLM_DEBUG(kStreamContainerTarget, "{} confirm {} with refuse tcp connection ", stream->to_string(),
                     iface.to_string());
        } else {
          TOLM_SITE_LIMITED_WARN(kStreamContainerTarget, "{} confirm {} with tcp ack ack connection failed for {}",
                                 stream->to_string(), iface.to_string(), sent.error().to_string());
          auto made =
              stream->tunnel()->create_tunnel(EndpointPair{iface.local, Endpoint::default_tcp(iface.local)},
                                              ProxyType::none());
          if (made.ok()) mark_dead(made->first);
        }
        // Nobody reads this connection.
        iface.connection.shutdown();
      },
      asio::detached);
}

}  // namespace tolm_yro::tunnel::builder
