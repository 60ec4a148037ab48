#pragma once
// A TCP stream's RecordSocket over a transport TCP connection whose
// handshake boxes are done: its reads begin with whatever the frame reader
// holds beyond the handshake, and its operations run on the connection's
// strand.

#include <chrono>
#include <memory>

#include "tolm_yro/stream/tcp/tcp_stream.h"

namespace tolm_yro::interface {
class TcpConnection;
}

namespace tolm_yro::stream::tcp {

// Large batches handed over are written by the connection's thread, two at
// most; when the socket is let go with some still going out, they have
// `linger` to finish before the connection is shut.
std::shared_ptr<RecordSocket> make_connection_socket(const interface::TcpConnection& connection,
                                                     std::chrono::nanoseconds linger = std::chrono::seconds(60));

}  // namespace tolm_yro::stream::tcp
