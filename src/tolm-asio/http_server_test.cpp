// Streamed answers whose pieces are bytes and file ranges: the wire carries
// exactly the declared body, and a file that ends early cuts the connection.
#include "tolm_asio/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tolm_asio/fd_limit.h"
#include "tolm_base/log/log.h"
#include "tolm_test/eventually.h"

namespace tolm_asio {
namespace {

using tolm_base::HalvoResult;

// A few pieces given in turn.
class Pieces final : public HttpBodySource {
 public:
  explicit Pieces(std::vector<HttpBodyPiece> pieces) : pieces_(std::move(pieces)) {}
  boost::asio::awaitable<HalvoResult<HttpBodyPiece>> next() override {
    if (at_ == pieces_.size()) co_return HttpBodyPiece();
    co_return pieces_[at_++];
  }

 private:
  std::vector<HttpBodyPiece> pieces_;
  size_t at_ = 0;
};

// Each case on the caller's executor (0) and on two threads of the server's own.
class HttpServerStreamTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    options_.threads = GetParam();
    char name[] = "/tmp/http-server-test-XXXXXX";
    fd_ = ::mkstemp(name);
    ASSERT_GE(fd_, 0);
    ::unlink(name);
    // Larger than a socket buffer takes at once, so the file send waits.
    file_.resize(3 << 20);
    for (size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(::write(fd_, file_.data(), file_.size()), static_cast<ssize_t>(file_.size()));

    HttpServerHandler handler = [this](HttpServerRequest req) -> boost::asio::awaitable<HttpServerResponse> {
      // "/typeless": an answer that sets no content type.
      if (req.target == "/typeless") {
        HttpServerResponse bare;
        bare.status = 204;
        bare.content_type.clear();
        co_return bare;
      }
      // "/whole": bytes, then the file from 10; "/short": declares more of the file than it holds.
      const bool whole = req.target == "/whole";
      const uint64_t from = 10;
      const uint64_t length = file_.size() - from + (whole ? 0 : 1000);
      HttpBodyPiece head;
      head.bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(prefix_.data()), prefix_.size());
      HttpServerResponse resp;
      resp.content_type = "application/octet-stream";
      resp.content_length = prefix_.size() + length;
      resp.stream = std::make_unique<Pieces>(std::vector<HttpBodyPiece>{head, HttpBodyPiece::of_file(fd_, from, length)});
      co_return resp;
    };
    auto fut = boost::asio::co_spawn(
        ioc_, [handler, o = options_]() { return HttpServer::bind("127.0.0.1", 0, handler, o); },
        boost::asio::use_future);
    ioc_.run();
    ioc_.restart();
    auto bound = fut.get();
    ASSERT_TRUE(bound.ok()) << bound.error().to_string();
    server_ = *bound;
    boost::asio::co_spawn(ioc_, [s = server_]() -> boost::asio::awaitable<void> { (void)co_await s->run(); },
                          boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Everything the server sends for one request until it closes (the
  // request asks it to close after a whole answer).
  std::string fetch(const std::string& target, boost::system::error_code& ec) {
    return fetch_raw("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", ec);
  }
  std::string fetch_raw(const std::string& req, boost::system::error_code& ec) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket sock(ioc);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
    boost::asio::write(sock, boost::asio::buffer(req));
    std::string got;
    boost::asio::read(sock, boost::asio::dynamic_buffer(got), ec);
    return got;
  }

  static HttpServerOptions short_writes() {
    HttpServerOptions o;
    o.write_timeout = std::chrono::milliseconds(500);
    return o;
  }

  HttpServerOptions options_ = short_writes();
  int fd_ = -1;
  std::string file_;
  const std::string prefix_ = "prefix:";
  boost::asio::io_context ioc_;
  std::shared_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST_P(HttpServerStreamTest, AnAnswerWithoutATypeNamesNone) {
  boost::system::error_code ec;
  const std::string got = fetch("/typeless", ec);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 204 ")) << got;
  EXPECT_EQ(got.find("Content-Type"), std::string::npos) << got;
}

TEST_P(HttpServerStreamTest, FileRangesFollowTheBytesBeforeThem) {
  boost::system::error_code ec;
  std::string got = fetch("/whole", ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(prefix_.size() + file_.size() - 10)), std::string::npos);
  EXPECT_TRUE(got.substr(end + 4) == prefix_ + file_.substr(10)) << got.size() - end - 4 << " body bytes";
}

TEST_P(HttpServerStreamTest, AFileShorterThanDeclaredCutsTheConnection) {
  boost::system::error_code ec;
  std::string got = fetch("/short", ec);
  auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(prefix_.size() + file_.size() - 10 + 1000)),
            std::string::npos);
  // What the file held, then the close: never a body the client could take as whole.
  EXPECT_TRUE(got.substr(end + 4) == prefix_ + file_.substr(10));
}

