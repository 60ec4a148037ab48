#pragma once
// StreamManager: the stack's streams as YroStack::stream_manager hands them
// out. Its users listen on a vport, connect a stream and read the count the
// statistic log shows; the dispatch of the stream packages that arrive
// through a tunnel container, and the lookup of a stream by its remote and
// sequence (whose accepting builder an SnCalled may start), are private to
// the transport: the stack and the tunnel container call them. The manager
// itself is StreamManagerImpl (manager.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/packages.h"
#include "tolm_yro/tunnel/builder/builder.h"

namespace tolm_yro::interface {
struct AcceptInterface;
}
namespace tolm_yro::tunnel {
class TunnelContainer;
struct BuildTunnelParams;
}
namespace tolm_yro::stack {
class YroStack;
}

namespace tolm_yro::stream {

using tolm_base::DeviceId;
using tolm_base::HalvoResult;
using types::TempSeq;

// A stream's key in the manager: the remote and the stream's sequence.
struct RemoteSequence {
  DeviceId remote;
  TempSeq sequence;
  friend bool operator==(const RemoteSequence&, const RemoteSequence&) = default;
  // {id:<id>, seq:<n>}
  std::string to_string() const;
};

class StreamContainer {
 public:
  virtual ~StreamContainer() = default;
  virtual TempSeq sequence() const = 0;
  virtual DeviceId remote() const = 0;
  // "StreamContainer {sequence:TempSeq(n), local:<id>, remote:<id>, port:<vport>, id:<session id> }"
  virtual std::string to_string() const = 0;
  // The accepting builder while the stream accepts, else none.
  virtual tunnel::builder::TunnelBuilderRef accept_builder() const = 0;
};

class StreamListenerGuard;
class StreamGuard;

class StreamManager {
 public:
  using Container = std::shared_ptr<tunnel::TunnelContainer>;
  virtual ~StreamManager() = default;

  [[nodiscard]] virtual HalvoResult<StreamListenerGuard> listen(uint16_t vport) = 0;
  // The guard of an established stream, or the error. `done` runs once.
  virtual void connect(uint16_t vport, std::vector<uint8_t> question, tunnel::BuildTunnelParams params,
                       std::function<void(HalvoResult<StreamGuard>)> done) = 0;
  // "StreamCount: <n>"
  virtual std::string stream_count_text() const = 0;

 private:
  friend class stack::YroStack;
  friend class tunnel::TunnelContainer;

  // Once, when the stack that holds the manager stands.
  virtual void open(const std::weak_ptr<stack::YroStack>& stack) { (void)stack; }

  [[nodiscard]] virtual HalvoResult<void> on_session_data(const Container& container,
                                                          const protocol::SessionData& data) = 0;
  // A TcpSynConnection on an accepted TCP connection.
  [[nodiscard]] virtual HalvoResult<void> on_tcp_syn_connection(const Container& container,
                                                                const protocol::TcpSynConnection& syn,
                                                                const interface::AcceptInterface& iface) = 0;
  // A TcpAckConnection on an accepted TCP connection.
  [[nodiscard]] virtual HalvoResult<void> on_tcp_ack_connection(const Container& container,
                                                                const protocol::TcpAckConnection& ack,
                                                                const interface::AcceptInterface& iface) = 0;
  // A TcpSynConnection that came through a tunnel (it asks for a reverse
  // connection).
  [[nodiscard]] virtual HalvoResult<void> on_udp_tcp_syn_connection(const Container& container,
                                                                    const protocol::TcpSynConnection& syn) = 0;
  virtual std::shared_ptr<StreamContainer> stream_of(const RemoteSequence& key) const = 0;
};

}  // namespace tolm_yro::stream
