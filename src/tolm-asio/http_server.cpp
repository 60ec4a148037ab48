// The HTTP/1.1 server: the one translation unit that instantiates Beast's
// server side.

#include "tolm_asio/http_server.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_asio {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

constexpr auto kServerNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tolm_asio::http_server";
// How long accepting rests after the process ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  return addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                      : fmt::format("{}:{}", addr.to_string(), ep.port());
}

// The start line and fields of an answer as they go on the wire.
std::string header_text(http::response<http::empty_body>& res) {
  std::string out;
  http::response_serializer<http::empty_body> sr(res);
  sr.split(true);
  beast::error_code ec;
  while (!sr.is_header_done() && !ec) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

}  // namespace

const std::string* HttpServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return &v;
  }
  return nullptr;
}

HttpServerResponse HttpServerResponse::text(unsigned status, std::string body) {
  HttpServerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct Session {
  explicit Session(tcp::socket socket) : stream(std::move(socket)), timer(stream.get_executor()) {}
  beast::tcp_stream stream;
  // The write limit of the waits that bypass the stream (file pieces); the
  // count tells a late expiry from the wait it was set for.
  asio::steady_timer timer;
  uint64_t waits = 0;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::any_io_executor ex, HttpServerHandler h, HttpServerOptions o)
      : strand(asio::make_strand(ex)), acceptor(strand), handler(std::move(h)), options(o) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  HttpServerHandler handler;
  HttpServerOptions options;
  tcp::endpoint local;
  std::atomic<bool> stopped{false};

  mutable std::mutex mu;
  std::set<std::shared_ptr<Session>> sessions;

  bool add(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    if (stopped.load() || sessions.size() >= options.max_connections) return false;
    sessions.insert(s);
    return true;
  }
  void remove(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }

  asio::awaitable<void> serve(std::shared_ptr<Session> s);
  asio::awaitable<bool> write_head(Session& s, const std::string& head);
  // Straight on the socket: false on an error or when the write limit passes.
  asio::awaitable<bool> wait_writable(const std::shared_ptr<Session>& s);
  asio::awaitable<bool> send_more(const std::shared_ptr<Session>& s, const std::string& bytes);
  // The bytes of the file sent (fewer when it ended first), or -1.
  asio::awaitable<int64_t> send_file(const std::shared_ptr<Session>& s, int file, uint64_t offset, uint64_t length);
  // Sends one answer; false when the connection must close.
  asio::awaitable<bool> answer(const std::shared_ptr<Session>& s, HttpServerResponse resp, unsigned version,
                               bool keep_alive, bool head_only = false);
};

// The server's own threads. Each runs an event loop made for one thread, so
// a handler that posts, or an operation that completes, runs on at once
// without waking another thread; connections are dealt out in turn.
struct HttpServer::Workers {
  explicit Workers(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(asio::make_work_guard(*contexts.back()));
    }
    for (auto& c : contexts) threads.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    if (shutdown()) return;
    // Ended on one of its own threads, which is still inside its loop: the
    // loops are left to the process rather than destroyed under it.
    for (auto& c : contexts) (void)c.release();
  }

  asio::any_io_executor pick() {
    return contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()]->get_executor();
  }

  // Ends the loops and their threads; false when called on one of them.
  bool shutdown() {
    std::lock_guard lock(mu);
    guards.clear();
    for (auto& c : contexts) c->stop();
    for (auto& t : threads) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
        detached_one = true;
      } else {
        t.join();
      }
    }
    return !detached_one;
  }

  std::mutex mu;
  bool detached_one = false;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::atomic<size_t> next{0};
};

