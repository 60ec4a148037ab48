#pragma once
// The project's HTTP/1.1 server over TCP. A handler turns one request into
// one answer; an answer's body is either held whole or produced piece by
// piece while it is sent, so a large body never sits in memory. No Asio or
// Beast type appears here.
//
//   auto server = co_await HttpServer::bind("0.0.0.0", 32855, handler, {});
//   co_await (*server)->run();   // until stop()
//
// Every connection has time limits (a request header must arrive within
// read_timeout, every piece of an answer must leave within write_timeout)
// and the number of open connections is capped: a connection over the cap
// is closed at once. Keep-alive is honoured; a body source that fails, or
// ends before the declared length, makes the server close the connection,
// so a client never takes a short body for a whole one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tolm_asio/http_client.h"
#include "tolm_base/base/result.h"

namespace tolm_asio {

struct HttpServerRequest {
  std::string method;
  std::string target;  // path and query, as sent
  HttpHeaders headers;
  std::string body;

  // The first value of a header, matched without regard to case; null when
  // absent.
  const std::string* header(std::string_view name) const;
};

// One piece of a streamed body: bytes in memory, or `length` bytes of an
// open file from `offset`, which the server passes from the file to the
// socket without copying them through the process. A file that ends before
// `length` bytes makes the server close the connection. Either form stays
// valid until the next call of next().
struct HttpBodyPiece {
  std::span<const uint8_t> bytes;
  int file = -1;
  uint64_t offset = 0;
  uint64_t length = 0;

  static HttpBodyPiece of_file(int fd, uint64_t offset, uint64_t length) {
    HttpBodyPiece p;
    p.file = fd;
    p.offset = offset;
    p.length = length;
    return p;
  }
  uint64_t size() const { return file >= 0 ? length : bytes.size(); }
  bool empty() const { return size() == 0; }
};

// A body produced while it is sent. next() gives the following piece, an
// empty one at the end, or an error.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  virtual boost::asio::awaitable<tolm_base::HalvoResult<HttpBodyPiece>> next() = 0;
};

struct HttpServerResponse {
  unsigned status = 200;
  std::string content_type = "text/plain";
  // Further headers, written as they stand.
  HttpHeaders headers;
  // The body when there is no stream.
  std::string body;
  // A streamed body of exactly content_length bytes.
  std::unique_ptr<HttpBodySource> stream;
  uint64_t content_length = 0;

  static HttpServerResponse text(unsigned status, std::string body);
};

using HttpServerHandler = std::function<boost::asio::awaitable<HttpServerResponse>(HttpServerRequest)>;

struct HttpServerOptions {
  size_t max_connections = 1024;
  // For the request header (also the keep-alive idle limit).
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // For each write of an answer.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  size_t header_limit = 16 * 1024;
  // Request bodies above this are refused (413); GET carries none.
  size_t body_limit = 64 * 1024;
  // Threads of the server's own, each with an event loop of its own: a
  // connection stays on one of them from accept to close, with its
  // handlers, so a request wakes no other thread. 0: connections run on the
  // executor bind() was called on.
  size_t threads = 0;
};

class HttpServer {
 public:
  struct Impl;
  struct Workers;

  // Binds address:port (port 0: one from the kernel) on the calling
  // coroutine's executor. Fails with the bind error's text (AddrInUse and
  // the like).
  static boost::asio::awaitable<tolm_base::HalvoResult<std::shared_ptr<HttpServer>>> bind(
      std::string address, uint16_t port, HttpServerHandler handler, HttpServerOptions options);

  // Serves one connection that is already open, as a connection accepted
  // by run() is served (its requests, limits and answers), until it ends;
  // the descriptor, a connected stream socket, passes to the server. For
  // harnesses that hold the other end of a socket pair.
  static boost::asio::awaitable<void> serve_socket(int fd, HttpServerHandler handler, HttpServerOptions options);

  HttpServer(std::shared_ptr<Impl> impl, std::shared_ptr<Workers> workers);
  // Stops, and ends the server's own threads (destroy it off them).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "0.0.0.0:32855"
  std::string local_address() const;
  uint16_t port() const;
  size_t open_connections() const;

  // Accepts connections until stop(); an accept error other than the stop
  // ends it with that error.
  boost::asio::awaitable<tolm_base::HalvoResult<void>> run();
  // From any thread: no more accepts, open connections are closed.
  void stop();

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Workers> workers_;
};

}  // namespace tolm_asio
