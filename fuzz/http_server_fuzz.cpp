// Any bytes as an HTTP client's side of one connection to the daemon's
// HTTP server (the loop that serves port 32855), over a socket pair, in
// pieces whose size the input's first byte sets: request framing, chunked
// bodies, the head and body limits with their 400 and 413 answers,
// keep-alive and several requests in a row. The handler answers with held,
// streamed and file bodies (one streamed body ends short, one fails) as
// the target names. The serving ends; no request reaches the handler past
// the limits; what the server wrote reads back as whole answers, one per
// request handled plus at most one refusal, which closes the connection;
// and only an answer whose body failed is cut off, as the last one.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_quiet_log.h"
#include "tolm_asio/http_server.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;
using tolm_base::HalvoResult;

constexpr size_t kHeaderLimit = 512;
constexpr size_t kBodyLimit = 256;
constexpr auto kHarnessNoThrow = asio::as_tuple(asio::use_awaitable);

// One file of 4 KiB for the file pieces, made once.
int file_fd() {
  static const int fd = [] {
    const int f = ::memfd_create("http-server-fuzz", MFD_CLOEXEC);
    if (f < 0) std::abort();
    std::string bytes(4096, 'f');
    if (::write(f, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    return f;
  }();
  return fd;
}

// The pieces of a streamed body, then its end, or a failure in its place.
class ServerFuzzPieces final : public tolm_asio::HttpBodySource {
 public:
  ServerFuzzPieces(std::vector<tolm_asio::HttpBodyPiece> pieces, bool fails)
      : pieces_(std::move(pieces)), fails_(fails) {}
  asio::awaitable<HalvoResult<tolm_asio::HttpBodyPiece>> next() override {
    if (at_ < pieces_.size()) co_return pieces_[at_++];
    if (fails_) co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::IoError, "the source broke");
    co_return tolm_asio::HttpBodyPiece();
  }

 private:
  std::vector<tolm_asio::HttpBodyPiece> pieces_;
  bool fails_;
  size_t at_ = 0;
};

struct Seen {
  std::vector<std::string> methods;  // of the requests handled, in order
  bool cut_allowed = false;          // an answer whose body breaks off was given
};

const std::string& text_bytes() {
  static const std::string t(300, 't');
  return t;
}

tolm_asio::HttpServerHandler handler_for(std::shared_ptr<Seen> seen) {
  return [seen](tolm_asio::HttpServerRequest req) -> asio::awaitable<tolm_asio::HttpServerResponse> {
    size_t head = req.method.size() + req.target.size();
    for (const auto& [n, v] : req.headers) head += n.size() + v.size();
    if (head > kHeaderLimit || req.body.size() > kBodyLimit) std::abort();
    seen->methods.push_back(req.method);
    const auto bytes = [](size_t n) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text_bytes().data()), n);
    };
    tolm_asio::HttpServerResponse resp;
    const std::string_view t = req.target;
    if (t.starts_with("/stream") || t.starts_with("/short") || t.starts_with("/fail")) {
      const bool short_body = t.starts_with("/short");
      const bool fails = t.starts_with("/fail");
      std::vector<tolm_asio::HttpBodyPiece> pieces;
      tolm_asio::HttpBodyPiece a;
      a.bytes = bytes(t.size() % 7 + 1);
      // An empty piece is the end: the second one is left out when it would be.
      tolm_asio::HttpBodyPiece b;
      b.bytes = bytes(req.body.size() % 200);
      pieces = {a, tolm_asio::HttpBodyPiece::of_file(file_fd(), 100, 1000)};
      if (!b.empty()) pieces.insert(pieces.begin() + 1, b);
      resp.content_type = "application/octet-stream";
      resp.content_length = a.size() + b.size() + 1000 + (short_body ? 5 : 0);
      resp.stream = std::make_unique<ServerFuzzPieces>(std::move(pieces), fails);
      if (short_body || fails) seen->cut_allowed = true;
      co_return resp;
    }
    if (t.starts_with("/file")) {
      resp.content_type = "application/octet-stream";
      resp.content_length = 4000;
      resp.stream = std::make_unique<ServerFuzzPieces>(
          std::vector<tolm_asio::HttpBodyPiece>{tolm_asio::HttpBodyPiece::of_file(file_fd(), 96, 4000)}, false);
      co_return resp;
    }
    const unsigned statuses[] = {200, 400, 404, 405, 500};
    co_return tolm_asio::HttpServerResponse::text(statuses[req.body.size() % 5],
                                                  std::string(text_bytes().substr(0, t.size())));
  };
}

