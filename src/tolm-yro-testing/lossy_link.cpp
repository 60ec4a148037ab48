// The lossy link's relay thread and its two sockets.
#include "tolm_yro_testing/lossy_link.h"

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

#include "tolm_yro/interface/sock_addr.h"

namespace tolm_yro::testing {

using interface::SockAddr;
using interface::bound_addr;
using interface::to_sock_addr;
using tolm_base::Endpoint;
using tolm_base::HalvoError;
using tolm_base::HalvoResult;

namespace {
// Binds a UDP socket on the same IP as `like`, with port 0 so the kernel picks a free one. The
// caller owns the returned descriptor; -1 means failure.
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

// Once the thread runs, `rng` and `delayed` belong to it alone and need no lock; `counts` is also
// read from outside, so it is touched only under `mu`.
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

  // The thread is joined before the descriptors are closed, since it polls them until it ends. An
  // `Impl` dropped halfway through `open` has no thread and may still hold -1 descriptors, hence
  // both checks.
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
  // Ordered by `due` without sorting, because each entry gets the same delay on a steady clock;
  // checking the front is therefore enough.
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
    // Counts each copy, so a doubled datagram adds two here and one to `duplicated`.
    ++counts.forwarded;
  }

  void run() {
    std::vector<uint8_t> buf(65536);
    // At most one datagram per side is held back for reordering.
    std::optional<std::vector<uint8_t>> held[2];
    std::chrono::steady_clock::time_point held_at[2];
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      // The timeout keeps the timers moving without traffic: 5 ms is enough to notice an expired
      // hold, and 1 ms is used while delayed datagrams wait to fall due.
      int r = ::poll(p, 3, delayed.empty() ? 5 : 1);
      if (r < 0 && errno != EINTR) return;
      if (r > 0 && p[2].revents != 0) return;
      for (int side = 0; side < 2; ++side) {
        if (r > 0 && (p[side].revents & POLLIN) != 0) {
          ssize_t n = ::recv(fds[side], buf.data(), buf.size(), MSG_DONTWAIT);
          if (n >= 0) {
            std::vector<uint8_t> d(buf.begin(), buf.begin() + n);
            // Both numbers are drawn for each datagram, even one that is dropped, so changing
            // `loss` or `reorder` does not shift the later draws of a seed.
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
              // The newer datagram goes first, which makes the swap: if 1 is held and 2 passes,
              // they leave as 2, 1. A datagram that is dropped does not release the held one.
              forward(side, d);
              if (held[side]) {
                forward(side, *held[side]);
                held[side].reset();
              }
            }
          }
        }
        // Without later traffic nothing would overtake the held datagram, so it is let go after
        // `hold_limit`.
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
    // Side 0 sits on B's IP and side 1 on A's, so each peer sees the other's IP with a relay port.
    // An early return destroys `impl`, which closes whatever was opened.
    impl->fds[side] = bind_relay(side == 0 ? b : a);
    if (impl->fds[side] < 0) return HalvoError::from_errno(errno);
    auto at = bound_addr(impl->fds[side]);
    if (!at) return HalvoError::from_errno(errno);
    impl->relay[side] = Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *at);
  }
  // Must exist before the thread starts, because `run` copies the descriptors into its poll set
  // once.
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return HalvoError::from_errno(errno);
  // The pointer stays valid when `impl` is moved into the link: the object itself stays put, and
  // its destructor joins the thread.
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

}  // namespace tolm_yro::testing