asio::awaitable<bool> HttpServer::Impl::answer(const std::shared_ptr<Session>& session, HttpServerResponse resp,
                                               unsigned version, bool keep_alive, bool head_only) {
  Session& s = *session;
  if (head_only) {
    // The answer to a HEAD is the head a GET would get, without its body:
    // a body sent after it would be read as the next answer's start.
    http::response<http::empty_body> res{static_cast<http::status>(resp.status), version};
    if (!resp.content_type.empty()) res.set(http::field::content_type, resp.content_type);
    for (const auto& [name, value] : resp.headers) res.set(name, value);
    const unsigned st = resp.status;
    if (!((st >= 100 && st < 200) || st == 204 || st == 304)) {
      res.content_length(resp.stream ? resp.content_length : resp.body.size());
    }
    res.keep_alive(keep_alive);
    const bool written = co_await write_head(s, header_text(res));
    co_return written && keep_alive;
  }
  if (!resp.stream) {
    http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
    if (!resp.content_type.empty()) res.set(http::field::content_type, resp.content_type);
    for (const auto& [name, value] : resp.headers) res.set(name, value);
    res.body() = std::move(resp.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    s.stream.expires_after(options.write_timeout);
    auto [ec, n] = co_await http::async_write(s.stream, res, kServerNoThrow);
    (void)n;
    co_return !ec && keep_alive;
  }

  http::response<http::empty_body> res{static_cast<http::status>(resp.status), version};
  if (!resp.content_type.empty()) res.set(http::field::content_type, resp.content_type);
  for (const auto& [name, value] : resp.headers) res.set(name, value);
  res.content_length(resp.content_length);
  res.keep_alive(keep_alive);
  // The header leaves together with the body's first piece, in one write: a
  // small answer is one segment, and the peer is not woken for a header alone.
  std::string head = header_text(res);
  bool head_sent = false;
  uint64_t sent = 0;
  for (;;) {
    auto piece = co_await resp.stream->next();
    if (!piece.ok()) {
      TOLM_WARN(kTarget, "answer body failed after {} of {} bytes, closing the connection: {}", sent,
                resp.content_length, piece.error().to_string());
      if (!head_sent) (void)co_await write_head(s, head);
      co_return false;
    }
    if (piece->size() > resp.content_length - sent) {
      TOLM_WARN(kTarget, "answer body longer than its declared {} bytes, closing the connection",
                resp.content_length);
      if (!head_sent) (void)co_await write_head(s, head);
      co_return false;
    }
    if (piece->empty()) break;
    if (piece->file >= 0) {
      // The header is held back (MSG_MORE) to go out with the file's first bytes.
      if (!head_sent) {
        const bool held = co_await send_more(session, head);
        if (!held) co_return false;
        head_sent = true;
      }
      const int64_t n = co_await send_file(session, piece->file, piece->offset, piece->length);
      if (n < 0) co_return false;
      sent += static_cast<uint64_t>(n);
      if (static_cast<uint64_t>(n) < piece->length) {
        TOLM_WARN(kTarget, "answer body file ended after {} of {} bytes, closing the connection", sent,
                  resp.content_length);
        co_return false;
      }
      continue;
    }
    s.stream.expires_after(options.write_timeout);
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head.data(), head_sent ? 0 : head.size()),
        asio::buffer(piece->bytes.data(), piece->bytes.size())};
    auto [ec, n] = co_await asio::async_write(s.stream, buffers, kServerNoThrow);
    if (ec) co_return false;
    sent += n - (head_sent ? 0 : head.size());
    head_sent = true;
  }
  if (!head_sent) {
    const bool written = co_await write_head(s, head);
    if (!written) co_return false;
  }
  if (sent != resp.content_length) {
    TOLM_WARN(kTarget, "answer body ended after {} of {} bytes, closing the connection", sent,
              resp.content_length);
    co_return false;
  }
  co_return keep_alive;
}

asio::awaitable<bool> HttpServer::Impl::wait_writable(const std::shared_ptr<Session>& s) {
  const uint64_t mine = ++s->waits;
  s->timer.expires_after(options.write_timeout);
  // The expiry runs where this coroutine does (its strand or its thread).
  s->timer.async_wait([s, mine](const boost::system::error_code& ec) {
    if (ec || s->waits != mine) return;
    beast::error_code ignored;
    s->stream.socket().cancel(ignored);
  });
  auto [ec] = co_await s->stream.socket().async_wait(tcp::socket::wait_write, kServerNoThrow);
  ++s->waits;
  s->timer.cancel();
  co_return !ec;
}

