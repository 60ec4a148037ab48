// Any bytes as the server's side of one exchange of the HTTP client that
// reads the chain's, the tracker's and the meta chain's answers, over a
// socket pair, in pieces whose size the input's first byte sets (its low
// bits set the body limit): the response head, length, chunked and
// till-close bodies, the body limit. The exchange ends; it fails only as
// ConnectFailed (no answer head) or HttpError (the body); an answer it
// takes holds no more than the limit, as much as a Content-Length says,
// and the request it wrote reads back as the one given.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_quiet_log.h"
#include "tolm_asio/http_client.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

constexpr auto kClientHarnessNoThrow = asio::as_tuple(asio::use_awaitable);
const std::string kRequestBody = R"({"code":"zelhallenge","table":"challenges","json":true})";

asio::awaitable<void> exchange_once(int fd, size_t limit, HalvoResult<tolm_asio::HttpResponse>& out, bool& done) {
  tolm_asio::HttpRequest req{"POST", "http://127.0.0.1:8888/v1/chain/get_table_rows",
                             {{"content-type", "application/json"}}, kRequestBody};
  out = co_await tolm_asio::http_exchange_socket(fd, std::move(req), limit);
  done = true;
}

asio::awaitable<void> answer(std::shared_ptr<local::socket> peer, std::string bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    auto [ec, written] = co_await asio::async_write(*peer, asio::buffer(bytes.data() + at, n), kClientHarnessNoThrow);
    (void)written;
    if (ec) co_return;
  }
  boost::system::error_code ignored;
  peer->shutdown(local::socket::shutdown_send, ignored);
}

asio::awaitable<void> drain(std::shared_ptr<local::socket> peer, std::string& out, bool& ended) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await peer->async_read_some(asio::buffer(buf), kClientHarnessNoThrow);
    out.append(buf, n);
    if (ec) break;
  }
  ended = true;
}

void check_request(const std::string& wire) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(asio::buffer(wire), ec);
  if (ec || !parser.is_done()) std::abort();
  const auto& m = parser.get();
  if (m.method_string() != "POST" || m.target() != "/v1/chain/get_table_rows" || m.version() != 11 ||
      m[http::field::host] != "127.0.0.1:8888" || m.body() != kRequestBody)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 1) return 0;
  const size_t limit = static_cast<size_t>(data[0] & 0x0f) * 64;
  const size_t piece = static_cast<size_t>(data[0] >> 4) * 16 + 1;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  asio::io_context ctx;
  auto peer = std::make_shared<local::socket>(ctx);
  boost::system::error_code ec;
  peer->assign(local(), fds[1], ec);
  if (ec) std::abort();
  HalvoResult<tolm_asio::HttpResponse> got = tolm_base::HalvoError(HalvoErrorCode::Unknown, "not run");
  bool done = false;
  asio::co_spawn(ctx, exchange_once(fds[0], limit, got, done), asio::detached);
  asio::co_spawn(ctx, answer(peer, std::string(reinterpret_cast<const char*>(data + 1), size - 1), piece),
                 asio::detached);
  std::string request;
  bool ended = false;
  asio::co_spawn(ctx, drain(peer, request, ended), asio::detached);
  ctx.run();
  if (!done || !ended) std::abort();
  check_request(request);
  if (!got.ok()) {
    const auto code = got.error().code();
    if (code != HalvoErrorCode::ConnectFailed && code != HalvoErrorCode::HttpError) std::abort();
    return 0;
  }
  if (got->body.size() > limit) std::abort();
  const unsigned status = got->status;
  if (status < 200 || status == 204 || status == 304) return 0;  // no body, whatever the head says
  for (const auto& [name, value] : got->headers) {
    if (!boost::beast::iequals(name, "content-length")) continue;
    // A length the parser took is the body's.
    if (value.find_first_not_of("0123456789") == std::string::npos && value.size() < 10 &&
        std::stoul(value) != got->body.size())
      std::abort();
  }
  return 0;
}
