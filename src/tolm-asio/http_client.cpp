#include "tolm_asio/http_client.h"

#include "tolm_asio/before_deadline.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include <unistd.h>

#include <charconv>

namespace tolm_asio {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadRoom = 64 * 1024;

HalvoError connect_error(const beast::error_code& ec) {
  return HalvoError(HalvoErrorCode::ConnectFailed, ec.message());
}

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Sends the request and reads the answer on a connected stream.
template <class Stream>
asio::awaitable<HalvoResult<HttpResponse>> exchange(Stream& stream,
                                                    http::request<http::string_body>& req,
                                                    size_t body_limit) {
  auto [wec, wn] = co_await http::async_write(stream, req, kNoThrow);
  (void)wn;
  if (wec) co_return connect_error(wec);

  // Beast reads no more than the buffer's free room (at least 512 bytes) at a
  // time, and a buffer left to grow stays as small as the header needed: a
  // large body then came in 512-byte reads, each with its own timer update
  // and strand hop (256 MiB took 3 s). Room for Beast's largest read, 64 KiB,
  // makes the reads cost little beside the one copy into the body.
  beast::flat_buffer buffer;
  buffer.reserve(kReadRoom);
  http::response_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
  (void)hn;
  // A declared length over the limit is refused with the header already in.
  if (hec == http::error::body_limit) co_return HalvoError(HalvoErrorCode::HttpError, hec.message());
  if (hec) co_return connect_error(hec);
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  (void)bn;
  if (bec) co_return HalvoError(HalvoErrorCode::HttpError, bec.message());

  auto msg = parser.release();
  HttpResponse resp;
  resp.status = msg.result_int();
  for (const auto& f : msg) {
    resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  resp.body = std::move(msg.body());
  co_return resp;
}

// The endpoints of the URL's host, or ConnectFailed when the lookup fails or
// does not finish by the deadline (the lookup is then abandoned).
asio::awaitable<HalvoResult<std::vector<tcp::endpoint>>> resolve_by(const HttpUrl& url,
                                                                    const HttpClientOptions& options,
                                                                    asio::steady_timer::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto timed_out = [&] {
    return HalvoError(HalvoErrorCode::ConnectFailed,
                      fmt::format("resolving {} did not finish within the time limit", url.host));
  };
  std::vector<tcp::endpoint> out;
  uint16_t port = 0;
  {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(url.port.data(), url.port.data() + url.port.size(), v);
    if (ec != std::errc() || p != url.port.data() + url.port.size() || v > 65535) {
      co_return HalvoError(HalvoErrorCode::InvalidParam, fmt::format("invalid port in url: {}", url.port));
    }
    port = static_cast<uint16_t>(v);
  }
  if (options.resolve) {
    // A stand-in lookup is a coroutine: the deadline cancels it.
    HttpResolver hook = options.resolve;
    auto lookup = hook(url.host_addr, url.port);
    auto race = before_deadline(std::move(lookup), deadline);
    auto first = co_await std::move(race);
    if (!first) co_return timed_out();
    auto texts = std::move(*first);
    if (!texts.ok()) co_return HalvoError(HalvoErrorCode::ConnectFailed, texts.error().msg());
    for (const auto& t : *texts) {
      beast::error_code ec;
      auto addr = asio::ip::make_address(t, ec);
      if (ec) co_return HalvoError(HalvoErrorCode::ConnectFailed, fmt::format("resolver gave {}: {}", t, ec.message()));
      out.emplace_back(addr, port);
    }
    co_return out;
  }
  // The system lookup (getaddrinfo on Asio's resolver thread) cannot be
  // cancelled once it runs, and its completion waits for it. So it runs on
  // its own, signalling a channel when it ends; at the deadline the exchange
  // fails and the lookup is left to end by itself (its state is dropped then).
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& e) : resolver(e), done(e, 1) {}
    tcp::resolver resolver;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    beast::error_code ec;  // written before `done` is signalled
    tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>(ex);
  lookup->resolver.async_resolve(url.host_addr, url.port,
                                 [lookup](const beast::error_code& ec, tcp::resolver::results_type r) {
                                   lookup->ec = ec;
                                   lookup->results = std::move(r);
                                   lookup->done.try_send(boost::system::error_code{});
                                 });
  auto receive = lookup->done.async_receive(kNoThrow);
  auto race = before_deadline(std::move(receive), deadline);
  auto first = co_await std::move(race);
  if (!first) co_return timed_out();
  if (lookup->ec) co_return connect_error(lookup->ec);
  for (const auto& entry : lookup->results) out.push_back(entry.endpoint());
  co_return out;
}

}  // namespace

