#pragma once
// The stack's StreamBuilderFactory: the stream builders and connect actions
// the stream manager makes for its streams. The stack's stream manager gets
// it unless the stack is given another.

#include <memory>

#include "tolm_yro/tunnel/builder/stream_container.h"

namespace tolm_yro::tunnel::builder {

class StackStreamBuilderFactory final : public StreamBuilderFactory {
 public:
  // A ConnectStreamBuilder, and the connect actions (connect_stream.h).
  ConnectStreamBuilderRef connect_stream(const StreamContainerRef& stream, const BuildTunnelParams& params) override;
  // An AcceptStreamBuilderImpl (accept_stream.h).
  AcceptStreamBuilderRef accept_stream(const StreamContainerRef& stream) override;
  ConnectStreamActionRef connect_tcp_stream(const StreamContainerRef& stream, const DynamicTunnel& tcp_tunnel) override;
  ConnectStreamActionRef reverse_tcp_stream(const StreamContainerRef& stream, const Endpoint& local,
                                            const Endpoint& remote) override;
  ConnectStreamActionRef connect_package_stream(const StreamContainerRef& stream) override;
};

std::shared_ptr<StreamBuilderFactory> make_stack_stream_builders();

}  // namespace tolm_yro::tunnel::builder
