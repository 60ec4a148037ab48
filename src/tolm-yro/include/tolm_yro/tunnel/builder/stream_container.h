#pragma once
// A stream as the builders of its handshake see it, and what they make for
// it: StreamContainer (one transport stream: its sequence, its remote's
// tunnel container, its stack, its handshake packages and the transitions
// that end a handshake), the selector of the carrier an ended handshake
// established, the connect builder (reaches the remote when no usable
// tunnel exists), the acceptor of an incoming stream, the connect actions a
// connector starts on an active tunnel (a direct TCP connect, a TCP connect
// the remote makes back, a package SYN), and StreamBuilderFactory, which
// makes them. The stream layer implements the container and holds a
// factory; the builders beside this header implement the rest.
// Completions are callbacks, run once on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/crypto/aes_key.h"
#include "tolm_yro/protocol/packages.h"
#include "tolm_yro/tunnel/builder/builder.h"
#include "tolm_yro/tunnel/builder/connect_stream_state.h"
#include "tolm_yro/tunnel/tunnel.h"
#include "tolm_yro/types/increase_id.h"
#include "tolm_yro/types/temp_seq.h"

namespace tolm_yro::interface {
struct AcceptInterface;
class TcpConnection;
}  // namespace tolm_yro::interface
namespace tolm_yro::stack {
class YroStack;
}
namespace tolm_yro::stream::tcp {
class RecordSocket;
}
namespace tolm_yro::tunnel {
struct BuildTunnelParams;
class TunnelContainer;
}  // namespace tolm_yro::tunnel

namespace tolm_yro::tunnel::builder {

using tolm_base::HalvoError;
using tolm_base::HalvoResult;
using types::IncreaseId;

// The stream container's log target; the reverse TCP answer's lines about
// the stream go under it too.
inline constexpr std::string_view kStreamContainerTarget = "tolm_yro::stream::container";

// Which carrier an ended handshake established.
struct PackageSelector {
  IncreaseId remote_id;
  // The remote's acknowledging SessionData; its payload is the answer.
  std::optional<protocol::SessionData> ack;
};
struct TcpSelector {
  // The connection after its handshake boxes (StreamContainer's
  // connection_socket makes it from a TCP connection), and the
  // interface's box key.
  std::shared_ptr<stream::tcp::RecordSocket> socket;
  tolm_base::crypto::AesKey key;
  uint64_t remote_timestamp = 0;
  std::vector<uint8_t> answer;
};
using StreamProviderSelector = std::variant<PackageSelector, TcpSelector>;

class StreamContainer {
 public:
  virtual ~StreamContainer() = default;
  virtual types::TempSeq sequence() const = 0;
  virtual DeviceId remote() const = 0;
  // "StreamContainer {sequence:TempSeq(n), local:<id>, remote:<id>, port:<vport>, id:<session id> }"
  virtual std::string to_string() const = 0;
  // The accepting builder while the stream accepts, else none.
  virtual TunnelBuilderRef accept_builder() const = 0;
  // The remote's tunnel container.
  virtual const std::shared_ptr<TunnelContainer>& tunnel() const = 0;
  // Null once the stack is gone.
  virtual std::shared_ptr<stack::YroStack> stack() const = 0;
  // Connecting or accepting.
  virtual bool is_connecting() const = 0;

  // ---- handshake packages: none when the stream is not connecting (the
  // SYNs) or not accepting (the answers) ----
  virtual std::optional<protocol::SessionData> syn_session_data() const = 0;
  virtual std::optional<protocol::SessionData> syn_ack_session_data(const std::vector<uint8_t>& answer) const = 0;
  virtual std::optional<protocol::TcpSynConnection> syn_tcp_stream() const = 0;
  virtual std::optional<protocol::TcpAckConnection> ack_tcp_stream(const std::vector<uint8_t>& answer) const = 0;
  // The record socket a TCP carrier of this stream runs over.
  virtual std::shared_ptr<stream::tcp::RecordSocket> connection_socket(
      const interface::TcpConnection& connection) const = 0;

