// TCP streams over real loopback connections: the Asio socket under the
// record layer, echo, close, and a peer reset that breaks the stream
// without stopping the process or leaving a waiter behind.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/stream/tcp/tcp_socket.h"
#include "tolm_yro/stream/tcp/tcp_stream.h"

namespace tolm_yro::stream::tcp {
namespace {

using namespace std::chrono_literals;
using tolm_yro::test::IoThreads;

// Two ends of one loopback connection; with `buffer`, socket buffers of
// about that size on both.
std::pair<int, int> connected_pair(int buffer = 0) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (buffer > 0) {
    EXPECT_EQ(::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)), 0);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (buffer > 0) {
    EXPECT_EQ(::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer)), 0);
  }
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

// Blocking helpers over the poll surface, every wait bounded. The count is
// shared with the wakers: a stream keeps the last waker it was given and
// may run it after its side has gone.
class Signal {
 public:
  Waker waker() const {
    return [s = state_] {
      std::lock_guard l(s->mu);
      ++s->n;
      s->cv.notify_all();
    };
  }
  template <class F>
  auto wait_for(F poll) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      uint64_t seen = 0;
      {
        std::lock_guard l(state_->mu);
        seen = state_->n;
      }
      auto p = poll(waker());
      if (!p.is_pending()) return p;
      std::unique_lock l(state_->mu);
      if (!state_->cv.wait_until(l, end, [&] { return state_->n != seen; })) {
        ADD_FAILURE() << "no wake within 10 s";
        return p;
      }
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t n = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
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
  EXPECT_TRUE(tolm_test::eventually([&] { return b.stream->read_state() == TcpReadState::Closed; }, 5s));
  EXPECT_EQ(a.ends->count(), 0u);
  EXPECT_EQ(b.ends->count(), 0u);
}

