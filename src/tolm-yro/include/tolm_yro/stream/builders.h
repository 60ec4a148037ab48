#pragma once
// What the stream layer needs of the builders that run a stream's
// handshake, and the hook that makes package streams: the connect builder
// (reaches the remote when no usable tunnel exists), the acceptor of an
// incoming stream, and the connect actions a connector starts on an active
// tunnel (a direct TCP connect, a TCP connect the remote makes back, a
// package SYN). StreamBuilderFactory makes them; the stream manager holds
// one. Completions are callbacks, run once on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/crypto/aes_key.h"
#include "tolm_yro/protocol/packages.h"
#include "tolm_yro/stream/provider.h"
#include "tolm_yro/tunnel/builder/builder.h"
#include "tolm_yro/tunnel/builder/connect_stream_state.h"
#include "tolm_yro/tunnel/tunnel.h"
#include "tolm_yro/types/increase_id.h"

namespace tolm_yro::interface {
struct AcceptInterface;
}
namespace tolm_yro::tunnel {
struct BuildTunnelParams;
}
namespace tolm_yro::stream::tcp {
class RecordSocket;
}

namespace tolm_yro::stream {

using tolm_base::HalvoResult;
using types::IncreaseId;

// Which carrier an ended handshake established.
struct PackageSelector {
  IncreaseId remote_id;
  // The remote's acknowledging SessionData; its payload is the answer.
  std::optional<protocol::SessionData> ack;
};
struct TcpSelector {
  // The connection after its handshake boxes (tcp_socket.h makes it from a
  // TCP interface), and the interface's box key.
  std::shared_ptr<tcp::RecordSocket> socket;
  tolm_base::crypto::AesKey key;
  uint64_t remote_timestamp = 0;
  std::vector<uint8_t> answer;
};
using StreamProviderSelector = std::variant<PackageSelector, TcpSelector>;

using tunnel::builder::ConnectStreamState;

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
// StreamContainerImpl::establish_with.
class ConnectStreamBuilder : public tunnel::builder::TunnelBuilder {
 public:
  [[nodiscard]] virtual HalvoResult<void> on_session_data(const protocol::SessionData& data) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                                const interface::AcceptInterface& iface) = 0;
};
using ConnectStreamBuilderRef = std::shared_ptr<ConnectStreamBuilder>;

// The acceptor of an incoming stream. Ends the handshake with
// StreamContainerImpl::establish_with or cancel_connecting_with. Its
// package handlers run under the stream's read lock: they must not wait
// for the stream's write lock.
class AcceptStreamBuilder : public tunnel::builder::TunnelBuilder {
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
  virtual ConnectStreamBuilderRef connect_stream(const StreamContainerRef& stream,
                                                 const tunnel::BuildTunnelParams& params) = 0;
  virtual AcceptStreamBuilderRef accept_stream(const StreamContainerRef& stream) = 0;
  // A direct TCP connect to the tunnel's remote endpoint.
  virtual ConnectStreamActionRef connect_tcp_stream(const StreamContainerRef& stream,
                                                    const tunnel::DynamicTunnel& tcp_tunnel) = 0;
  // The remote connects back to `local` (its answer arrives as a
  // TcpAckConnection on that connection).
  virtual ConnectStreamActionRef reverse_tcp_stream(const StreamContainerRef& stream, const Endpoint& local,
                                                    const Endpoint& remote) = 0;
  virtual ConnectStreamActionRef connect_package_stream(const StreamContainerRef& stream) = 0;
};

// Makes the package stream of an established package handshake.
class PackageStreamFactory {
 public:
  virtual ~PackageStreamFactory() = default;
  [[nodiscard]] virtual HalvoResult<StreamProviderRef> make(const StreamContainerRef& stream, IncreaseId local_id,
                                                            IncreaseId remote_id) = 0;
};

// Builders that try nothing (a connect runs into its time-out, an accept
// is never confirmed), for a manager whose tests drive the streams by hand;
// the stack's own are tunnel::builder::make_stack_stream_builders.
std::shared_ptr<StreamBuilderFactory> make_inert_stream_builders();

}  // namespace tolm_yro::stream
