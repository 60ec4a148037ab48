#pragma once
// A TCP stream's RecordSocket over a transport TCP connection whose
// handshake boxes are done: its reads begin with whatever the frame reader
// holds beyond the handshake, and its operations run on the connection's
// strand.

#include <memory>

#include "tolm_yro/stream/tcp/tcp_stream.h"

namespace tolm_yro::interface {
class TcpConnection;
}

namespace tolm_yro::stream::tcp {

std::shared_ptr<RecordSocket> make_connection_socket(const interface::TcpConnection& connection);

}  // namespace tolm_yro::stream::tcp
