#pragma once
// The streams as a tunnel container sees them: the stream packages that
// arrive through a container go here, and an SnCalled that relays a
// stream's SYN starts the accepting builder found here under the stream's
// RemoteSequence. The stream manager (stream::StreamManager, above the
// tunnels) implements it; the containers reach it through
// YroStack::stream_packages.

#include <memory>
#include <string>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/packages.h"
#include "tolm_yro/tunnel/builder/builder.h"

namespace tolm_yro::interface {
struct AcceptInterface;
}

namespace tolm_yro::tunnel {

class TunnelContainer;

// A stream's key in the stream manager: the remote and the stream's
// sequence.
struct RemoteSequence {
  tolm_base::DeviceId remote;
  types::TempSeq sequence;
  friend bool operator==(const RemoteSequence&, const RemoteSequence&) = default;
  // {id:<id>, seq:<n>}
  std::string to_string() const;
};

class StreamPackageHandler {
 public:
  using Container = std::shared_ptr<TunnelContainer>;
  virtual ~StreamPackageHandler() = default;

  [[nodiscard]] virtual tolm_base::HalvoResult<void> on_session_data(const Container& container,
                                                                     const protocol::SessionData& data) = 0;
  // A TcpSynConnection on an accepted TCP connection.
  [[nodiscard]] virtual tolm_base::HalvoResult<void> on_tcp_syn_connection(const Container& container,
                                                                           const protocol::TcpSynConnection& syn,
                                                                           const interface::AcceptInterface& iface) = 0;
  // A TcpAckConnection on an accepted TCP connection.
  [[nodiscard]] virtual tolm_base::HalvoResult<void> on_tcp_ack_connection(const Container& container,
                                                                           const protocol::TcpAckConnection& ack,
                                                                           const interface::AcceptInterface& iface) = 0;
  // A TcpSynConnection that came through a tunnel (it asks for a reverse
  // connection).
  [[nodiscard]] virtual tolm_base::HalvoResult<void> on_udp_tcp_syn_connection(
      const Container& container, const protocol::TcpSynConnection& syn) = 0;
  // The accepting builder of the stream under `key` while that stream
  // accepts, else none.
  virtual builder::TunnelBuilderRef accept_builder_of(const RemoteSequence& key) const = 0;
};

}  // namespace tolm_yro::tunnel
