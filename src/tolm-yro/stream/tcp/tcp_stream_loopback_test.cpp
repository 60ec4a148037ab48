// TCP streams over real loopback connections: the Asio socket under the
// record layer, echo, close, and a peer reset that breaks the stream
// without stopping the process or leaving a waiter behind.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "interface/tcp_test_util.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/stream/tcp/tcp_socket.h"
#include "tolm_yro/stream/tcp/tcp_stream.h"

namespace tolm_yro::stream::tcp {
namespace {

using namespace std::chrono_literals;
using tolm_yro::test::IoThreads;

// Two ends of one loopback connection.
std::pair<int, int> connected_pair() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ::close(l);
  return {c, s};
}

AesKey key() {
  std::array<uint8_t, AesKey::kLen> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x40 + i);
  return AesKey(b);
}

class Ends final : public StreamEnds {
 public:
  void on_break(const HalvoError& e) override {
    std::lock_guard l(mu);
    breaks.push_back(e.to_string());
  }
  void on_closed() override {}
  size_t count() {
    std::lock_guard l(mu);
    return breaks.size();
  }
  std::mutex mu;
  std::vector<std::string> breaks;
};

// Blocking helpers over the poll surface, every wait bounded.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t n = 0;
  Waker waker() {
    return [this] {
      std::lock_guard l(mu);
      ++n;
      cv.notify_all();
    };
  }
  template <class F>
  auto wait_for(F poll) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      uint64_t seen = 0;
      {
        std::lock_guard l(mu);
        seen = n;
      }
      auto p = poll(waker());
      if (!p.is_pending()) return p;
      std::unique_lock l(mu);
      if (!cv.wait_until(l, end, [&] { return n != seen; })) {
        ADD_FAILURE() << "no wake within 10 s";
        return p;
      }
    }
  }
};

struct Side {
  std::shared_ptr<Ends> ends = std::make_shared<Ends>();
  std::shared_ptr<TcpStream> stream;
  Signal read_signal;
  Signal write_signal;

  Side(IoThreads& io, const std::shared_ptr<types::Scheduler>& sched, int fd) {
    auto conn = interface::TcpConnection::adopt(io.executor(), fd);
    EXPECT_TRUE(conn.ok());
    auto s = TcpStream::create(ends, make_connection_socket(*conn), key(), TcpStreamSettings{}, sched);
    EXPECT_TRUE(s.ok());
    stream = *s;
  }
  ~Side() {
    if (stream) (void)stream->shutdown(Shutdown::Both, nullptr);
  }
  bool write_all(const std::vector<uint8_t>& data) {
    size_t at = 0;
    while (at < data.size()) {
      auto p = write_signal.wait_for([&](Waker w) {
        return stream->poll_write(std::move(w), std::span<const uint8_t>(data).subspan(at));
      });
      if (!p.is_ready()) return false;
      at += p.value();
    }
    return true;
  }
  // Until `n` bytes or the end; false on an error.
  bool read(size_t n, std::vector<uint8_t>& out) {
    std::vector<uint8_t> buf(65536);
    while (out.size() < n) {
      auto p = read_signal.wait_for([&](Waker w) { return stream->poll_read(std::move(w), buf); });
      if (!p.is_ready()) return false;
      if (p.value() == 0) return true;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(p.value()));
    }
    return true;
  }
};

TEST(TcpStreamLoopbackTest, MovesBytesBothWaysAndEndsOnClose) {
  IoThreads io;
  auto sched = std::make_shared<types::ThreadScheduler>();
  auto [c, s] = connected_pair();
  Side a(io, sched, c);
  Side b(io, sched, s);
  std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  std::thread writer([&] { EXPECT_TRUE(a.write_all(data)); });
  std::vector<uint8_t> got;
  ASSERT_TRUE(b.read(data.size(), got));
  writer.join();
  EXPECT_EQ(got, data);
  // Small writes gathered, then the echo back.
  ASSERT_TRUE(b.write_all({'p', 'o'}));
  ASSERT_TRUE(b.write_all({'n', 'g'}));
  std::vector<uint8_t> pong;
  ASSERT_TRUE(a.read(4, pong));
  EXPECT_EQ(std::string(pong.begin(), pong.end()), "pong");
  // A's close: B reads the end, and A's closer completes.
  auto closed = a.write_signal.wait_for([&](Waker w) { return a.stream->poll_close(std::move(w)); });
  EXPECT_TRUE(closed.is_ready());
  std::vector<uint8_t> rest;
  ASSERT_TRUE(b.read(1, rest));
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(tolm_yro::test::eventually([&] { return b.stream->read_state() == TcpReadState::Closed; }));
  EXPECT_EQ(a.ends->count(), 0u);
  EXPECT_EQ(b.ends->count(), 0u);
}

TEST(TcpStreamLoopbackTest, PeerResetFreesTheWaitersAndBreaksTheWriter) {
  IoThreads io;
  auto sched = std::make_shared<types::ThreadScheduler>();
  auto [c, s] = connected_pair();
  Side a(io, sched, c);
  // The peer is a plain socket that resets the connection.
  std::vector<uint8_t> buf(16);
  std::thread reader([&] {
    auto p = a.read_signal.wait_for([&](Waker w) { return a.stream->poll_read(std::move(w), buf); });
    EXPECT_TRUE(p.is_error());
  });
  std::this_thread::sleep_for(20ms);
  linger lg{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(s);
  reader.join();
  // Writes now fail: the stream breaks once, and every later write is refused.
  std::vector<uint8_t> big(300000, 1);
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    auto p = a.write_signal.wait_for([&](Waker w) { return a.stream->poll_write(std::move(w), big); });
    refused = p.is_error();
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(tolm_yro::test::eventually([&] { return a.ends->count() == 1; }));
  auto f = a.stream->poll_flush([] {});
  EXPECT_TRUE(f.is_error());
}

}  // namespace
}  // namespace tolm_yro::stream::tcp
