#pragma once
// StreamManager: the stack's streams as YroStack::stream_manager hands them
// out. Its users listen on a vport, connect a stream and read the count the
// statistic log shows; the dispatch of the stream packages that arrive
// through a tunnel container, and the lookup of a stream by its remote and
// sequence (whose accepting builder an SnCalled may start), are the
// tunnels' view of it (tunnel::StreamPackageHandler, which the stack hands
// the containers), private to the transport. The manager itself is
// StreamManagerImpl (manager.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/packages.h"
#include "tolm_yro/tunnel/builder/builder.h"
#include "tolm_yro/tunnel/builder/stream_container.h"
#include "tolm_yro/tunnel/stream_packages.h"

namespace tolm_yro::tunnel {
struct BuildTunnelParams;
}
namespace tolm_yro::stack {
class YroStack;
}

namespace tolm_yro::stream {

using tolm_base::DeviceId;
using tolm_base::HalvoResult;
using tunnel::RemoteSequence;
using types::TempSeq;

// A stream as the tunnel container and the builders see it.
using tunnel::builder::StreamContainer;

class StreamListenerGuard;
class StreamGuard;

class StreamManager : private tunnel::StreamPackageHandler {
 public:
  using Container = tunnel::StreamPackageHandler::Container;
  ~StreamManager() override = default;

  [[nodiscard]] virtual HalvoResult<StreamListenerGuard> listen(uint16_t vport) = 0;
  // The guard of an established stream, or the error. `done` runs once.
  virtual void connect(uint16_t vport, std::vector<uint8_t> question, tunnel::BuildTunnelParams params,
                       std::function<void(HalvoResult<StreamGuard>)> done) = 0;
  // "StreamCount: <n>"
  virtual std::string stream_count_text() const = 0;

 private:
  // The stack opens the manager and hands it to its containers as their
  // StreamPackageHandler.
  friend class stack::YroStack;

  // Once, when the stack that holds the manager stands.
  virtual void open(const std::weak_ptr<stack::YroStack>& stack) { (void)stack; }

  virtual std::shared_ptr<StreamContainer> stream_of(const RemoteSequence& key) const = 0;
  tunnel::builder::TunnelBuilderRef accept_builder_of(const RemoteSequence& key) const final {
    auto stream = stream_of(key);
    return stream ? stream->accept_builder() : nullptr;
  }
};

}  // namespace tolm_yro::stream