asio::awaitable<void> serve(int fd, tolm_asio::HttpServerHandler handler, tolm_asio::HttpServerOptions options,
                            bool& served) {
  co_await tolm_asio::HttpServer::serve_socket(fd, std::move(handler), options);
  served = true;
}

asio::awaitable<void> write_input(std::shared_ptr<local::socket> peer, std::string input, size_t piece) {
  for (size_t at = 0; at < input.size(); at += piece) {
    const size_t n = std::min(piece, input.size() - at);
    auto [ec, written] = co_await asio::async_write(*peer, asio::buffer(input.data() + at, n), kHarnessNoThrow);
    (void)written;
    if (ec) co_return;
  }
  boost::system::error_code ignored;
  peer->shutdown(local::socket::shutdown_send, ignored);
}

asio::awaitable<void> read_all(std::shared_ptr<local::socket> peer, std::string& out, bool& ended) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await peer->async_read_some(asio::buffer(buf), kHarnessNoThrow);
    out.append(buf, n);
    if (ec) break;
  }
  ended = true;
}

// The answers in what the server wrote, checked against what was handled.
void check_answers(const std::string& wire, const Seen& seen) {
  std::string_view rest = wire;
  size_t answers = 0;
  bool refused = false;
  while (!rest.empty()) {
    if (refused) std::abort();  // nothing follows a refusal
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(1 << 20);
    const bool handled = answers < seen.methods.size();
    if (handled && seen.methods[answers] == "HEAD") parser.skip(true);
    boost::beast::error_code ec;
    size_t used = 0;
    while (!ec && !parser.is_done() && used < rest.size()) {
      used += parser.put(asio::buffer(rest.data() + used, rest.size() - used), ec);
      if (ec == http::error::need_more) ec = {};
    }
    if (!parser.is_done()) {
      // Cut off: only the last answer, and only one whose body broke.
      if (!seen.cut_allowed || !parser.is_header_done()) std::abort();
      return;
    }
    if (ec) std::abort();
    const auto& msg = parser.get();
    const unsigned status = msg.result_int();
    if (!handled) {
      if ((status != 400 && status != 413) || msg.keep_alive()) std::abort();
      refused = true;
    }
    ++answers;
    rest.remove_prefix(used);
  }
  if (answers > seen.methods.size() + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 1) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  asio::io_context ctx;
  auto peer = std::make_shared<local::socket>(ctx);
  boost::system::error_code ec;
  peer->assign(local(), fds[1], ec);
  if (ec) std::abort();
  auto seen = std::make_shared<Seen>();
  tolm_asio::HttpServerOptions options;
  options.header_limit = kHeaderLimit;
  options.body_limit = kBodyLimit;
  options.read_timeout = std::chrono::seconds(10);
  options.write_timeout = std::chrono::seconds(10);
  bool served = false;
  asio::co_spawn(ctx, serve(fds[0], handler_for(seen), options, served), asio::detached);
  asio::co_spawn(ctx, write_input(peer, std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                                  size_t{data[0]} * 4 + 1),
                 asio::detached);
  std::string wire;
  bool ended = false;
  asio::co_spawn(ctx, read_all(peer, wire, ended), asio::detached);
  ctx.run();
  if (!served || !ended) std::abort();
  check_answers(wire, *seen);
  return 0;
}
