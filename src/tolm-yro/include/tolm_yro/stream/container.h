#pragma once
// StreamContainerImpl: one reliable byte stream to one vport of one remote
// device, and its state machine (Initial, Connecting or Accepting, then
// Establish on a provider, then Closed). Before the stream is established
// it keeps the question, the connector or acceptor and the waiters of the
// outcome; once established it forwards I/O and packages to its provider.
// StreamGuard is the user's handle: the last one dropped shuts the stream.
//
// Locks: `state` is held for one decision or to clone a handle; the
// provider's start and the tunnel container's mark_dead run under the
// write lock of a transition, the acceptor's SYN handlers under the read
// lock (they must not wait for the write lock). Waiters are woken right
// after the transition's lock is released (their callbacks read the new
// state); every other call into another object comes after it too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/stream/builders.h"
#include "tolm_yro/stream/provider.h"
#include "tolm_yro/stream/stream_manager.h"
#include "tolm_yro/stream/tcp/tcp_stream.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/types/increase_id.h"
#include "tolm_yro/types/state_waiter.h"
#include "tolm_yro/types/temp_seq.h"

namespace tolm_yro::stream {

using tolm_base::HalvoError;
using types::TempSeq;

inline constexpr std::string_view kContainerTarget = tunnel::builder::kStreamContainerTarget;
inline constexpr std::string_view kConnectorTarget = "tolm_yro::stream::container::connector";
// Largest question and answer: they travel in one SYN.
inline constexpr size_t kMaxSynPayload = 25600;

class StreamManagerImpl;

// The public state.
struct StreamState {
  enum class Kind : uint8_t { Connecting, Establish, Closing, Closed };
  Kind kind = Kind::Connecting;
  uint64_t remote_timestamp = 0;  // Establish only
  friend bool operator==(const StreamState&, const StreamState&) = default;
  // "StreamState::Connecting", "StreamState::Establish(<ts>)", ...
  std::string to_string() const;
};

// Which connector drives a local connect.
struct ConnectorSlot {
  enum class Kind : uint8_t { None, Tcp, Reverse, Package, Builder };
  Kind kind = Kind::None;
  uint64_t remote_timestamp = 0;       // Tcp, Reverse, Package
  ConnectStreamActionRef action;       // Tcp, Reverse, Package
  ConnectStreamBuilderRef builder;     // Builder
  tunnel::DynamicTunnel tunnel;        // Tcp, Reverse
  Endpoint local;                      // Reverse
  // "TcpProvider:{tunnel:..., remote_timestamp:...}" and the others; empty
  // for a builder.
  std::string to_string() const;
};

class StreamContainerImpl final : public StreamContainer,
                                  public tcp::StreamEnds,
                                  public std::enable_shared_from_this<StreamContainerImpl> {
 public:
  struct Initial {};
  struct Connecting {
    std::vector<uint8_t> question;
    types::StateWaiter waiters;
    ConnectorSlot connector;
    uint64_t start_at = 0;
  };
  struct Accepting {
    types::StateWaiter waiters;
    AcceptStreamBuilderRef acceptor;
    IncreaseId remote_id;
  };
  struct Establish {
    uint64_t establish_at = 0;
    uint64_t remote_timestamp = 0;
    StreamProviderRef provider;
  };
  struct Closing : Establish {};
  struct Closed {};
  using State = std::variant<Initial, Connecting, Accepting, Establish, Closing, Closed>;

  // In Initial. The manager, builders and package streams come from
  // `manager` (held weakly).
  static StreamContainerRef create(const stack::WeakYroStack& stack, std::weak_ptr<StreamManagerImpl> manager,
                                   tunnel::TunnelContainerRef tunnel, IncreaseId local_id, TempSeq sequence,
                                   uint16_t port);

  // ---- StreamContainer (what the tunnel container and the builders see) ----
  TempSeq sequence() const override { return sequence_; }
  DeviceId remote() const override { return tunnel_->remote(); }
  // "StreamContainer {sequence:TempSeq(n), local:<id>, remote:<id>, port:<vport>, id:<n> }"
  std::string to_string() const override { return text_; }
  tunnel::builder::TunnelBuilderRef accept_builder() const override { return acceptor(); }

  // ---- transitions ----
  void connect(std::vector<uint8_t> question);
  void accept(IncreaseId remote_id);
  // Sets the connector of a Connecting stream that has none.
  void set_connector(ConnectorSlot connector);
  void establish_with(StreamProviderSelector selector, std::function<void(HalvoResult<void>)> done) override;
  [[nodiscard]] HalvoResult<void> cancel_connecting_with(const HalvoError& reason) override;
  void wait_establish(std::function<void(HalvoResult<void>)> done) override;
  void on_break(const HalvoError& error) override;
  void on_closed() override;
  // The manager that registered this stream is going with its stack: the
  // stream is Closed, lets go of its carrier (shut without a call back),
  // acceptor or connector, and its waiters hear it did not establish.
  void on_manager_gone();

  // ---- state ----
  StreamState state() const;
  bool is_connecting() const override;
  AcceptStreamBuilderRef acceptor() const;
  uint16_t port() const { return port_; }
  IncreaseId local_id() const { return local_id_; }
  const tunnel::TunnelContainerRef& tunnel() const override { return tunnel_; }
  std::optional<Endpoint> local_endpoint() const;
  std::optional<Endpoint> remote_endpoint() const;
  // Null once the stack is gone.
  stack::YroStackRef stack() const override { return stack_.lock(); }
  std::shared_ptr<StreamManagerImpl> manager() const { return manager_.lock(); }
  size_t read_answer(std::span<uint8_t> buf);
  // The bytes a read takes at once (the answer's, then the carrier's).
  size_t buffered() const;

  // ---- packages ----
  [[nodiscard]] HalvoResult<void> on_session_data(const protocol::SessionData& data) override;
  [[nodiscard]] HalvoResult<void> on_tcp_syn_connection(const protocol::TcpSynConnection& syn,
                                                        const interface::AcceptInterface& iface);
  [[nodiscard]] HalvoResult<void> on_reverse_tcp_syn_connection(const protocol::TcpSynConnection& syn);
  [[nodiscard]] HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                        const interface::AcceptInterface& iface);

