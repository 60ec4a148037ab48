#pragma once
// The connecting side of a stream's handshake.
//
// Stream-connect actions: each runs its first phase on its own from
// `start`, reports reaching PreEstablish to whoever waits, and is continued
// by whoever picked it; the first that completes its second phase hands
// over what establishes the stream. A watcher closes every action but the
// winner once the stream left connecting.
// - ConnectPackageStream: the stream's SYN SessionData sent through the
//   remote's tunnel container every stream.package_syn_resend_interval
//   until the remote's SYN-ACK arrives; its second phase sends nothing.
// - ConnectTcpStream: a TCP connection of its own to the TCP tunnel's
//   remote endpoint; its second phase sends the stream's TcpSynConnection
//   as the first box and takes the remote's TcpAckConnection. A connection
//   that did not win goes to the tunnel.
// - AcceptReverseTcpStream: a connection the remote opened back, whose
//   first box was its TcpAckConnection; its second phase confirms it with
//   a TcpAckAckConnection of result 0. One that did not win is refused with
//   result 1.
//
// ConnectStreamBuilder: made when a stream connects to a remote without an
// Active tunnel. Its first box is [Exchange while the key is unconfirmed,
// SynTunnel, the stream's SYN]. It explores a known remote's static WAN
// endpoints (UDP tunnels resending the first box, then one package action)
// and, when that starts nothing, calls the remote through super nodes (the
// connect tunnel builder's SN path). Actions that reach PreEstablish are
// continued one at a time in arrival order; the next one only when the one
// continued fails. The builder's state follows the stream.
//
// Everything runs as callbacks on the stack's scheduler; no lock is held
// across a call out.

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolm_yro/tunnel/builder/action.h"
#include "tolm_yro/tunnel/builder/stream_container.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"

namespace tolm_yro::interface {
struct AcceptInterface;
struct TcpInterface;
}  // namespace tolm_yro::interface

namespace tolm_yro::tunnel::builder {

inline constexpr std::string_view kConnectStreamTarget = "tolm_yro::tunnel::builder::connect_stream::builder";
inline constexpr std::string_view kPackageStreamTarget = "tolm_yro::tunnel::builder::connect_stream::package";
inline constexpr std::string_view kTcpStreamTarget = "tolm_yro::tunnel::builder::connect_stream::tcp";

using SelectorDone = std::function<void(HalvoResult<StreamProviderSelector>)>;

class ConnectPackageStream final : public ConnectStreamAction,
                                   public std::enable_shared_from_this<ConnectPackageStream> {
 public:
  // Connecting1, its watcher following the stream.
  static std::shared_ptr<ConnectPackageStream> create(StreamContainerRef stream);

  // ConnectPackageStream {stream:<stream>}
  std::string to_string() const override { return text_; }
  // Both default: a builder holds at most one package action.
  Endpoint local() const override { return Endpoint(); }
  Endpoint remote() const override { return Endpoint(); }
  ConnectStreamState state() const override { return cell_.state(); }
  // The SYN resends (none when the stream no longer has a SYN).
  void start() override;
  void wait_pre_establish(std::function<void(bool)> done) override;
  // Valid only in PreEstablish: the remote's session id and its SYN-ACK.
  void continue_connect(SelectorDone done) override;
  // The remote's SYN-ACK; the first one counts. Always handled.
  [[nodiscard]] HalvoResult<void> on_session_data(const protocol::SessionData& syn_ack) override;
  [[nodiscard]] HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                        const interface::AcceptInterface& iface) override;

  // SYNs handed to the container so far (sent or refused).
  uint32_t sends() const;

  explicit ConnectPackageStream(StreamContainerRef stream);

 private:
  static void resend_step(std::weak_ptr<ConnectPackageStream> weak, protocol::SessionData syn,
                          std::chrono::nanoseconds interval, std::weak_ptr<types::Scheduler> scheduler);

  // Weakly: the stream's waiters hold the action until it leaves
  // connecting.
  std::weak_ptr<StreamContainer> stream_;
  std::string text_;
  StreamActionCell<protocol::SessionData> cell_;
  mutable std::mutex mu_;
  uint32_t sends_ = 0;
};