HalvoResult<HttpUrl> parse_http_url(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("invalid url {}: {}", text, r.error().message()));
  }
  HttpUrl u;
  if (r->scheme() == "https") {
    u.tls = true;
  } else if (r->scheme() != "http") {
    return HalvoError(HalvoErrorCode::InvalidParam, fmt::format("unsupported url scheme: {}", text));
  }
  if (!r->has_authority() || r->encoded_host().empty()) {
    return HalvoError(HalvoErrorCode::InvalidParam, fmt::format("url without host: {}", text));
  }
  u.host = std::string(r->encoded_host());
  u.host_addr = r->host_type() == boost::urls::host_type::ipv6 ? std::string(r->host_address())
                                                               : std::string(r->encoded_host());
  u.port = r->has_port() && !r->port().empty() ? std::string(r->port()) : (u.tls ? "443" : "80");
  u.target = std::string(r->encoded_path());
  if (u.target.empty()) u.target = "/";
  if (r->has_query()) u.target += "?" + std::string(r->encoded_query());
  return u;
}

namespace {

http::request<http::string_body> wire_request(HttpRequest& request, const HttpUrl& url) {
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(url.target);
  req.version(11);
  bool default_port = url.port == (url.tls ? "443" : "80");
  req.set(http::field::host, default_port ? url.host : url.host + ":" + url.port);
  for (auto& [name, value] : request.headers) req.set(name, value);
  req.body() = std::move(request.body);
  req.prepare_payload();
  return req;
}

asio::awaitable<HalvoResult<HttpResponse>> send_on_strand(HttpRequest request, HttpClientOptions options) {
  HALVO_CO_TRY(HttpUrl url, parse_http_url(request.url));
  http::request<http::string_body> req = wire_request(request, url);

  // The deadline starts before the name lookup: a resolver that hangs is
  // bounded like a server that does.
  const auto deadline = asio::steady_timer::clock_type::now() + options.timeout;
  auto ex = co_await asio::this_coro::executor;
  HALVO_CO_TRY(auto endpoints, co_await resolve_by(url, options, deadline));

  if (!url.tls) {
    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    auto [cec, ep] = co_await stream.async_connect(endpoints, kNoThrow);
    (void)ep;
    if (cec) co_return connect_error(cec);
    co_return co_await exchange(stream, req, options.body_limit);
  }

  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code cfg;
  ctx.set_default_verify_paths(cfg);
  if (cfg) co_return connect_error(cfg);
  if (!options.ca_file.empty()) {
    ctx.load_verify_file(options.ca_file, cfg);
    if (cfg) {
      co_return HalvoError(HalvoErrorCode::InvalidParam,
                           fmt::format("cannot load CA file {}: {}", options.ca_file, cfg.message()));
    }
  }
  ctx.set_verify_mode(ssl::verify_peer);

  beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
  SSL* native = stream.native_handle();
  // The certificate must name the host we asked for: an IP literal against
  // its IP entries, a name against its DNS entries (with SNI).
  bool host_ok = is_ip_literal(url.host_addr)
                     ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), url.host_addr.c_str()) == 1
                     : SSL_set1_host(native, url.host_addr.c_str()) == 1 &&
                           SSL_set_tlsext_host_name(native, url.host_addr.c_str()) == 1;
  if (!host_ok) {
    co_return HalvoError(HalvoErrorCode::ConnectFailed,
                         fmt::format("cannot set up host verification for {}", url.host));
  }

  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kNoThrow);
  (void)ep;
  if (cec) co_return connect_error(cec);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
  if (hec) co_return connect_error(hec);
  co_return co_await exchange(stream, req, options.body_limit);
}

}  // namespace

asio::awaitable<HalvoResult<HttpResponse>> http_exchange_socket(int fd, HttpRequest request, size_t body_limit) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  beast::error_code ec;
  stream.socket().assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return connect_error(ec);
  }
  auto url = parse_http_url(request.url);
  if (!url.ok()) co_return std::move(url).error();
  http::request<http::string_body> req = wire_request(request, *url);
  co_return co_await exchange(stream, req, body_limit);
}

asio::awaitable<HalvoResult<HttpResponse>> http_send(HttpRequest request, HttpClientOptions options) {
  // Beast's stream runs its time-out handler on the stream's executor beside
  // the exchange's own steps; on a pool of threads both must be on one
  // strand, so the whole exchange runs there.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto op = send_on_strand(std::move(request), std::move(options));
  auto spawned = asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  auto r = co_await std::move(spawned);
  co_return r;
}

}  // namespace tolm_asio
