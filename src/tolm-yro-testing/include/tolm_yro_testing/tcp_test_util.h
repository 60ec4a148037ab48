#pragma once
// Loopback helpers of the TCP tests: an io_context on two threads, a bounded
// wait for a coroutine's result, and a plain socket for the far end (with
// tolm_test::eventually for what the far end makes true).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tolm_base/base/endpoint.h"
#include "tolm_test/eventually.h"

namespace tolm_yro::test {

class IoThreads {
 public:
  explicit IoThreads(int n = 2) : guard_(ctx_.get_executor()) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

  // The coroutine's result, waited for at most `limit`.
  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto f = boost::asio::co_spawn(ctx_, std::move(a), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return f.get();
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A plain blocking socket on 127.0.0.1.
struct PlainSocket {
  int fd = -1;
  PlainSocket() = default;
  explicit PlainSocket(int f) : fd(f) {}
  PlainSocket(PlainSocket&& o) noexcept : fd(o.fd) { o.fd = -1; }
  PlainSocket& operator=(PlainSocket&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~PlainSocket() {
    if (fd >= 0) ::close(fd);
  }

  // From 127.0.0.<from> when given (another source address on loopback).
  static PlainSocket connect_to(uint16_t port, uint8_t from = 0) {
    PlainSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (from != 0) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_addr.s_addr = htonl(0x7F000000u | from);
      if (::bind(s.fd, reinterpret_cast<sockaddr*>(&b), sizeof(b)) != 0) ADD_FAILURE() << "bind failed";
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ADD_FAILURE() << "connect failed";
    return s;
  }

  void write(const std::vector<uint8_t>& bytes) const {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  // Exactly n bytes, or fewer when the peer closed or `limit` passed.
  std::vector<uint8_t> read(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::vector<uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buf[65536];
      ssize_t got = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  // True when the peer closed (or reset) the connection within `limit`.
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    uint8_t b;
    return ::recv(fd, &b, 1, 0) <= 0;
  }
};

// A listening plain socket on 127.0.0.1 with a kernel port.
struct PlainListener {
  PlainSocket s;
  uint16_t port = 0;
  PlainListener() : s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    (void)::listen(s.fd, 16);
    socklen_t len = sizeof(a);
    (void)::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  PlainSocket accept() const { return PlainSocket(::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC)); }
  tolm_base::Endpoint endpoint() const {
    return tolm_base::Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp,
                                                   tolm_base::SocketAddr::v4({127, 0, 0, 1}, port));
  }
};

inline tolm_base::Endpoint loopback_tcp(uint16_t port) {
  return tolm_base::Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp, tolm_base::SocketAddr::v4({127, 0, 0, 1}, port));
}

}  // namespace tolm_yro::test