// The remote's answer to a stream's TcpSynConnection: apart from a leading
// Exchange exactly one TcpAckConnection, for `sequence`, whose description
// is `remote`'s and has a body (it dates the tunnel); else InvalidInput
// "tcp stream got error confirm when expecting TcpAckConnection".
[[nodiscard]] HalvoResult<protocol::TcpAckConnection> tcp_ack_answer(const protocol::PackageBox& answer,
                                                                    types::TempSeq sequence, const DeviceId& remote);

class ConnectTcpStream final : public ConnectStreamAction,
                               public std::enable_shared_from_this<ConnectTcpStream> {
 public:
  // Connecting1, its watcher following the stream; `tcp_tunnel` is the TCP
  // tunnel of the pair in the stream's tunnel container.
  static std::shared_ptr<ConnectTcpStream> create(stack::WeakYroStack stack, StreamContainerRef stream,
                                                  DynamicTunnel tcp_tunnel);

  // ConnectTcpStream{stream:<stream>,local:<ep>,remote:<ep>}
  std::string to_string() const override { return text_; }
  Endpoint local() const override { return tunnel_->local(); }
  Endpoint remote() const override { return tunnel_->remote(); }
  ConnectStreamState state() const override { return cell_.state(); }
  // The connect, once (tunnel.tcp.connect_timeout); its failure marks the
  // tunnel dead and closes the action.
  void start() override;
  void wait_pre_establish(std::function<void(bool)> done) override;
  // TcpSynConnection out, TcpAckConnection in (tunnel.tcp.confirm_timeout).
  void continue_connect(SelectorDone done) override;
  [[nodiscard]] HalvoResult<void> on_session_data(const protocol::SessionData& data) override;
  [[nodiscard]] HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                        const interface::AcceptInterface& iface) override;

  struct Tasks;
  ConnectTcpStream(stack::WeakYroStack stack, const StreamContainerRef& stream, DynamicTunnel tcp_tunnel);

 private:
  stack::WeakYroStack stack_;
  std::weak_ptr<StreamContainer> stream_;
  DynamicTunnel tunnel_;
  std::string text_;
  StreamActionCell<std::shared_ptr<interface::TcpInterface>> cell_;
  std::atomic<bool> started_{false};
};

class AcceptReverseTcpStream final : public ConnectStreamAction,
                                     public std::enable_shared_from_this<AcceptReverseTcpStream> {
 public:
  // What PreEstablish keeps: the connection and what its first box said.
  struct Offer;

  static std::shared_ptr<AcceptReverseTcpStream> create(StreamContainerRef stream, Endpoint local, Endpoint remote);

  // AcceptReverseTcpStream{stream:<stream>,local:<ep>,remote:<ep>}
  std::string to_string() const override { return text_; }
  Endpoint local() const override { return local_; }
  Endpoint remote() const override { return remote_; }
  ConnectStreamState state() const override { return cell_.state(); }
  // Nothing to start: the remote connects.
  void start() override {}
  void wait_pre_establish(std::function<void(bool)> done) override;
  // TcpAckAckConnection of result 0 on the connection.
  void continue_connect(SelectorDone done) override;
  [[nodiscard]] HalvoResult<void> on_session_data(const protocol::SessionData& data) override;
  // The remote's connection back: ErrorState "not in connecting1" unless
  // the action waits for one.
  [[nodiscard]] HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                        const interface::AcceptInterface& iface) override;

  AcceptReverseTcpStream(const StreamContainerRef& stream, Endpoint local, Endpoint remote);

 private:
  std::weak_ptr<StreamContainer> stream_;
  Endpoint local_;
  Endpoint remote_;
  std::string text_;
  StreamActionCell<std::shared_ptr<Offer>> cell_;
};

