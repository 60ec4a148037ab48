// Streamed answers whose pieces are bytes and file ranges: the wire carries
// exactly the declared body, and a file that ends early cuts the connection.
#include "tolm_asio/http_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

class HttpServerStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/http-server-test-XXXXXX";
    fd_ = ::mkstemp(name);
    ASSERT_GE(fd_, 0);
    ::unlink(name);
    // Larger than a socket buffer takes at once, so the file send waits.
    file_.resize(3 << 20);
    for (size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(::write(fd_, file_.data(), file_.size()), static_cast<ssize_t>(file_.size()));

    HttpServerHandler handler = [this](HttpServerRequest req) -> boost::asio::awaitable<HttpServerResponse> {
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
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket sock(ioc);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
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

TEST_F(HttpServerStreamTest, FileRangesFollowTheBytesBeforeThem) {
  boost::system::error_code ec;
  std::string got = fetch("/whole", ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(prefix_.size() + file_.size() - 10)), std::string::npos);
  EXPECT_TRUE(got.substr(end + 4) == prefix_ + file_.substr(10)) << got.size() - end - 4 << " body bytes";
}

TEST_F(HttpServerStreamTest, AFileShorterThanDeclaredCutsTheConnection) {
  boost::system::error_code ec;
  std::string got = fetch("/short", ec);
  auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(prefix_.size() + file_.size() - 10 + 1000)),
            std::string::npos);
  // What the file held, then the close: never a body the client could take as whole.
  EXPECT_TRUE(got.substr(end + 4) == prefix_ + file_.substr(10));
}

TEST_F(HttpServerStreamTest, AReaderThatStopsIsDroppedAtTheWriteLimit) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  // A small receive buffer, so the server's file send soon has to wait.
  sock.open(boost::asio::ip::tcp::v4());
  sock.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  std::string req = "GET /whole HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(req));
  for (int i = 0; i < 200 && server_->open_connections() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Nothing is read: the wait for room ends at the limit and the server lets go.
  for (int i = 0; i < 1000 && server_->open_connections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->open_connections(), 0u);
}

}  // namespace
}  // namespace tolm_asio
