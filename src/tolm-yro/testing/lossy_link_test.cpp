#include "testing/lossy_link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface/sock_addr.h"
#include "tolm_test/eventually.h"

namespace tolm_yro::testing {

using interface::SockAddr;
using interface::bound_addr;
using interface::to_sock_addr;
using tolm_base::Endpoint;
using tolm_base::HalvoError;
using tolm_base::HalvoResult;

namespace {
int bind_relay(const Endpoint& like) {
  const bool v6 = like.addr().ip.is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  tolm_base::SocketAddr at = like.addr();
  at.port = 0;
  SockAddr sa = to_sock_addr(at);
  // As large a buffer as a peer's (the system caps it): with the default
  // one a sender's burst overflows the relay, and the kernel drops far more
  // than the link's share.
  const int buffer = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  if (::bind(fd, sa.ptr(), sa.len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

struct LossyLink::Impl {
  LossyLinkConfig config;
  Endpoint a, b;
  // fds[0] faces A (A sends here to reach B), fds[1] faces B.
  int fds[2] = {-1, -1};
  int wake = -1;
  Endpoint relay[2];
  std::mt19937_64 rng;
  mutable std::mutex mu;
  LossyLinkCounts counts;
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof(one));
      thread.join();
    }
    for (int fd : {fds[0], fds[1], wake}) {
      if (fd >= 0) ::close(fd);
    }
  }

  struct Delayed {
    std::chrono::steady_clock::time_point due;
    int side;
    std::vector<uint8_t> bytes;
  };
  std::deque<Delayed> delayed;

  // Forwards now, or queues for the link's delay; may double it. The extra
  // draw is made only for a link that doubles, so seeds keep their drops.
  void forward(int from_side, const std::vector<uint8_t>& bytes) {
    int copies = 1;
    if (config.duplicate > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng) < config.duplicate) {
      copies = 2;
      std::lock_guard lock(mu);
      ++counts.duplicated;
    }
    for (int i = 0; i < copies; ++i) {
      if (config.delay.count() > 0) {
        delayed.push_back({std::chrono::steady_clock::now() + config.delay, from_side, bytes});
      } else {
        send_now(from_side, bytes);
      }
    }
  }

  void flush_delayed() {
    const auto now = std::chrono::steady_clock::now();
    while (!delayed.empty() && delayed.front().due <= now) {
      send_now(delayed.front().side, delayed.front().bytes);
      delayed.pop_front();
    }
  }

  // Side 0's datagrams go out of side 1's socket to B, and back.
  void send_now(int from_side, const std::vector<uint8_t>& bytes) {
    const int out = from_side == 0 ? fds[1] : fds[0];
    SockAddr to = to_sock_addr(from_side == 0 ? b.addr() : a.addr());
    [[maybe_unused]] auto n = ::sendto(out, bytes.data(), bytes.size(), 0, to.ptr(), to.len);
    std::lock_guard lock(mu);
    ++counts.forwarded;
  }

  void run() {
    std::vector<uint8_t> buf(65536);
    std::optional<std::vector<uint8_t>> held[2];
    std::chrono::steady_clock::time_point held_at[2];
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 3, delayed.empty() ? 5 : 1);
      if (r < 0 && errno != EINTR) return;
      if (r > 0 && p[2].revents != 0) return;
      for (int side = 0; side < 2; ++side) {
        if (r > 0 && (p[side].revents & POLLIN) != 0) {
          ssize_t n = ::recv(fds[side], buf.data(), buf.size(), MSG_DONTWAIT);
          if (n >= 0) {
            std::vector<uint8_t> d(buf.begin(), buf.begin() + n);
            const double drop = unit(rng), hold = unit(rng);
            if (drop < config.loss) {
              std::lock_guard lock(mu);
              ++counts.dropped;
            } else if (!held[side] && hold < config.reorder) {
              held[side] = std::move(d);
              held_at[side] = std::chrono::steady_clock::now();
              std::lock_guard lock(mu);
              ++counts.reordered;
            } else {
              forward(side, d);
              if (held[side]) {
                forward(side, *held[side]);
                held[side].reset();
              }
            }
          }
        }
        if (held[side] && std::chrono::steady_clock::now() - held_at[side] >= config.hold_limit) {
          forward(side, *held[side]);
          held[side].reset();
        }
      }
      flush_delayed();
    }
  }
};

LossyLink::LossyLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LossyLink::~LossyLink() = default;

HalvoResult<std::unique_ptr<LossyLink>> LossyLink::open(const Endpoint& a, const Endpoint& b,
                                                        const LossyLinkConfig& config) {
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->a = a;
  impl->b = b;
  impl->rng.seed(config.seed);
  for (int side = 0; side < 2; ++side) {
    impl->fds[side] = bind_relay(side == 0 ? b : a);
    if (impl->fds[side] < 0) return HalvoError::from_errno(errno);
    auto at = bound_addr(impl->fds[side]);
    if (!at) return HalvoError::from_errno(errno);
    impl->relay[side] = Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *at);
  }
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return HalvoError::from_errno(errno);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<LossyLink>(new LossyLink(std::move(impl)));
}