  // ---- transitions ----
  // Establish on the carrier the selector names; fails once the stream
  // left connecting or accepting.
  virtual void establish_with(StreamProviderSelector selector, std::function<void(HalvoResult<void>)> done) = 0;
  [[nodiscard]] virtual HalvoResult<void> cancel_connecting_with(const HalvoError& reason) = 0;
  // Once the stream left connecting or accepting: success when it became
  // established, its error otherwise.
  virtual void wait_establish(std::function<void(HalvoResult<void>)> done) = 0;
  // A SessionData of the stream's, as from its tunnel container.
  [[nodiscard]] virtual HalvoResult<void> on_session_data(const protocol::SessionData& data) = 0;
};
using StreamContainerRef = std::shared_ptr<StreamContainer>;

// One connect handshake on an active tunnel.
class ConnectStreamAction {
 public:
  virtual ~ConnectStreamAction() = default;
  virtual std::string to_string() const = 0;
  virtual Endpoint local() const = 0;
  virtual Endpoint remote() const = 0;
  virtual ConnectStreamState state() const = 0;
  // Starts the handshake (sends its first package, connects).
  virtual void start() = 0;
  // true once the action is PreEstablish, false when it ended otherwise.
  virtual void wait_pre_establish(std::function<void(bool)> done) = 0;
  virtual void continue_connect(std::function<void(HalvoResult<StreamProviderSelector>)> done) = 0;
  // The remote's SYN+ACK (package action).
  [[nodiscard]] virtual HalvoResult<void> on_session_data(const protocol::SessionData& data) = 0;
  // The remote's answer on the connection it opened back (reverse action).
  [[nodiscard]] virtual HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                                const interface::AcceptInterface& iface) = 0;
};
using ConnectStreamActionRef = std::shared_ptr<ConnectStreamAction>;

// The builder a connect starts when no usable tunnel is active; it sits in
// the tunnel container as its builder. On success it calls
// StreamContainer::establish_with. (ConnectStreamBuilder is the stack's.)
class ConnectStreamBuilderInterface : public TunnelBuilder {
 public:
  [[nodiscard]] virtual HalvoResult<void> on_session_data(const protocol::SessionData& data) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                                const interface::AcceptInterface& iface) = 0;
};
using ConnectStreamBuilderRef = std::shared_ptr<ConnectStreamBuilderInterface>;

// The acceptor of an incoming stream. Ends the handshake with
// StreamContainer::establish_with or cancel_connecting_with. Its package
// handlers run under the stream's read lock: they must not wait for the
// stream's write lock.
class AcceptStreamBuilder : public TunnelBuilder {
 public:
  [[nodiscard]] virtual HalvoResult<void> on_session_data(const protocol::SessionData& data) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_tcp_syn_connection(const protocol::TcpSynConnection& syn,
                                                                const interface::AcceptInterface& iface) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_reverse_tcp_syn_connection(const protocol::TcpSynConnection& syn) = 0;
  // Sends the SYN+ACK or the TcpAckConnection; ErrorState "stream not
  // connecting" / "stream has confirmed".
  virtual void confirm(std::vector<uint8_t> answer, std::function<void(HalvoResult<void>)> done) = 0;
};
using AcceptStreamBuilderRef = std::shared_ptr<AcceptStreamBuilder>;

class StreamBuilderFactory {
 public:
  virtual ~StreamBuilderFactory() = default;
  virtual ConnectStreamBuilderRef connect_stream(const StreamContainerRef& stream, const BuildTunnelParams& params) = 0;
  virtual AcceptStreamBuilderRef accept_stream(const StreamContainerRef& stream) = 0;
  // A direct TCP connect to the tunnel's remote endpoint.
  virtual ConnectStreamActionRef connect_tcp_stream(const StreamContainerRef& stream,
                                                    const DynamicTunnel& tcp_tunnel) = 0;
  // The remote connects back to `local` (its answer arrives as a
  // TcpAckConnection on that connection).
  virtual ConnectStreamActionRef reverse_tcp_stream(const StreamContainerRef& stream, const Endpoint& local,
                                                    const Endpoint& remote) = 0;
  virtual ConnectStreamActionRef connect_package_stream(const StreamContainerRef& stream) = 0;
};

}  // namespace tolm_yro::tunnel::builder