asio::awaitable<bool> HttpServer::Impl::send_more(const std::shared_ptr<Session>& s, const std::string& bytes) {
  const int fd = s->stream.socket().native_handle();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const bool ready = co_await wait_writable(s);
      if (!ready) co_return false;
      continue;
    }
    co_return false;
  }
  co_return true;
}

namespace {

// sendfile has no MSG_NOSIGNAL: a peer gone away raises SIGPIPE, which is
// held back on this thread and taken off again, so it never reaches the
// process.
ssize_t sendfile_quiet(int socket, int file, off_t* offset, size_t count) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::sendfile(socket, file, offset, count);
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace

asio::awaitable<int64_t> HttpServer::Impl::send_file(const std::shared_ptr<Session>& s, int file, uint64_t offset,
                                                     uint64_t length) {
  auto& socket = s->stream.socket();
  beast::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return -1;
  const int fd = socket.native_handle();
  off_t at = static_cast<off_t>(offset);
  uint64_t left = length;
  while (left > 0) {
    const ssize_t n = sendfile_quiet(fd, file, &at, static_cast<size_t>(std::min<uint64_t>(left, 1u << 30)));
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // the file is shorter than it was
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const bool ready = co_await wait_writable(s);
      if (!ready) co_return -1;
      continue;
    }
    co_return -1;
  }
  co_return static_cast<int64_t>(length - left);
}

asio::awaitable<bool> HttpServer::Impl::write_head(Session& s, const std::string& head) {
  s.stream.expires_after(options.write_timeout);
  auto [ec, n] = co_await asio::async_write(s.stream, asio::buffer(head), kServerNoThrow);
  (void)n;
  co_return !ec;
}

asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Session> s) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(options.header_limit));
    parser.body_limit(options.body_limit);
    s->stream.expires_after(options.read_timeout);
    // The parser's own header limit starts again at each read that ends
    // between two fields, so a client sending its fields a few at a time got
    // past it with a head of any size: the head is counted here, across reads.
    beast::error_code ec;
    size_t head_bytes = 0;
    while (!parser.is_header_done()) {
      auto [read_ec, used] = co_await http::async_read_some(s->stream, buffer, parser, kServerNoThrow);
      head_bytes += used;
      if (read_ec) {
        ec = read_ec;
        break;
      }
      if (head_bytes > options.header_limit) {
        ec = http::error::header_limit;
        break;
      }
    }
    if (!ec && !parser.is_done()) {
      auto [body_ec, n] = co_await http::async_read(s->stream, buffer, parser, kServerNoThrow);
      (void)n;
      ec = body_ec;
    }
    if (ec == http::error::body_limit) {
      auto resp = HttpServerResponse::text(413, "body too large");
      co_await answer(s, std::move(resp), 11, false);
      break;
    }
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
          ec != beast::error::timeout && ec != asio::error::eof) {
        // A request that does not parse.
        auto resp = HttpServerResponse::text(400, "bad request");
        co_await answer(s, std::move(resp), 11, false);
      }
      break;
    }
    auto& msg = parser.get();
    HttpServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    bool keep_alive = msg.keep_alive() && !stopped.load();
    unsigned version = msg.version();
    const bool head_only = msg.method() == http::verb::head;
    auto resp = co_await handler(std::move(req));
    const bool again = co_await answer(s, std::move(resp), version, keep_alive, head_only);
    if (!again) break;
  }
  beast::error_code ignored;
  s->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  s->stream.close();
  remove(s);
}

asio::awaitable<HalvoResult<std::shared_ptr<HttpServer>>> HttpServer::bind(std::string address, uint16_t port,
                                                                             HttpServerHandler handler,
                                                                             HttpServerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex, std::move(handler), options);
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) co_return HalvoError(HalvoErrorCode::InvalidParam, fmt::format("bad listen address {}: {}", address, ec.message()));
  tcp::endpoint ep(addr, port);
  auto fail = [&](std::string_view what) {
    return HalvoError(ec == asio::error::address_in_use ? HalvoErrorCode::AddrInUse : HalvoErrorCode::IoError,
                      fmt::format("{} {}: {}", what, endpoint_text(ep), ec.message()));
  };
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) co_return fail("open");
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) co_return fail("bind");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("listen");
  impl->local = impl->acceptor.local_endpoint(ec);
  std::shared_ptr<Workers> workers;
  if (options.threads > 0) workers = std::make_shared<Workers>(options.threads);
  co_return std::make_shared<HttpServer>(std::move(impl), std::move(workers));
}

