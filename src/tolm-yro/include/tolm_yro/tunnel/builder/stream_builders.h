#pragma once
// The stack's StreamBuilderFactory: the stream builders and connect actions
// the stream manager makes for its streams. The stack's stream manager gets
// it unless the stack is given another.

#include <memory>

#include "tolm_yro/stream/builders.h"

namespace tolm_yro::tunnel::builder {

class StackStreamBuilderFactory final : public stream::StreamBuilderFactory {
 public:
  // A ConnectStreamBuilder, and the connect actions (connect_stream.h).
  stream::ConnectStreamBuilderRef connect_stream(const stream::StreamContainerRef& stream,
                                                 const BuildTunnelParams& params) override;
  // An AcceptStreamBuilderImpl (accept_stream.h).
  stream::AcceptStreamBuilderRef accept_stream(const stream::StreamContainerRef& stream) override;
  stream::ConnectStreamActionRef connect_tcp_stream(const stream::StreamContainerRef& stream,
                                                    const DynamicTunnel& tcp_tunnel) override;
  stream::ConnectStreamActionRef reverse_tcp_stream(const stream::StreamContainerRef& stream, const Endpoint& local,
                                                    const Endpoint& remote) override;
  stream::ConnectStreamActionRef connect_package_stream(const stream::StreamContainerRef& stream) override;
};

std::shared_ptr<stream::StreamBuilderFactory> make_stack_stream_builders();

}  // namespace tolm_yro::tunnel::builder
