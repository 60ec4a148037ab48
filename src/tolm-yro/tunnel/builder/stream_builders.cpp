/*
 * Picks the concrete builder or action for each way a stream is connected or accepted. The factory
 * methods read no state of their own: each forwards the stream and its other arguments to a
 * constructor or a create function.
 */
#include "tolm_yro/tunnel/builder/stream_builders.h"

#include "tolm_yro/tunnel/builder/accept_stream.h"
#include "tolm_yro/tunnel/builder/connect_stream.h"

namespace tolm_yro::tunnel::builder {

ConnectStreamBuilderRef StackStreamBuilderFactory::connect_stream(const StreamContainerRef& stream,
                                                                  const BuildTunnelParams& params) {
  // The builder is handed a WeakYroStack made from the stream's stack, so this argument does not
  // keep the stack alive.
  return std::make_shared<ConnectStreamBuilder>(stack::WeakYroStack(stream->stack()), params, stream);
}

AcceptStreamBuilderRef StackStreamBuilderFactory::accept_stream(const StreamContainerRef& stream) {
  return AcceptStreamBuilderImpl::create(stream->stack(), stream);
}

ConnectStreamActionRef StackStreamBuilderFactory::connect_tcp_stream(const StreamContainerRef& stream,
                                                                     const DynamicTunnel& tcp_tunnel) {
  return ConnectTcpStream::create(stack::WeakYroStack(stream->stack()), stream, tcp_tunnel);
}

ConnectStreamActionRef StackStreamBuilderFactory::reverse_tcp_stream(const StreamContainerRef& stream,
                                                                     const Endpoint& local, const Endpoint& remote) {
  // local comes before remote; both are Endpoint, so a swap would still compile.
  return AcceptReverseTcpStream::create(stream, local, remote);
}

ConnectStreamActionRef StackStreamBuilderFactory::connect_package_stream(const StreamContainerRef& stream) {
  return ConnectPackageStream::create(stream);
}

std::shared_ptr<StreamBuilderFactory> make_stack_stream_builders() {
  return std::make_shared<StackStreamBuilderFactory>();
}

}  // namespace tolm_yro::tunnel::builder
