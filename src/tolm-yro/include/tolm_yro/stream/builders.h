#pragma once
// What the stream layer uses of the builders that run a stream's handshake
// (tunnel/builder/stream_container.h declares them, with the stream as they
// see it), and the hook that makes package streams.

#include <memory>

#include "tolm_base/base/result.h"
#include "tolm_yro/stream/provider.h"
#include "tolm_yro/tunnel/builder/stream_container.h"
#include "tolm_yro/types/increase_id.h"

namespace tolm_yro::stream {

using tolm_base::HalvoResult;
using types::IncreaseId;

using tunnel::builder::AcceptStreamBuilder;
using tunnel::builder::AcceptStreamBuilderRef;
using tunnel::builder::ConnectStreamAction;
using tunnel::builder::ConnectStreamActionRef;
using tunnel::builder::ConnectStreamBuilderInterface;
using tunnel::builder::ConnectStreamBuilderRef;
using tunnel::builder::ConnectStreamState;
using tunnel::builder::PackageSelector;
using tunnel::builder::StreamBuilderFactory;
using tunnel::builder::StreamProviderSelector;
using tunnel::builder::TcpSelector;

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