Endpoint LossyLink::toward_b() const { return impl_->relay[0]; }
Endpoint LossyLink::toward_a() const { return impl_->relay[1]; }

LossyLinkCounts LossyLink::counts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

namespace {

using namespace std::chrono_literals;

struct PlainSocket {
  int fd = -1;
  Endpoint local;
  PlainSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto lo = tolm_base::SocketAddr::from_str("127.0.0.1:0");
    SockAddr sa = to_sock_addr(*lo);
    EXPECT_EQ(::bind(fd, sa.ptr(), sa.len), 0);
    local = Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *bound_addr(fd));
  }
  ~PlainSocket() { ::close(fd); }
  void send(uint8_t tag, const Endpoint& to) {
    SockAddr sa = to_sock_addr(to.addr());
    ASSERT_EQ(::sendto(fd, &tag, 1, 0, sa.ptr(), sa.len), 1);
  }
  // Tags received until `n` came or 2 s passed without one.
  std::vector<uint8_t> receive(size_t n) {
    std::vector<uint8_t> got;
    pollfd p{fd, POLLIN, 0};
    while (got.size() < n && ::poll(&p, 1, 2000) > 0) {
      uint8_t tag = 0;
      if (::recv(fd, &tag, 1, 0) == 1) got.push_back(tag);
    }
    return got;
  }
};

// The counts once every one of `n` datagrams was forwarded or dropped (at
// most 2 s).
LossyLinkCounts settled(const LossyLink& link, uint64_t n) {
  LossyLinkCounts c;
  EXPECT_TRUE(tolm_test::eventually(
      [&] {
        c = link.counts();
        return c.forwarded + c.dropped >= n;
      },
      2s));
  return c;
}

// Same seed, same fate for each datagram: what arrives is what the counts
// say, in both directions, and a held datagram arrives after the next.
TEST(LossyLinkTest, DropsAndReordersByItsSeed) {
  PlainSocket a, b;
  LossyLinkConfig config{42, 0.2, 0.2, 20ms};
  auto link = LossyLink::open(a.local, b.local, config);
  ASSERT_TRUE(link.ok());
  std::vector<uint8_t> first_run;
  for (int i = 0; i < 100; ++i) {
    a.send(static_cast<uint8_t>(i), (*link)->toward_b());
    std::this_thread::sleep_for(1ms);  // one at a time through the relay
  }
  auto got = b.receive(settled(**link, 100).forwarded);
  EXPECT_EQ(got.size() + (*link)->counts().dropped, 100u);
  EXPECT_GT((*link)->counts().dropped, 5u);
  EXPECT_GT((*link)->counts().reordered, 5u);
  EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));

  b.send(7, (*link)->toward_a());
  auto back = a.receive(1);
  // Dropped or not, by the same draw; a lone held datagram still arrives.
  EXPECT_LE(back.size(), 1u);

  // The same seed drops the same datagrams again.
  PlainSocket a2, b2;
  auto link2 = LossyLink::open(a2.local, b2.local, config);
  ASSERT_TRUE(link2.ok());
  for (int i = 0; i < 100; ++i) {
    a2.send(static_cast<uint8_t>(i), (*link2)->toward_b());
    std::this_thread::sleep_for(1ms);
  }
  auto got2 = b2.receive(settled(**link2, 100).forwarded);
  std::sort(got.begin(), got.end());
  std::sort(got2.begin(), got2.end());
  EXPECT_EQ(got, got2);
}

// Every datagram comes after the delay; by the seed some come twice, and
// nothing else is lost.
TEST(LossyLinkTest, DelaysAndDoublesByItsConfiguration) {
  PlainSocket a, b;
  LossyLinkConfig config;
  config.seed = 9;
  config.duplicate = 0.5;
  config.delay = 30ms;
  auto link = LossyLink::open(a.local, b.local, config);
  ASSERT_TRUE(link.ok());
  const auto start = std::chrono::steady_clock::now();
  a.send(0, (*link)->toward_b());
  ASSERT_EQ(b.receive(1).size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  for (int i = 1; i <= 50; ++i) {
    a.send(static_cast<uint8_t>(i), (*link)->toward_b());
    std::this_thread::sleep_for(1ms);
  }
  // Settled once the relay passed all 51 on and sent every copy.
  LossyLinkCounts c;
  EXPECT_TRUE(tolm_test::eventually(
      [&] {
        c = (*link)->counts();
        return c.forwarded >= 51 && c.forwarded == 51 + c.duplicated;
      },
      2s));
  EXPECT_GT(c.duplicated, 5u);
  EXPECT_EQ(c.dropped, 0u);
  auto got = b.receive(c.forwarded - 1);
  EXPECT_EQ(got.size(), c.forwarded - 1);
  std::sort(got.begin(), got.end());
  got.erase(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(got.size(), 50u);
}

}  // namespace
}  // namespace tolm_yro::testing