// Through small socket buffers and a reader that starts late, the writer's
// batches wait for the socket's room behind the two handed over, and every
// byte still arrives once, in order.
TEST(TcpStreamLoopbackTest, LargeWritesWaitingForRoomArriveWhole) {
  IoThreads io;
  auto sched = std::make_shared<types::ThreadScheduler>();
  auto [c, s] = connected_pair(16 * 1024);
  Side a(io, sched, c);
  Side b(io, sched, s);
  std::vector<uint8_t> data(4 * 1024 * 1024 + 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
  std::thread writer([&] {
    // Writes of 288 KiB and of 64 KiB, each a batch that is handed over.
    for (size_t at = 0, i = 0; at < data.size(); ++i) {
      const size_t n = std::min(data.size() - at, i % 2 == 0 ? size_t{294912} : size_t{65536});
      std::vector<uint8_t> part(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
      EXPECT_TRUE(a.write_all(part));
      at += n;
    }
  });
  std::this_thread::sleep_for(200ms);
  std::vector<uint8_t> got;
  ASSERT_TRUE(b.read(data.size(), got));
  writer.join();
  EXPECT_EQ(got, data);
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
  EXPECT_TRUE(tolm_test::eventually([&] { return a.ends->count() == 1; }, 5s));
  auto f = a.stream->poll_flush([] {});
  EXPECT_TRUE(f.is_error());
}

// What a plain non-blocking socket reads until the end of the connection;
// false when the end did not come within 10 s.
bool read_to_end(int fd, std::vector<uint8_t>& out) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::vector<uint8_t> buf(65536);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return false;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
  return v;
}

types::UninitBytes bytes_of(const std::vector<uint8_t>& v) { return types::UninitBytes(v.begin(), v.end()); }
std::vector<uint8_t> vec_of(const types::UninitBytes& v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// Large batches handed over are written by the connection's thread, two
// at most: each gives back a buffer of its size,
// while any is out nothing is taken straight into the kernel, a write
// behind them and the shut of the write half wait for them, and letting
// the socket go does not cut them. Small socket buffers and a peer that
// reads only at the end keep them out.
TEST(TcpConnectionSocketTest, HandedBatchesGoOutFirstAndWhole) {
  IoThreads io;
  auto [c, s] = connected_pair(16 * 1024);
  const auto first = pattern(300000, 1);
  const auto second = pattern(200000, 2);
  const auto third = pattern(5000, 3);
  std::promise<bool> third_done;
  {
    auto conn = interface::TcpConnection::adopt(io.executor(), c);
    ASSERT_TRUE(conn.ok());
    auto sock = make_connection_socket(*conn);
    // A batch of a record or so is not handed over.
    auto small = bytes_of(pattern(16000, 4));
    EXPECT_FALSE(sock->hand_over(small, small.size()));
    EXPECT_EQ(vec_of(small), pattern(16000, 4));
    auto buffer = bytes_of(first);
    buffer.resize(first.size() + 100);
    ASSERT_TRUE(sock->hand_over(buffer, first.size()));
    EXPECT_EQ(buffer.size(), first.size() + 100);
    buffer = bytes_of(second);
    ASSERT_TRUE(sock->hand_over(buffer, second.size()));
    EXPECT_EQ(buffer.size(), second.size());
    buffer = bytes_of(pattern(200000, 5));
    EXPECT_FALSE(sock->hand_over(buffer, buffer.size()));
    EXPECT_EQ(vec_of(buffer), pattern(200000, 5));
    EXPECT_EQ(sock->write_now(third), 0u);
    sock->write_all(third, [&](HalvoResult<void> r) { third_done.set_value(r.ok()); });
    sock->shutdown_write();
  }
  std::vector<uint8_t> got;
  ASSERT_TRUE(read_to_end(s, got));
  auto want = first;
  want.insert(want.end(), second.begin(), second.end());
  want.insert(want.end(), third.begin(), third.end());
  EXPECT_EQ(got, want);
  auto f = third_done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  ::close(s);
}

// A batch refused because two are out waits for room: it is told once one
// of them is written (not before, while the peer reads nothing) and then
// handed over behind them; one waits at a time, and a failure of the
// writes tells it too, when hand_over refuses it for good.
TEST(TcpConnectionSocketTest, ABatchRefusedForTheBoundWaitsForRoom) {
  const auto first = pattern(300000, 1);
  const auto second = pattern(200000, 2);
  const auto third = pattern(250000, 3);
  for (bool abort : {false, true}) {
    IoThreads io;
    auto [c, s] = connected_pair(16 * 1024);
    std::promise<bool> room;
    auto told = room.get_future();
    std::vector<uint8_t> got;
    bool ended = false;
    {
      auto conn = interface::TcpConnection::adopt(io.executor(), c);
      ASSERT_TRUE(conn.ok());
      auto sock = make_connection_socket(*conn);
      auto buffer = bytes_of(first);
      ASSERT_TRUE(sock->hand_over(buffer, buffer.size()));
      buffer = bytes_of(second);
      ASSERT_TRUE(sock->hand_over(buffer, buffer.size()));
      auto waiting = bytes_of(third);
      ASSERT_FALSE(sock->hand_over(waiting, waiting.size()));
      // Too small to be handed over at all.
      EXPECT_FALSE(sock->when_room(16000, [] { ADD_FAILURE() << "small batch told"; }));
      ASSERT_TRUE(sock->when_room(waiting.size(), [&, raw = sock.get()] {
        room.set_value(raw->hand_over(waiting, waiting.size()));
      }));
      EXPECT_FALSE(sock->when_room(waiting.size(), [] { ADD_FAILURE() << "second waiter told"; }));
      EXPECT_EQ(told.wait_for(200ms), std::future_status::timeout) << abort;
      if (abort) {
        sock->abort();
        ASSERT_EQ(told.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(told.get());
        EXPECT_EQ(vec_of(waiting), third);
        EXPECT_FALSE(sock->when_room(waiting.size(), [] { ADD_FAILURE() << "told after the failure"; }));
        ::close(s);
        continue;
      }
      std::thread reader([&, fd = s] { ended = read_to_end(fd, got); });
      const bool ready = told.wait_for(5s) == std::future_status::ready;
      EXPECT_TRUE(ready);
      if (ready) {
        EXPECT_TRUE(told.get());
      }
      sock->shutdown_write();
      reader.join();
    }
    EXPECT_TRUE(ended);
    auto want = first;
    want.insert(want.end(), second.begin(), second.end());
    want.insert(want.end(), third.begin(), third.end());
    EXPECT_EQ(got, want);
    ::close(s);
  }
}

// Let go while its peer reads nothing, a handed batch has the linger time
// and then the connection is shut: the peer gets a part, then the end. A
// stuck batch fails a write behind it at once on abort.
TEST(TcpConnectionSocketTest, AStuckHandedBatchEndsAfterTheLingerOrOnAbort) {
  const auto big = pattern(1 << 20, 3);
  for (bool abort : {false, true}) {
    IoThreads io;
    auto [c, s] = connected_pair(64 * 1024);
    std::promise<bool> behind;
    auto behind_done = behind.get_future();
    {
      auto conn = interface::TcpConnection::adopt(io.executor(), c);
      ASSERT_TRUE(conn.ok());
      auto sock = make_connection_socket(*conn, 100ms);
      auto buffer = bytes_of(big);
      ASSERT_TRUE(sock->hand_over(buffer, buffer.size()));
      sock->write_all(pattern(10, 4), [&](HalvoResult<void> r) { behind.set_value(r.ok()); });
      if (abort) {
        sock->abort();
        ASSERT_EQ(behind_done.wait_for(5s), std::future_status::ready) << abort;
      }
    }
    std::this_thread::sleep_for(300ms);
    std::vector<uint8_t> got;
    ASSERT_TRUE(read_to_end(s, got)) << abort;
    EXPECT_LT(got.size(), big.size()) << abort;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin())) << abort;
    // The write behind the cut batch fails too.
    ASSERT_EQ(behind_done.wait_for(5s), std::future_status::ready) << abort;
    EXPECT_FALSE(behind_done.get()) << abort;
    ::close(s);
  }
}

}  // namespace
}  // namespace tolm_yro::stream::tcp
