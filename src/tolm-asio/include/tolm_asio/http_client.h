#pragma once
// The project's HTTP/1.1 client over TCP and TLS. One call is one request on
// a connection of its own, closed when the call ends. TLS verifies the
// server's certificate against the system store (plus an optional CA file)
// and checks that it names the host. No Asio or Beast type appears here.
//
//   HttpRequest req{"POST", "https://node:8888/v1/chain/get_info", {{"content-type", "application/json"}}, "{}"};
//   auto resp = co_await tolm_asio::http_send(std::move(req), {});
//
// Failures: ConnectFailed when no answer arrived (bad host, refused, reset,
// TLS failure, the time limit), HttpError when the answer's body could not be
// read (broken off, over the size limit), InvalidParam for a URL that is no
// absolute http(s) URL with a host or a CA file that cannot be loaded. The
// message is the underlying error's text.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"

namespace tolm_asio {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  HttpHeaders headers;
  std::string body;
};

// A name lookup: the addresses (IP literals) of a host name for a port.
using HttpResolver =
    std::function<boost::asio::awaitable<tolm_base::HalvoResult<std::vector<std::string>>>(std::string host,
                                                                                           std::string port)>;

struct HttpClientOptions {
  // One deadline for the whole exchange: name lookup, connect, handshake,
  // send, answer.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  size_t body_limit = 32 * 1024 * 1024;
  // PEM file of further trust anchors (a private chain's own CA).
  std::string ca_file;
  // Stands in for the system resolver when set (tests of a lookup that
  // never answers); it runs under the same deadline.
  HttpResolver resolve;
};

// An absolute http or https URL taken apart.
struct HttpUrl {
  bool tls = false;
  std::string host;       // as written: a name, dotted IPv4, or [IPv6]
  std::string host_addr;  // the same without IPv6 brackets, for resolving
  std::string port;       // explicit or the scheme's default
  std::string target;     // path (at least "/") and query
};

[[nodiscard]] tolm_base::HalvoResult<HttpUrl> parse_http_url(std::string_view url);

boost::asio::awaitable<tolm_base::HalvoResult<HttpResponse>> http_send(HttpRequest request,
                                                                     HttpClientOptions options);

// The exchange of http_send on a connection that is already open: the
// request written as http_send writes it (its URL names the host header and
// the target), the answer read with the same framing, body limit and
// failures, with no time limit. The descriptor, a connected stream socket,
// passes to the call. For harnesses that hold the other end of a socket
// pair.
boost::asio::awaitable<tolm_base::HalvoResult<HttpResponse>> http_exchange_socket(int fd, HttpRequest request,
                                                                                size_t body_limit);

}  // namespace tolm_asio