class ConnectStreamBuilder final : public ConnectStreamBuilderInterface,
                                   public SnCallHost,
                                   public std::enable_shared_from_this<ConnectStreamBuilder> {
 public:
  enum class Filter : uint8_t { StaticWan, All };

  ConnectStreamBuilder(stack::WeakYroStack stack, BuildTunnelParams params, StreamContainerRef stream);

  // ---- TunnelBuilder ----
  BuilderKind kind() const override { return BuilderKind::ConnectStream; }
  // ConnectStreamBuilder{stream:<stream>}
  std::string to_string() const override { return text_; }
  HalvoResult<void> on_called(const protocol::SnCalled& called, const protocol::PackageBox& caller_box) override;
  HalvoResult<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) override;
  // Runs build() on the calling thread, which holds no lock of the
  // stream's or its tunnel container's.
  void spawn_build(const std::optional<CallerStart>& caller) override;

  // ---- stream::ConnectStreamBuilder ----
  // The remote's SYN-ACK, for the package action.
  HalvoResult<void> on_session_data(const protocol::SessionData& data) override;
  // A connection the remote opened back, answered with a TcpAckConnection.
  HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                          const interface::AcceptInterface& iface) override;

  // ---- own ----
  void build();
  types::TempSeq sequence() const;
  TunnelBuilderState state() const { return cell_.state(); }
  // `done` once: success once Establish, Failed "builder failed" once Closed.
  void wait_establish(ResultDone done);
  uint64_t start_at() const { return start_at_; }
  const StreamContainerRef& stream() const { return stream_; }

  // [Exchange (while the key is unconfirmed), SynTunnel, the stream's SYN];
  // none when the stream has no SYN. A failed signature fails it.
  [[nodiscard]] HalvoResult<std::optional<SharedBox>> first_box(const Device& local) const;
  // New tunnels for every usable pair (a ConnectTcpStream per new TCP
  // tunnel, one ConnectPackageStream when a UDP tunnel was started),
  // entered, watched and started while Connecting; the actions.
  // With `send_now` the first boxes leave on the calling thread once the
  // actions are entered (build() does so), else on the scheduler.
  std::vector<ConnectStreamActionRef> explore_endpoint_pair(const Device& remote, const SharedBox& box, Filter filter,
                                                            bool send_now = false);
  // The same over endpoints already checked (usable_endpoints).
  std::vector<ConnectStreamActionRef> explore_endpoints(const std::vector<Endpoint>& remotes, const SharedBox& box,
                                                        Filter filter, bool send_now = false);
  // Enters the action under its endpoint pair: AlreadyExists "action on
  // endpoint pair exists" when the pair has one, ErrorState when the
  // builder left Connecting.
  [[nodiscard]] HalvoResult<void> add_action(const ConnectStreamActionRef& action);
  // The action task: once the action is PreEstablish it is queued, and
  // continued when nothing ahead of it is.
  void watch_action(const ConnectStreamActionRef& action);
  void call_sn_list(std::vector<DeviceId> sn_list, SharedBox box, ResultDone done);
  // Actions entered (none once the builder left Connecting).
  size_t action_count() const;
  // Whether the package action (under the pair of two default endpoints)
  // is entered.
  bool has_package_action() const;

  // ---- SnCallHost ----
  const std::string& text() const override { return text_; }
  std::string_view target() const override { return kConnectStreamTarget; }
  stack::YroStackRef host_stack() const override { return stack_.lock(); }
  std::shared_ptr<TunnelContainer> host_container() const override;
  TunnelBuilderState host_state() const override { return cell_.state(); }
  void host_wait_establish(ResultDone done) override { wait_establish(std::move(done)); }
  ProxyBuilderRef host_proxy_or_create(const std::function<ProxyBuilderRef()>& make, bool* created) override {
    return cell_.proxy_or_create(make, created);
  }
  void host_explore_answer(const Device& remote, const SharedBox& box) override {
    (void)explore_endpoint_pair(remote, box, Filter::All);
  }

 private:
  void watch_stream();
  void continue_head(const ConnectStreamActionRef& head);

  stack::WeakYroStack stack_;
  BuildTunnelParams params_;
  StreamContainerRef stream_;
  uint64_t start_at_ = 0;
  std::string text_;
  BuilderStateCell cell_;
  // The Connecting state's actions and the queue of those PreEstablish;
  // entered only while the cell is Connecting, dropped when it is left.
  mutable std::mutex actions_mu_;
  std::map<EndpointPair, ConnectStreamActionRef, EndpointPairOrder> actions_;
  std::deque<ConnectStreamActionRef> pre_establish_;
};

}  // namespace tolm_yro::tunnel::builder