// The answer to a HEAD is the head alone, with the length a GET would get:
// the next answer on the connection follows it at once.
TEST_P(HttpServerStreamTest, AHeadRequestIsAnsweredWithTheHeadAlone) {
  struct Case {
    const char* target;
    std::string status_line;
    std::string length_line;  // empty: none expected
  };
  for (const Case& c : {Case{"/whole", "HTTP/1.1 200 ",
                             "Content-Length: " + std::to_string(prefix_.size() + file_.size() - 10) + "\r\n"},
                        Case{"/typeless", "HTTP/1.1 204 ", ""}}) {
    SCOPED_TRACE(c.target);
    boost::system::error_code ec;
    const std::string got = fetch_raw(std::string("HEAD ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n" +
                                          "GET /typeless HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                      ec);
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    const std::string head = got.substr(0, end + 2);
    EXPECT_TRUE(head.starts_with(c.status_line)) << head;
    if (c.length_line.empty()) {
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    } else {
      EXPECT_NE(head.find(c.length_line), std::string::npos) << head;
    }
    EXPECT_TRUE(got.substr(end + 4).starts_with("HTTP/1.1 204 ")) << got.substr(end + 4, 200);
  }
}

TEST_P(HttpServerStreamTest, AReaderThatStopsIsDroppedAtTheWriteLimit) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  // A small receive buffer, so the server's file send soon has to wait.
  sock.open(boost::asio::ip::tcp::v4());
  sock.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  std::string req = "GET /whole HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(req));
  (void)tolm_test::eventually([&] { return server_->open_connections() >= 1; }, std::chrono::seconds(1));
  // Nothing is read: the wait for room ends at the limit and the server lets go.
  EXPECT_TRUE(tolm_test::eventually([&] { return server_->open_connections() == 0; }, std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Threads, HttpServerStreamTest, ::testing::Values(size_t{0}, size_t{2}));

// A handler that waits for ever ends with the server: its frame is destroyed.
struct Sentinel {
  std::atomic<bool>* gone;
  ~Sentinel() { gone->store(true); }
};

// With threads of its own, a connection stays on one of them for all its
// requests, connections are dealt to both, and destroying the server ends
// them, with a handler still waiting.
TEST(HttpServerThreadsTest, ConnectionsKeepTheirThreadAndEndWithTheServer) {
  std::mutex mu;
  std::map<std::string, std::set<std::thread::id>> threads_of;
  std::atomic<bool> hanging{false};
  std::atomic<bool> hang_gone{false};
  HttpServerHandler handler = [&](HttpServerRequest req) -> boost::asio::awaitable<HttpServerResponse> {
    if (req.target == "/hang") {
      Sentinel sentinel{&hang_gone};
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer never(ex, std::chrono::hours(1));
      hanging.store(true);
      (void)co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return HttpServerResponse::text(200, "late");
    }
    {
      std::lock_guard lock(mu);
      threads_of[req.target].insert(std::this_thread::get_id());
    }
    co_return HttpServerResponse::text(200, "ok");
  };
  boost::asio::io_context ioc;
  HttpServerOptions options;
  options.threads = 2;
  auto fut = boost::asio::co_spawn(
      ioc, [handler, options]() { return HttpServer::bind("127.0.0.1", 0, handler, options); },
      boost::asio::use_future);
  ioc.run();
  ioc.restart();
  auto bound = fut.get();
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  std::shared_ptr<HttpServer> server = std::move(*bound);
  boost::asio::co_spawn(ioc, [server]() -> boost::asio::awaitable<void> { (void)co_await server->run(); },
                        boost::asio::detached);
  std::thread caller([&ioc] { ioc.run(); });
  const std::thread::id caller_id = caller.get_id();

  using boost::asio::ip::tcp;
  boost::asio::io_context cio;
  const tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), server->port());
  std::vector<std::unique_ptr<tcp::socket>> conns;
  for (int c = 0; c < 4; ++c) {
    conns.push_back(std::make_unique<tcp::socket>(cio));
    conns.back()->connect(ep);
  }
  for (int round = 0; round < 3; ++round) {
    for (int c = 0; c < 4; ++c) {
      std::string req = "GET /conn" + std::to_string(c) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      boost::asio::write(*conns[c], boost::asio::buffer(req));
      std::string got;
      size_t head = boost::asio::read_until(*conns[c], boost::asio::dynamic_buffer(got), "\r\n\r\n");
      if (got.size() < head + 2) {
        boost::asio::read(*conns[c], boost::asio::dynamic_buffer(got), boost::asio::transfer_exactly(head + 2 - got.size()));
      }
      EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_EQ(got.substr(head, 2), "ok");
    }
  }
  std::set<std::thread::id> all;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(threads_of.size(), 4u);
    for (const auto& [target, ids] : threads_of) {
      EXPECT_EQ(ids.size(), 1u) << target << " moved between threads";
      all.insert(ids.begin(), ids.end());
    }
  }
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.count(caller_id), 0u);
  EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);

  tcp::socket hang(cio);
  hang.connect(ep);
  std::string req = "GET /hang HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(hang, boost::asio::buffer(req));
  ASSERT_TRUE(tolm_test::eventually([&] { return hanging.load(); }, std::chrono::seconds(2)));

  server->stop();
  caller.join();
  server.reset();
  EXPECT_TRUE(hang_gone.load());
}

