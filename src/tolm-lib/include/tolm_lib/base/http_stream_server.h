#pragma once
// The serving half of HTTP/1.1 over a polled byte stream (a yro stream):
// requests read one after another on one stream, each handed to a handler
// and its answer written back, keep-alive until either side ends it. Beast
// runs it in the client library's one Beast TU (base/yro_http_exchange.cpp);
// nothing here names Asio's sockets or Beast.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tolm_asio/http_server.h"
#include "tolm_base/base/result.h"
#include "tolm_lib/base/http_requestor.h"
#include "tolm_lib/base/http_response.h"
#include "tolm_yro/stream/container.h"

namespace tolm_lib {

inline constexpr std::string_view kStreamServerTarget = "tolm_lib::base::stream_server";

struct StreamServeOptions {
  // From the moment the server waits for a request to the end of its body:
  // past it the connection ends (Timeout). A peer that trickles a request
  // holds its stream no longer than this.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
  // From the moment the server waits for a request to its first byte:
  // past it the connection ends as a peer's close does, without an error.
  // A peer that keeps a connection and sends nothing holds it no longer
  // than this (0: only request_timeout).
  std::chrono::nanoseconds idle_timeout{0};
  size_t header_limit = 16 * 1024;
  // A longer request body is answered 413 with an OutOfLimit error body and
  // ends the connection: the body is never held past this.
  size_t body_limit = kMaxObjectBodyBytes;
};

using StreamRequestHandler =
    std::function<boost::asio::awaitable<HalvoResult<tolm_asio::HttpServerResponse>>(tolm_asio::HttpServerRequest)>;

// Serves requests until the peer ends the stream between two requests, a
// request asks to close, or no request begins within the idle limit
// (success), or: a request that is no HTTP/1.x
// request is answered 400 (InvalidData), one with an over-long head 431 or
// body 413 (OutOfLimit), each with an error body, and ends the connection
// with that error; a request not read in time ends it with Timeout and no
// answer; a handler's error ends it with that error and no answer. An
// answer's content type is written only when it is set, and a 1xx, 204 or
// 304 answer goes without a body whatever it carried. A streamed answer
// body is not served here (InternalError). The waits run on `timer`.
boost::asio::awaitable<HalvoResult<void>> serve_http_stream(std::shared_ptr<PollStream> stream,
                                                           StreamRequestHandler handler, StreamServeOptions options,
                                                           std::shared_ptr<RequestorTimer> timer = nullptr);

// A transport stream as a PollStream; the stream goes with the last copy.
std::shared_ptr<PollStream> poll_stream_of(tolm_yro::stream::StreamGuard guard);

}  // namespace tolm_lib
