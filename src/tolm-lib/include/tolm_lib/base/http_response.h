#pragma once
// A response as a requestor hands it back: status and headers read, the
// body still on its stream until the caller reads it (reading it, or
// dropping the response, lets the stream go). The body readers of object
// and error answers sit on it, each with a cap: a longer body fails
// OutOfLimit without being read to its end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tolm_asio/http_client.h"
#include "tolm_base/base/result.h"
#include "tolm_lib/non/def.h"
#include "tolm_yro/stream/provider.h"

namespace tolm_lib {

using tolm_asio::HttpHeaders;
using HttpRequest = tolm_asio::HttpRequest;

// The largest object the object stack's stores take (a BLOB column).
inline constexpr size_t kMaxObjectBodyBytes = 65535;
inline constexpr size_t kMaxErrorBodyBytes = 64 * 1024;
// A response head (status line and headers) longer than this is refused.
inline constexpr size_t kMaxResponseHeadBytes = 8 * 1024;

// The unread rest of a body.
class HttpBodyStream {
 public:
  virtual ~HttpBodyStream() = default;
  // The whole rest; past `limit` bytes (declared or read) OutOfLimit, the
  // rest left unread.
  virtual boost::asio::awaitable<HalvoResult<std::string>> read_all(size_t limit) = 0;
};

struct HttpResponse {
  unsigned status = 0;
  HttpHeaders headers;
  // Null: no body.
  std::unique_ptr<HttpBodyStream> body;

  // A response whose body is already in memory (tests, fakes, local TCP).
  static HttpResponse whole(unsigned status, HttpHeaders headers, std::string body);
  // Reads the body once and lets its stream go; "" when there is none.
  boost::asio::awaitable<HalvoResult<std::string>> read_body(size_t limit);
};

// The error a response that is no success stands for: its status's kind,
// or the peer's error body as it stands (RequestorHelper::error_from_body).
// The body is read as text, at most `limit` bytes. Lazy: nothing runs until
// it is awaited, so the returned operation is also the "future" form.
boost::asio::awaitable<HalvoError> error_from_resp(HttpResponse resp, size_t limit = kMaxErrorBodyBytes);

// The object of a received message: its bytes under the id its header gave,
// not decoded. A body that cannot be read is IoError "read object bytes
// request/response error! obj=<id> <cause>" (logged); a longer one than
// `limit` OutOfLimit.
boost::asio::awaitable<HalvoResult<NONObjectInfo>> decode_object_info(HttpResponse& resp, const ObjectId& object_id,
                                                                     size_t limit = kMaxObjectBodyBytes);

// A byte stream polled as the transport's streams are (a StreamGuard, or a
// test's scripted bytes): the HTTP codec runs over any of these.
class PollStream {
 public:
  virtual ~PollStream() = default;
  virtual tolm_yro::stream::Poll<size_t> poll_read(tolm_yro::stream::Waker waker, std::span<uint8_t> buf) = 0;
  virtual tolm_yro::stream::Poll<size_t> poll_write(tolm_yro::stream::Waker waker,
                                                    std::span<const uint8_t> bytes) = 0;
  virtual tolm_yro::stream::Poll<tolm_yro::stream::Done> poll_flush(tolm_yro::stream::Waker waker) = 0;
  // Bytes a read of at most that many takes at once; 0 where not known.
  virtual size_t buffered() const { return 0; }
};

// Writes the request (request line, a host header from its URL, its length
// or chunked framing, its own headers in order, the body) and reads the
// response head, at most kMaxResponseHeadBytes, HTTP/1.1 only; the body is
// left on the stream for the response. Failures are the codec's own texts
// (Unknown). The request's header names and values are not checked here.
boost::asio::awaitable<HalvoResult<HttpResponse>> http_exchange(std::shared_ptr<PollStream> stream, HttpRequest req);
// The response half of it alone: the head reader.
boost::asio::awaitable<HalvoResult<HttpResponse>> read_response_head(std::shared_ptr<PollStream> stream);

}  // namespace tolm_lib
