#pragma once
// The acceptor of one incoming stream, from the moment its container starts
// accepting until the stream is established or given up. The caller's SYN
// reaches it in one of three ways, and it answers on every way it has:
// - a SYN SessionData on a tunnel: the first makes an AcceptPackageStream,
//   which answers every SYN with the SYN-ACK once the stream is confirmed
//   and resends it every tunnel.syn_resend_interval until the stream leaves
//   accepting; the caller's first non-SYN SessionData establishes it;
// - a TcpSynConnection on a connection the caller opened: the
//   TcpAckConnection goes back on it once confirmed, and the stream runs
//   over it;
// - a SYN relayed by a super node (spawn_build) or a request to be
//   connected back (a TcpSynConnection with reverse endpoints through a
//   tunnel): reverse TCP connections to the caller carry the
//   TcpAckConnection (reverse_tcp.cpp); for the relayed SYN the
//   [SynTunnel, SYN-ACK] answer box also leaves on new UDP tunnels to the
//   caller and through proxies.
// Nothing leaves before the upper layer's confirm. The builder never decides
// the outcome: the stream container does (establish_with, or its accept
// time limit), and a watcher moves the builder to Establish or Closed.
//
// Locks: one reader-writer lock over the state, held only to read or
// replace it; waiters are taken out under it and woken after it. The
// package handlers run under the stream's read lock, so they only send and
// post: nothing of the stream that takes its lock is called inline.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_yro/history/mix_aes_key.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/tunnel/builder/proxy.h"
#include "tolm_yro/tunnel/builder/stream_container.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"
#include "tolm_yro/types/state_waiter.h"

namespace tolm_yro::interface {
struct AcceptInterface;
}

namespace tolm_yro::tunnel::builder {

inline constexpr std::string_view kAcceptStreamTarget = "tolm_yro::tunnel::builder::accept_stream";
inline constexpr std::string_view kReverseTcpTarget = "tolm_yro::tunnel::builder::accept_stream::reverse_tcp";

// What the confirm made, built once and shared read-only by every answer.
struct ConfirmAnswer {
  protocol::SessionData syn_ack;
  protocol::TcpAckConnection tcp_ack;
};
using ConfirmAnswerRef = std::shared_ptr<const ConfirmAnswer>;

class AcceptStreamBuilderImpl;

// The package way of one accepting stream: made by the first SYN.
class AcceptPackageStream final : public std::enable_shared_from_this<AcceptPackageStream> {
 public:
  AcceptPackageStream(std::weak_ptr<AcceptStreamBuilderImpl> builder, types::IncreaseId remote_session_id,
                      std::string text);
  // AcceptPackageStream{stream:<container>}
  const std::string& to_string() const { return text_; }
  types::IncreaseId remote_session_id() const { return remote_session_id_; }
  // A SYN (answered with the SYN-ACK once confirmed) or the caller's first
  // other SessionData (establishes, posted).
  [[nodiscard]] HalvoResult<void> on_session_data(const protocol::SessionData& data);
  // Posted by the builder when this is made.
  void start_resend_ack_loop(std::chrono::nanoseconds interval);

 private:
  void establish(const std::weak_ptr<StreamContainer>& stream, const protocol::SessionData& data);

  std::weak_ptr<AcceptStreamBuilderImpl> builder_;
  types::IncreaseId remote_session_id_;
  std::string text_;
};

class AcceptStreamBuilderImpl final : public AcceptStreamBuilder,
                                      public std::enable_shared_from_this<AcceptStreamBuilderImpl> {
 public:
  using ConfirmDone = std::function<void(HalvoResult<ConfirmAnswerRef>)>;

  // Connecting and unconfirmed; the watcher of the stream is posted.
  static std::shared_ptr<AcceptStreamBuilderImpl> create(stack::WeakYroStack stack, StreamContainerRef stream);

  // ---- TunnelBuilder ----
  BuilderKind kind() const override { return BuilderKind::AcceptStream; }
  // AcceptStreamBuilder{stream:<container>}
  std::string to_string() const override { return text_; }
  HalvoResult<void> on_called(const protocol::SnCalled&, const protocol::PackageBox&) override { return {}; }
  HalvoResult<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) override;
  // Posts build() with the caller's box (nothing without one).
  void spawn_build(const std::optional<CallerStart>& caller) override;