asio::awaitable<void> HttpServer::serve_socket(int fd, HttpServerHandler handler, HttpServerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex, std::move(handler), options);
  tcp::socket socket(ex);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  auto session = std::make_shared<Session>(std::move(socket));
  if (!impl->add(session)) co_return;
  co_await impl->serve(session);
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl, std::shared_ptr<Workers> workers)
    : impl_(std::move(impl)), workers_(std::move(workers)) {}

HttpServer::~HttpServer() {
  stop();
  if (!workers_) return;
  workers_->shutdown();
  // The connections' sockets go while their loops still exist; what the
  // loops still hold goes with them.
  std::set<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl_->mu);
    open.swap(impl_->sessions);
  }
  open.clear();
  workers_.reset();
}

std::string HttpServer::local_address() const { return endpoint_text(impl_->local); }
uint16_t HttpServer::port() const { return impl_->local.port(); }
size_t HttpServer::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

asio::awaitable<HalvoResult<void>> HttpServer::run() {
  auto impl = impl_;
  // Held while accepting: a connection accepted onto a loop finds it there.
  auto workers = workers_;
  // Accepting runs on the acceptor's strand, so stop() can close it safely.
  co_await asio::post(impl->strand, asio::use_awaitable);
  uint64_t accept_failures = 0;
  std::chrono::steady_clock::time_point last_accept_log{};
  while (!impl->stopped.load()) {
    // On the caller's executor a connection needs a strand of its own; on
    // one of the server's threads it is alone already.
    asio::any_io_executor session_ex =
        workers ? workers->pick() : asio::any_io_executor(asio::make_strand(impl->strand.get_inner_executor()));
    auto [ec, socket] = co_await impl->acceptor.async_accept(session_ex, kServerNoThrow);
    if (ec) {
      if (impl->stopped.load() || ec == asio::error::operation_aborted) break;
      if (ec == asio::error::connection_aborted) continue;
      // Out of descriptors or memory: the pending connection stays in the
      // backlog and every accept would fail at once again, so accepting
      // pauses until some may have been freed, and the failure is logged at
      // most once a second (with how many it stands for).
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        ++accept_failures;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_accept_log >= std::chrono::seconds(1)) {
          TOLM_WARN(kTarget, "accept failed: {} ({} times since the last report); pausing accepts for {} ms",
                    ec.message(), accept_failures, kAcceptPause.count());
          accept_failures = 0;
          last_accept_log = now;
        }
        asio::steady_timer pause(impl->strand, kAcceptPause);
        auto [waited] = co_await pause.async_wait(kServerNoThrow);
        (void)waited;
        continue;
      }
      co_return HalvoError(HalvoErrorCode::IoError, fmt::format("accept on {}: {}", endpoint_text(impl->local),
                                                                ec.message()));
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket));
    if (!impl->add(session)) {
      TOLM_WARN(kTarget, "connection cap of {} reached, closing a new connection", impl->options.max_connections);
      session->stream.close();
      continue;
    }
    auto ex = session->stream.get_executor();
    // The connection holds the server's state: it may outlive the server
    // object and the accept loop.
    auto serve = [impl, session]() -> asio::awaitable<void> { co_await impl->serve(session); };
    asio::co_spawn(ex, std::move(serve), asio::detached);
  }
  co_return tolm_base::HalvoResult<void>();
}

void HttpServer::stop() {
  auto impl = impl_;
  if (impl->stopped.exchange(true)) return;
  asio::post(impl->strand, [impl] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::set<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl->mu);
    open = impl->sessions;
  }
  for (const auto& s : open) {
    asio::post(s->stream.get_executor(), [s] {
      beast::error_code ignored;
      s->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      s->stream.socket().close(ignored);
    });
  }
}

}  // namespace tolm_asio