// At the open-file limit every accept fails at once while the connection
// waits in the backlog: the loop rests between tries and reports once a
// second, where it used to spin and log each failure, and it serves again
// once descriptors are free.
TEST(HttpServerLimitTest, AtTheDescriptorLimitAcceptingRestsAndComesBack) {
  boost::asio::io_context ioc;
  HttpServerHandler handler = [](HttpServerRequest) -> boost::asio::awaitable<HttpServerResponse> {
    co_return HttpServerResponse::text(200, "served");
  };
  auto fut = boost::asio::co_spawn(
      ioc, [handler]() { return HttpServer::bind("127.0.0.1", 0, handler, HttpServerOptions{}); },
      boost::asio::use_future);
  ioc.run();
  ioc.restart();
  auto bound = fut.get();
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  auto server = *bound;
  boost::asio::co_spawn(ioc, [server]() -> boost::asio::awaitable<void> { (void)co_await server->run(); },
                        boost::asio::detached);
  std::thread loop([&ioc] { ioc.run(); });
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One answer with descriptors to spare, out of what the client reads.
  auto answer = [&req](int fd) {
    std::string got;
    if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return got;
    for (int i = 0; i < 50 && got.find("served") == std::string::npos; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  {
    const int warm = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(warm, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    EXPECT_NE(answer(warm).find("served"), std::string::npos);
    ::close(warm);
  }
  // Its descriptor on the server's side must be closed before the limit
  // falls, or the server would take it for the next connection.
  ASSERT_TRUE(tolm_test::eventually([&] { return server->open_connections() == 0; }, std::chrono::seconds(2)));
  tolm_base::log::ScopedCapture capture;
  {
    // The sanitizer's type checks open a pipe the first time they meet a
    // type; with no descriptor left they would fail on the server's accept
    // path, so that path's types are met here first.
    boost::system::error_code e(EMFILE, boost::system::system_category());
    EXPECT_TRUE(e == boost::asio::error::no_descriptors);
    EXPECT_FALSE(e == boost::asio::error::operation_aborted || e == boost::asio::error::no_buffer_space ||
                 e == boost::asio::error::no_memory || e == boost::asio::error::connection_aborted);
    TOLM_WARN("tolm_asio::http_server", "before the limit: {}", e.message());
    capture->clear();
    // So is a strand's end: the accept loop makes one for each try, and the
    // warm connection's strand may go only now, with its last timer.
    { auto strand = boost::asio::make_strand(ioc.get_executor()); }
  }

  // The clients' sockets exist before the limit falls; their connects then
  // complete in the kernel's backlog while the server cannot accept them.
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd : clients) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  size_t reports = 0;
  for (const auto& e : capture->entries()) reports += e.message.find("accept failed") != std::string::npos;
  EXPECT_GE(reports, 1u);
  EXPECT_LE(reports, 3u);

  // Descriptors are back: the waiting client is served.
  const std::string got = answer(clients[0]);
  EXPECT_NE(got.find("200"), std::string::npos) << got;
  EXPECT_NE(got.find("served"), std::string::npos) << got;
  for (int fd : clients) ::close(fd);
  server->stop();
  loop.join();
}

TEST(HttpServerLimitTest, TheConnectionCapLeavesHalfTheDescriptors) {
  EXPECT_EQ(connection_cap_for(200), 100u);
  EXPECT_EQ(connection_cap_for(10), 16u);
  EXPECT_EQ(connection_cap_for(1u << 20), 1024u);
  EXPECT_EQ(connection_cap_for(1u << 20, 4096), 4096u);
  // Raising never lowers the limit in force.
  const uint64_t before = open_file_limit();
  EXPECT_GE(raise_open_file_limit(), before);
}

}  // namespace
}  // namespace tolm_asio