  // ---- AcceptStreamBuilder ----
  HalvoResult<void> on_session_data(const protocol::SessionData& data) override;
  // On a connection the caller opened: the TcpAckConnection goes back on it
  // once confirmed.
  HalvoResult<void> on_tcp_syn_connection(const protocol::TcpSynConnection& syn,
                                          const interface::AcceptInterface& iface) override;
  // A request to be connected back: at most one per stream is taken;
  // InvalidInput, with nothing started, without reverse endpoints or with a
  // description that is not the remote's own with a body.
  HalvoResult<void> on_reverse_tcp_syn_connection(const protocol::TcpSynConnection& syn) override;
  void confirm(std::vector<uint8_t> answer, std::function<void(HalvoResult<void>)> done) override;

  // ---- own ----
  // The answer of an SN-relayed SYN: reverse TCP to the caller's TCP
  // endpoints, then (once confirmed) the answer box on new UDP tunnels and
  // through proxies; the endpoints are caller_endpoints' for the relay, the
  // UDP sends drawing on one budget of kCalledSendBudget.
  void build(const CallerStart& caller);
  types::TempSeq sequence() const;
  TunnelBuilderState state() const;
  // Success once Establish, Failed "builder failed" once Closed.
  void wait_establish(ResultDone done);
  // The confirmed answer, at once or once confirmed; ErrorState "builder not
  // connecting" when the builder left Connecting first.
  void wait_confirm(ConfirmDone done);
  bool confirmed() const { return confirmed_answer() != nullptr; }
  // The confirmed answer while Connecting, else null (read lock).
  ConfirmAnswerRef confirmed_answer() const;
  bool reverse_connecting() const;
  const StreamContainerRef& stream() const { return stream_; }
  const stack::WeakYroStack& stack() const { return stack_; }
  std::shared_ptr<AcceptPackageStream> package_stream() const;
  ProxyBuilderRef proxy() const;

  // [SynTunnel (the caller's sequence, send_time 0, the local description),
  // the SYN-ACK] under the caller box's key. InvalidInput when the box has
  // no SynTunnel.
  [[nodiscard]] HalvoResult<SharedBox> answer_box(const protocol::PackageBox& caller_box,
                                                  const ConfirmAnswer& answer) const;

  AcceptStreamBuilderImpl(stack::WeakYroStack stack, StreamContainerRef stream, std::string text);

 private:
  // The watcher of the stream, posted once by the first call that reaches
  // the builder: they all come after the stream is Accepting, which its
  // making does not (the container makes the builder first).
  void start_watch();
  void watch_establish();
  void answer_build(const CallerStart& caller, const ConfirmAnswer& answer);
  void try_proxies(const ProxyBuilderRef& proxy, std::vector<ProxyType> list);

  stack::WeakYroStack stack_;
  StreamContainerRef stream_;
  std::string text_;

  mutable std::shared_mutex mu_;
  TunnelBuilderState state_ = TunnelBuilderState::Connecting;
  types::StateWaiter establish_waiters_;
  types::StateWaiter confirm_waiters_;
  ConfirmAnswerRef answer_;
  std::shared_ptr<AcceptPackageStream> package_;
  ProxyBuilderRef proxy_;
  bool reverse_connecting_ = false;
  std::atomic<bool> watching_{false};
};
using AcceptStreamBuilderImplRef = std::shared_ptr<AcceptStreamBuilderImpl>;

// The reverse TCP tasks (one attempt each; results only logged). Their
// outcome is also handed to `done` when given, for tests.
struct ReverseTarget {
  Endpoint endpoint;
  Device remote_desc;
  uint64_t remote_timestamp = 0;
  history::MixAesKey key;
};
// For a caller's TCP endpoint of an SN-relayed SYN: the TCP tunnel of the
// pair is made first and follows the attempt.
void spawn_reverse_tcp(const AcceptStreamBuilderImplRef& builder, ReverseTarget target, ResultDone done = nullptr);
// For an endpoint of a request to be connected back: a tunnel is made only
// once the caller answered.
void spawn_reverse_connect(const AcceptStreamBuilderImplRef& builder, ReverseTarget target,
                           ResultDone done = nullptr);
// Sends the TcpAckConnection on the caller's connection once confirmed and
// establishes the stream over it; a failed send cancels the stream.
void spawn_accept_tcp_stream(const AcceptStreamBuilderImplRef& builder, const interface::AcceptInterface& iface,
                             uint64_t remote_timestamp);

// The caller's side: a TcpAckConnection on a connection nobody of `stream`
// takes is answered with a TcpAckAckConnection of result 1 and the stream's
// sequence, then the connection is closed. When that cannot be sent the TCP
// tunnel of the connection's local endpoint is marked dead.
void refuse_tcp_ack_connection(const StreamContainerRef& stream, const interface::AcceptInterface& iface);
// That refusal: result 1 with the stream's sequence.
protocol::TcpAckAckConnection tcp_refusal(types::TempSeq sequence);

}  // namespace tolm_yro::tunnel::builder