  // ---- handshake packages ----
  std::optional<protocol::SessionData> syn_session_data() const override;
  std::optional<protocol::SessionData> syn_ack_session_data(const std::vector<uint8_t>& answer) const override;
  std::optional<protocol::TcpSynConnection> syn_tcp_stream() const override;
  std::optional<protocol::TcpAckConnection> ack_tcp_stream(const std::vector<uint8_t>& answer) const override;
  // Over make_connection_socket (tcp/tcp_socket.h).
  std::shared_ptr<tcp::RecordSocket> connection_socket(const interface::TcpConnection& connection) const override;
  void confirm(std::vector<uint8_t> answer, std::function<void(HalvoResult<void>)> done);

  // ---- I/O ----
  Poll<size_t> poll_read(Waker waker, std::span<uint8_t> buf);
  Poll<size_t> poll_write(Waker waker, std::span<const uint8_t> bytes);
  Poll<Done> poll_flush(Waker waker);
  Poll<Done> poll_close(Waker waker);
  Poll<Done> shutdown(Shutdown how);
  // Runs inside a poll that waits for the establish, after its look at the
  // state and before its wait is in place: tests end the stack there.
  void set_before_wait_hook(std::function<void()> hook) { before_wait_ = std::move(hook); }

  StreamContainerImpl(const stack::WeakYroStack& stack, std::weak_ptr<StreamManagerImpl> manager,
                      tunnel::TunnelContainerRef tunnel, IncreaseId local_id, TempSeq sequence, uint16_t port,
                      std::string text);

 private:
  uint64_t now() const;
  // Wakes `waker` once the stream leaves Connecting/Accepting; false when
  // it has left already and the waker is not kept: the poll looks again.
  bool wake_on_establish(const Waker& waker);
  // The provider of Establish (and Closing when `closing`), else null.
  StreamProviderRef provider_handle(bool closing) const;
  void remove_from_manager();

  stack::WeakYroStack stack_;
  std::weak_ptr<StreamManagerImpl> manager_;
  tunnel::TunnelContainerRef tunnel_;
  IncreaseId local_id_;
  TempSeq sequence_;
  uint16_t port_;
  std::string text_;

  mutable std::shared_mutex state_mu_;
  State state_;
  mutable std::shared_mutex answer_mu_;
  std::vector<uint8_t> answer_;
  std::function<void()> before_wait_;
};

// The user's handle of a stream. Copies share one record; when the last
// goes, the stream is shut down in both directions.
class StreamGuard {
 public:
  StreamGuard() = default;
  explicit StreamGuard(StreamContainerRef stream);

  StreamContainerImpl* operator->() const { return record_->stream.get(); }
  const StreamContainerRef& stream() const { return record_->stream; }
  explicit operator bool() const { return static_cast<bool>(record_); }
  long use_count() const { return record_.use_count(); }

  Poll<size_t> poll_read(Waker waker, std::span<uint8_t> buf) const;
  size_t buffered() const { return record_->stream->buffered(); }
  // Into the first non-empty buffer.
  Poll<size_t> poll_read_vectored(Waker waker, const std::vector<std::span<uint8_t>>& bufs) const;
  Poll<size_t> poll_write(Waker waker, std::span<const uint8_t> bytes) const;
  Poll<size_t> poll_write_vectored(Waker waker, const std::vector<std::span<const uint8_t>>& bufs) const;
  Poll<Done> poll_flush(Waker waker) const;
  Poll<Done> poll_close(Waker waker) const;

 private:
  struct Record {
    StreamContainerRef stream;
    ~Record();
  };
  std::shared_ptr<Record> record_;
};

}  // namespace tolm_yro::stream
