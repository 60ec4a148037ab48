#include "zel_rivo_testing/mock_chain.h"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/core.h>

namespace zel_rivo_testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes each awaited operation return its error code as a value, so a closed connection ends a
// coroutine quietly instead of throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

MockReply MockReply::json(std::string body, unsigned status) {
  MockReply r;
  r.body = std::move(body);
  r.status = status;
  return r;
}

MockReply MockReply::text(std::string content_type, std::string body, unsigned status) {
  MockReply r;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  r.status = status;
  return r;
}

MockReply MockReply::drop() {
  MockReply r;
  r.action = Action::Drop;
  return r;
}

MockReply MockReply::cut_body(std::string body) {
  MockReply r;
  r.action = Action::CutBody;
  r.body = std::move(body);
  return r;
}

struct MockChain::Impl {
  // Declared before the io_context: sessions destroyed with it still use it.
  std::optional<ssl::context> tls;
  mutable std::mutex mu;
  std::map<std::string, MockReply> standing;
  std::map<std::string, std::deque<MockReply>> queued;
  std::map<std::string, std::shared_ptr<MockHandler>> handlers;
  std::vector<MockRequest> log;

  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::thread thread;

  // The thread has to be joined before the acceptor goes, as the accept loop uses it there. It is
  // not joinable when start() failed before launching it.
  ~Impl() {
    ioc.stop();
    if (thread.joinable()) thread.join();
    acceptor.reset();
  }

  // Picks the answer in a fixed order: a queued reply, which is used up, then the path's handler,
  // then its standing reply, else a 404. The request is logged first, so even one that gets
  // dropped shows up in requests().
  MockReply take_reply(const MockRequest& req) {
    std::shared_ptr<MockHandler> handler;
    {
      std::lock_guard lock(mu);
      log.push_back(req);
      // Scripts are keyed without the query: "/a?x=1" looks up "/a". With no '?' find gives npos
      // and substr keeps the whole target.
      std::string path = req.target.substr(0, req.target.find('?'));
      auto q = queued.find(path);
      if (q != queued.end() && !q->second.empty()) {
        MockReply r = std::move(q->second.front());
        q->second.pop_front();
        return r;
      }
      auto h = handlers.find(path);
      if (h != handlers.end()) {
        // Sharing ownership keeps the handler alive through the call even if set_handler replaces
        // it meanwhile.
        handler = h->second;
      } else {
        auto s = standing.find(path);
        if (s != standing.end()) return s->second;
        return MockReply::text("text/plain", "no reply for " + path, 404);
      }
    }
    // Outside the lock: a handler may script further replies.
    return (*handler)(req);
  }

  // Answers requests on one connection until an error, a scripted break or the end of keep-alive.
  // Returning is what closes the connection, because the caller's frame holds the stream.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, kNoThrow);
      (void)n;
      if (ec) co_return;
      MockRequest seen{std::string(req.method_string()), std::string(req.target()),
                       std::string(req[http::field::content_type]), req.body()};
      MockReply reply = take_reply(seen);
      // Waiting on a timer leaves the single server thread free for other sessions. It comes
      // before the action is looked at, so a drop or a cut body can be delayed too.
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
        co_await timer.async_wait(kNoThrow);
      }
      if (reply.action == MockReply::Action::Drop) co_return;
      if (reply.action == MockReply::Action::CutBody) {
        // Announces 64 bytes more than it sends: a 10-byte body goes out with Content-Length 74,
        // and the close that follows leaves the client short. The status and content type are
        // fixed here, whatever the reply holds.
        std::string raw = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            reply.body.size() + 64, reply.body);
        co_await asio::async_write(stream, asio::buffer(raw), kNoThrow);
        co_return;
      }
      http::response<http::string_body> resp{static_cast<http::status>(reply.status), req.version()};
      resp.set(http::field::content_type, reply.content_type);
      resp.keep_alive(req.keep_alive());
      resp.body() = std::move(reply.body);
      // Sets Content-Length from the body, so it must follow the assignment above.
      resp.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, resp, kNoThrow);
      (void)wn;
      if (wec || !resp.keep_alive()) co_return;
    }
  }

  // Plain and TLS connections differ only in the stream; a failed handshake ends this session and
  // leaves the others running.
  asio::awaitable<void> session(tcp::socket socket) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
    if (ec) co_return;
    co_await serve(stream);
  }

  // Any accept error ends the loop for good, after which no new connection is served.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
      if (ec) co_return;
      // The session's frame owns the socket.
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }
};

MockChain::MockChain(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MockChain::~MockChain() = default;

// Returns a server that already listens, so a client may connect at once. A bad certificate or key
// gives InvalidParam, and a socket failure gives the I/O error.
tolm_base::HalvoResult<std::unique_ptr<MockChain>> MockChain::start(std::optional<MockTls> tls) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  if (tls) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(tls->cert_pem), ec);
    if (!ec) impl->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem, ec);
    if (ec) return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidParam, ec.message());
  }
  impl->acceptor.emplace(impl->ioc);
  // Port 0 lets the kernel choose, so servers running side by side don't collide; the chosen port
  // is read back after listen.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor->open(ep.protocol(), ec);
  if (!ec) impl->acceptor->bind(ep, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tolm_base::HalvoError::from_io(ec, "mock chain listen");
  impl->port = impl->acceptor->local_endpoint().port();
  // Stays valid when the unique_ptr is moved into the MockChain below, since the Impl itself does
  // not move.
  Impl* raw = impl.get();
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  asio::co_spawn(impl->ioc, [raw]() { return raw->accept_loop(); }, asio::detached);
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<MockChain>(new MockChain(std::move(impl)));
}

uint16_t MockChain::port() const { return impl_->port; }

std::string MockChain::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->port);
}

void MockChain::set_reply(const std::string& path, MockReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->standing[path] = std::move(reply);
}

// Each queued reply serves one request, in order: with A and B queued and C standing, three
// requests get A, B, C.
void MockChain::queue_reply(const std::string& path, MockReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[path].push_back(std::move(reply));
}

void MockChain::set_handler(const std::string& path, MockHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::make_shared<MockHandler>(std::move(handler));
}

std::vector<MockRequest> MockChain::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<MockRequest> MockChain::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<MockRequest> out;
  for (const auto& r : impl_->log) {
    // Compares without the query, the same way take_reply finds its scripts.
    if (std::string_view(r.target).substr(0, r.target.find('?')) == path) out.push_back(r);
  }
  return out;
}

// Takes a free port from the kernel and gives it back, so connecting to it should be refused as
// long as no one else binds it.
uint16_t closed_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace zel_rivo_testing
