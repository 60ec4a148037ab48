// Goodput of a package stream: two streams over UDP sockets on loopback,
// SessionData encoded and decoded as on the wire, each side's timer on a
// scheduler thread of its own (as two stacks have), the user's writes and
// reads on threads of their own; beside plain TCP on loopback moving the
// same bytes in 64 KiB writes. The stream's design caps it near one receive
// window (256 KiB) per round trip plus one tick, so its figure is also put
// beside that ceiling, and beside plain UDP sockets carrying the same
// datagrams the same way (one sendto each, or batches) with at most a window
// of them unread: what the kernel allows without any of the stream's work.
// A third loss-free row carries the streams the way a stack does: each
// side's UDP tunnel and interface, boxes under the pair's key, a turn's
// packages sealed together and handed to the kernel in one list, received
// and decrypted by the interface's receive thread.
// Loss is drawn at the sender from a seeded source. Wall clock, alternating
// rounds, medians: own_MBps, ref_MBps, ratio = own / ref, ceiling_MBps,
// ceiling_ratio = own / ceiling, udp_MBps, udp_ratio = own / udp.
// The loss rows (BM_PackageStreamLoss) put each loss, with or without a
// delay added each way at the receiver, beside the same transfer loss-free
// over the same delay, and count what the sender resent (resent_pct, per
// hundred segments of the transfer).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ref.h"
#include "yro_bench_identity.h"
#include "tolm_base/log/log.h"
#include "tolm_test/wake.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/stream/package/package_stream.h"
#include "tolm_yro/tunnel/udp.h"

namespace {

using namespace tolm_yro;
using namespace std::chrono_literals;
using protocol::SessionData;
using stream::package::PackageStream;
using stream::package::PackageStreamHost;
using stream::package::Waker;

size_t transfer_bytes() {
  const char* v = std::getenv("TOLM_BENCH_PACKAGE_MIB");
  return (v != nullptr ? static_cast<size_t>(std::atoi(v)) : 32) << 20;
}

int udp_socket(sockaddr_in& bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return fd;
}

// One side: its socket, the peer's address, a receive thread that decodes
// each datagram as one SessionData for the stream.
class UdpHost final : public PackageStreamHost {
 public:
  static constexpr size_t kBatch = 32;

  UdpHost(double loss, uint64_t seed, bool batched, std::chrono::microseconds delay = {})
      : batched_(batched), loss_(loss), delay_(delay), rng_(seed) {
    fd_ = udp_socket(local_);
  }
  ~UdpHost() override {
    stop();
    ::close(fd_);
  }
  // Before the streams go: the receive thread may hold one last.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string text() const override { return "bench"; }
  tolm_base::Endpoint local_endpoint() const override { return {}; }
  tolm_base::Endpoint remote_endpoint() const override { return {}; }
  bool tunnel_active() const override { return true; }
  void on_break(const tolm_base::HalvoError&) override { broke = true; }
  void on_closed() override {}

  void send_package(const SessionData& p) override {
    SessionData copy = p;
    send_packages(std::span<SessionData>(&copy, 1));
  }

  // One datagram a package, encoded as the first package of a box (its
  // command byte, then its flags and fields); with batching, up to kBatch
  // datagrams in one sendmmsg, else one sendto each.
  void send_packages(std::span<SessionData> packages) override {
    std::lock_guard lock(send_mu_);
    size_t n = 0;
    for (const auto& p : packages) {
      if (p.is_flags_contain(stream::package::kDataFlag)) ++data_sent;
      if (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) continue;
      protocol::MergeContext ctx;
      auto rest = p.raw_encode_with_context(out_[n], ctx, protocol::Role::First);
      if (!rest) continue;
      iov_[n] = {out_[n].data(), out_[n].size() - rest->size()};
      if (!batched_) {
        ::sendto(fd_, iov_[n].iov_base, iov_[n].iov_len, 0, reinterpret_cast<const sockaddr*>(&peer_),
                 sizeof(peer_));
        continue;
      }
      if (++n == kBatch) flush(n);
    }
    flush(n);
  }

  void run(const std::shared_ptr<PackageStream>& stream, const sockaddr_in& peer) {
    peer_ = peer;
    std::weak_ptr<PackageStream> weak = stream;
    // As the UDP interface receives: up to kBatch queued datagrams a call;
    // with a delay, each is held until its time has come.
    thread_ = std::thread([this, weak] {
      std::vector<std::array<uint8_t, 2048>> bufs(kBatch);
      std::array<iovec, kBatch> iov;
      std::array<mmsghdr, kBatch> msgs{};
      for (size_t i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> held;
      auto deliver = [&weak](std::span<const uint8_t> d) {
        if (d.size() < 1) return;
        auto s = weak.lock();
        if (!s) return;
        protocol::MergeMap map;
        auto p = SessionData::raw_decode_with_context(d.subspan(1), map, protocol::Role::First);
        if (p) (void)s->on_session_data(p->first);
      };
      pollfd p{fd_, POLLIN, 0};
      while (!stop_) {
        int wait_ms = 20;
        if (!held.empty()) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(held.front().first - std::chrono::steady_clock::now());
          wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 20));
        }
        if (::poll(&p, 1, wait_ms) > 0) {
          for (;;) {
            int got = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (got <= 0) break;
            const auto due = std::chrono::steady_clock::now() + delay_;
            for (int i = 0; i < got; ++i) {
              std::span<const uint8_t> d(bufs[i].data(), msgs[i].msg_len);
              if (delay_.count() == 0) {
                deliver(d);
              } else {
                held.emplace_back(due, std::vector<uint8_t>(d.begin(), d.end()));
              }
            }
          }
        }
        const auto now = std::chrono::steady_clock::now();
        while (!held.empty() && held.front().first <= now) {
          deliver(held.front().second);
          held.pop_front();
        }
      }
    });
  }

  sockaddr_in local_{};
  std::atomic<bool> broke{false};
  std::atomic<uint64_t> data_sent{0};

 private:
  void flush(size_t& n) {
    std::array<mmsghdr, kBatch> msgs{};
    for (size_t i = 0; i < n; ++i) {
      msgs[i].msg_hdr.msg_name = &peer_;
      msgs[i].msg_hdr.msg_namelen = sizeof(peer_);
      msgs[i].msg_hdr.msg_iov = &iov_[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t at = 0; at < n;) {
      int sent = ::sendmmsg(fd_, msgs.data() + at, static_cast<unsigned>(n - at), 0);
      if (sent <= 0) break;
      at += static_cast<size_t>(sent);
    }
    n = 0;
  }

  int fd_ = -1;
  sockaddr_in peer_{};
  bool batched_;
  std::array<std::array<uint8_t, 1600>, kBatch> out_;
  std::array<iovec, kBatch> iov_;
  double loss_;
  std::chrono::microseconds delay_;
  std::mutex send_mu_;
  std::mt19937_64 rng_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One side as a stack carries it: its UDP interface with a receive thread,
// a key store that knows the pair's key, and an Active UDP tunnel to the
// other side, whose SessionData go to the stream.
class TunnelHost final : public PackageStreamHost,
                         public interface::UdpStackHooks,
                         public tunnel::TunnelOwner,
                         public std::enable_shared_from_this<TunnelHost> {
 public:
  explicit TunnelHost(uint8_t seed)
      : me_(yro_bench::make_unsigned_identity(seed)),
        keystore_(me_.key, me_.device.desc, history::KeystoreConfig{}, nullptr),
        iface_(*interface::UdpInterface::bind(yro_bench::loopback(), std::nullopt, std::nullopt, {})) {}
  ~TunnelHost() override { stop(); }
  // The receive thread ends; the tunnel, Dead, lets go of this owner.
  void stop() {
    iface_.stop();
    if (tunnel_) tunnel_->reset();
  }

  // Both sides under `key`; the tunnel Active, the receive thread on.
  void connect(TunnelHost& peer, const history::MixAesKey& key, const std::shared_ptr<PackageStream>& s) {
    peer_id_ = peer.me_.id;
    keystore_.add_key(key, peer_id_);
    stream_ = s;
    tunnel_ = tunnel::UdpTunnel::create(shared_from_this(), iface_, peer.iface_.local(), tunnel::ProxyType::none());
    (void)tunnel_->active(key, false, 7);
    tunnel_->prove_remote_for_test();
    iface_.start(weak_from_this());
  }

  // ---- PackageStreamHost: as the stream container's host does ----
  std::string text() const override { return "bench"; }
  tolm_base::Endpoint local_endpoint() const override { return tunnel_->local(); }
  tolm_base::Endpoint remote_endpoint() const override { return tunnel_->remote(); }
  bool tunnel_active() const override { return tunnel_->state().is_active(); }
  void on_break(const tolm_base::HalvoError&) override { broke = true; }
  void on_closed() override {}
  void send_package(const SessionData& p) override { (void)tunnel_->send_package(protocol::DynamicPackage(p)); }
  void send_packages(std::span<SessionData> packages) override {
    std::vector<protocol::DynamicPackage> list;
    list.reserve(packages.size());
    for (auto& p : packages) list.emplace_back(std::move(p));
    (void)tunnel_->send_packages(list);
  }

  // ---- UdpStackHooks ----
  const history::Keystore& keystore() const override { return keystore_; }
  tolm_base::DeviceId local_device_id() const override { return me_.id; }
  std::shared_ptr<types::Scheduler> scheduler() const override { return scheduler_; }
  tolm_base::HalvoResult<void> on_udp_raw_data(const interface::UdpInterface&, const tolm_base::Endpoint&,
                                               const protocol::BoxKeyLookup::Found&,
                                               std::span<const uint8_t>) override {
    return {};
  }
  tolm_base::HalvoResult<void> on_udp_package_box(protocol::PackageBox&& box, const interface::UdpInterface&,
                                                  const tolm_base::Endpoint&) override {
    return tunnel_->on_package_box(std::move(box));
  }

  // ---- TunnelOwner ----
  std::string to_string() const override { return "bench"; }
  tolm_base::DeviceId remote() const override { return peer_id_; }
  const stack::TunnelConfig& config() const override { return config_; }
  tolm_base::Device local_device() const override { return me_.device; }
  // Every description is taken: what is measured here is the tunnel.
  tolm_base::HalvoResult<void> verify_body(const tolm_base::Device&) const override { return {}; }
  void on_tunnel_state(const tunnel::DynamicTunnel&, tunnel::TunnelState, tunnel::TunnelState) override {}
  tolm_base::HalvoResult<void> on_syn_tunnel(const protocol::SynTunnel&) override { return {}; }
  tolm_base::HalvoResult<void> on_ack_tunnel(const protocol::AckTunnel&) override { return {}; }
  tolm_base::HalvoResult<void> on_datagram(protocol::Datagram) override { return {}; }
  tolm_base::HalvoResult<void> on_session_data(SessionData d) override {
    if (auto s = stream_.lock()) return s->on_session_data(d);
    return {};
  }
  tolm_base::HalvoResult<void> on_udp_tcp_syn_connection(protocol::TcpSynConnection) override { return {}; }
  tolm_base::HalvoResult<void> on_raw_data(std::span<const uint8_t>) override { return {}; }

  std::atomic<bool> broke{false};

 private:
  yro_bench::Identity me_;
  history::Keystore keystore_;
  interface::UdpInterface iface_;
  std::shared_ptr<types::Scheduler> scheduler_ = std::make_shared<types::ThreadScheduler>();
  stack::TunnelConfig config_;
  tolm_base::DeviceId peer_id_;
  std::weak_ptr<PackageStream> stream_;
  std::shared_ptr<tunnel::UdpTunnel> tunnel_;
};

// A waker that a thread waits on.
// The signal is tolm_test::Wake, whose state the wakers share: a stream
// keeps the last waker it was given and may run it after its poller has
// gone on or returned (the hosts' receive threads still deliver after the
// transfer ends). Each wait is bounded.
void wait_a_while(tolm_test::Wake& w) { (void)w.wait(std::chrono::steady_clock::now() + 50ms); }

// Seconds to move `bytes` from stream a to stream b, whose hosts report a
// break through the flags.
double transfer_seconds(size_t bytes, PackageStream& a_stream, PackageStream& b_stream,
                        const std::atomic<bool>& a_broke, const std::atomic<bool>& b_broke) {
  auto* a = &a_stream;
  auto* b = &b_stream;
  std::vector<uint8_t> data(1 << 16, 0x5a);
  double secs = bench_ref::seconds_of([&] {
    std::thread writer([&] {
      tolm_test::Wake s;
      size_t sent = 0;
      while (sent < bytes && !a_broke) {
        auto r = a->poll_write(s.waker(), std::span<const uint8_t>(data).first(std::min(data.size(), bytes - sent)));
        if (r.is_ready()) {
          sent += r.value;
        } else if (r.is_error()) {
          break;
        } else {
          wait_a_while(s);
        }
      }
    });
    tolm_test::Wake s;
    std::vector<uint8_t> buf(1 << 16);
    size_t got = 0;
    while (got < bytes && !b_broke) {
      auto r = b->poll_read(s.waker(), std::span<uint8_t>(buf).first(std::min<size_t>(buf.size(), bytes - got)));
      if (r.is_pending()) {
        wait_a_while(s);
        continue;
      }
      if (r.is_error()) break;
      got += r.value;
    }
    writer.join();
  });
  return secs;
}

struct HostRun {
  double seconds = 0;
  uint64_t data_sent = 0;  // data segments the sender handed on, resends included
};

// Moves `bytes` from one stream to the other over the bench's own UDP
// hosts, each delaying what it receives by `delay`.
HostRun package_stream_run(size_t bytes, double loss, bool batched, std::chrono::microseconds delay) {
  auto scheduler_a = std::make_shared<types::ThreadScheduler>();
  auto scheduler_b = std::make_shared<types::ThreadScheduler>();
  auto ha = std::make_shared<UdpHost>(loss, 1, batched, delay);
  auto hb = std::make_shared<UdpHost>(loss, 2, batched, delay);
  stack::StreamConfig config;
  auto a = PackageStream::create(ha, scheduler_a, config, types::IncreaseId(1), types::IncreaseId(2));
  auto b = PackageStream::create(hb, scheduler_b, config, types::IncreaseId(2), types::IncreaseId(1));
  ha->run(a, hb->local_);
  hb->run(b, ha->local_);
  a->start();
  b->start();
  HostRun out;
  out.seconds = transfer_seconds(bytes, *a, *b, ha->broke, hb->broke);
  out.data_sent = ha->data_sent;
  ha->stop();
  hb->stop();
  return out;
}

double package_stream_seconds(size_t bytes, double loss, bool batched) {
  return package_stream_run(bytes, loss, batched, {}).seconds;
}

// The same over each side's UDP tunnel and interface.
double tunnel_stream_seconds(size_t bytes) {
  auto scheduler_a = std::make_shared<types::ThreadScheduler>();
  auto scheduler_b = std::make_shared<types::ThreadScheduler>();
  auto ha = std::make_shared<TunnelHost>(1);
  auto hb = std::make_shared<TunnelHost>(2);
  stack::StreamConfig config;
  auto a = PackageStream::create(ha, scheduler_a, config, types::IncreaseId(1), types::IncreaseId(2));
  auto b = PackageStream::create(hb, scheduler_b, config, types::IncreaseId(2), types::IncreaseId(1));
  std::array<uint8_t, 48> x{}, y{};
  for (size_t i = 0; i < 48; ++i) {
    x[i] = static_cast<uint8_t>(i * 3);
    y[i] = static_cast<uint8_t>(i * 5 + 1);
  }
  const history::MixAesKey key{tolm_base::crypto::aes::AesKey(x), tolm_base::crypto::aes::AesKey(y)};
  ha->connect(*hb, key, a);
  hb->connect(*ha, key, b);
  a->start();
  b->start();
  const double secs = transfer_seconds(bytes, *a, *b, ha->broke, hb->broke);
  ha->stop();
  hb->stop();
  return secs;
}

// Seconds for plain UDP sockets to carry the datagrams of `bytes` (full
// segments encoded as the stream sends them), the sender keeping at most one
// window of them beyond what the receiver counted; a datagram the kernel
// drops would stall it, so a stall of 200 ms ends the round.
double udp_seconds(size_t bytes, bool batched) {
  constexpr size_t kBatch = UdpHost::kBatch;
  sockaddr_in to{}, from{};
  int rx = udp_socket(to);
  int tx = udp_socket(from);
  SessionData seg;
  seg.flags = stream::package::kDataFlag;
  seg.stream_pos = bytes;
  seg.send_time = 13'000'000'000'000'000;
  seg.payload = protocol::TailedOwnedData(std::vector<uint8_t>(stream::package::kSegment, 0x5a));
  std::array<uint8_t, 1600> dgram;
  protocol::MergeContext ctx;
  auto rest = seg.raw_encode_with_context(dgram, ctx, protocol::Role::First);
  const size_t len = rest ? dgram.size() - rest->size() : 1320;
  const size_t total = (bytes + stream::package::kSegment - 1) / stream::package::kSegment;
  const size_t window = 262144 / stream::package::kSegment;
  std::atomic<size_t> got{0};
  std::atomic<bool> stop{false};
  double secs = bench_ref::seconds_of([&] {
    std::thread reader([&] {
      std::vector<std::array<uint8_t, 2048>> bufs(kBatch);
      std::array<iovec, kBatch> iov;
      std::array<mmsghdr, kBatch> msgs{};
      for (size_t i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      pollfd p{rx, POLLIN, 0};
      while (got < total && !stop) {
        if (::poll(&p, 1, 20) <= 0) continue;
        int n = ::recvmmsg(rx, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n > 0) got += static_cast<size_t>(n);
      }
    });
    std::array<iovec, kBatch> iov;
    std::array<mmsghdr, kBatch> msgs{};
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {dgram.data(), len};
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof(to);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t sent = 0;
    auto stalled_since = std::chrono::steady_clock::now();
    while (sent < total) {
      size_t room = window - std::min(window, sent - std::min(sent, got.load()));
      if (room == 0) {
        if (std::chrono::steady_clock::now() - stalled_since > 200ms) break;
        std::this_thread::yield();
        continue;
      }
      stalled_since = std::chrono::steady_clock::now();
      size_t n = std::min({room, total - sent, batched ? kBatch : size_t{1}});
      if (batched) {
        int m = ::sendmmsg(tx, msgs.data(), static_cast<unsigned>(n), 0);
        if (m > 0) sent += static_cast<size_t>(m);
      } else if (::sendto(tx, dgram.data(), len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) > 0) {
        ++sent;
      }
    }
    stop = sent < total;
    reader.join();
  });
  ::close(rx);
  ::close(tx);
  return secs;
}

double tcp_seconds(size_t bytes) {
  int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(lst, 1);
  socklen_t len = sizeof(a);
  ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int s = ::accept(lst, nullptr, nullptr);
  std::vector<uint8_t> data(1 << 16, 0x5a);
  double secs = bench_ref::seconds_of([&] {
    std::thread writer([&] {
      size_t sent = 0;
      while (sent < bytes) {
        ssize_t n = ::send(c, data.data(), std::min(data.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    });
    std::vector<uint8_t> buf(1 << 16);
    size_t got = 0;
    while (got < bytes) {
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writer.join();
  });
  ::close(c);
  ::close(s);
  ::close(lst);
  return secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_PackageStreamGoodput(benchmark::State& state) {
  // A re-poll after a missed wake-up logs a refusal; the figure wants none.
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Off);
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const bool batched = state.range(1) != 0;
  const bool through_tunnel = state.range(1) == 2;
  // Each loss waits for an rto: lossy rounds move an eighth.
  const size_t bytes = loss > 0 ? transfer_bytes() / 8 : transfer_bytes();
  std::vector<double> own, ref, udp;
  for (auto _ : state) {
    const double own_secs = through_tunnel ? tunnel_stream_seconds(bytes) : package_stream_seconds(bytes, loss, batched);
    own.push_back(static_cast<double>(bytes) / own_secs / 1e6);
    double ref_secs = loss > 0 ? package_stream_seconds(bytes, 0, batched) : tcp_seconds(bytes);
    ref.push_back(static_cast<double>(bytes) / ref_secs / 1e6);
    if (loss == 0) udp.push_back(static_cast<double>(bytes) / udp_seconds(bytes, batched) / 1e6);
  }
  // One receive window per tick (the round trip on loopback is far below it).
  const double ceiling = 262144.0 / 1e-3 / 1e6;
  state.counters["own_MBps"] = median(own);
  state.counters["ref_MBps"] = median(ref);
  state.counters["ratio"] = median(own) / median(ref);
  state.counters["ceiling_MBps"] = ceiling;
  state.counters["ceiling_ratio"] = median(own) / ceiling;
  if (!udp.empty()) {
    state.counters["udp_MBps"] = median(udp);
    state.counters["udp_ratio"] = median(own) / median(udp);
  }
  std::string label = through_tunnel ? "UDP tunnel, list send; " : batched ? "sendmmsg; " : "sendto each; ";
  state.SetLabel(label + (loss > 0 ? "ref: the same stream without loss" : "ref: kernel TCP on loopback"));
}

}  // namespace

// Args: loss in percent, datagrams handed to the kernel in batches (1) or one
// at a time (0) by the bench's own hosts, or (2) each side's UDP tunnel and
// interface, one list a turn (its plain UDP figure is of batches).
BENCHMARK(BM_PackageStreamGoodput)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({1, 0})
    ->Args({5, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Loss in tenths of a percent, with (1) or without (0) 20 ms added each way:
// each run beside the same transfer over the same delay without loss, in
// alternating rounds.
void BM_PackageStreamLoss(benchmark::State& state) {
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Off);
  const double loss = static_cast<double>(state.range(0)) / 1000.0;
  const auto delay = state.range(1) != 0 ? std::chrono::microseconds(20'000) : std::chrono::microseconds(0);
  // A window a round trip with the delay: a few MiB take seconds.
  const size_t bytes = std::max<size_t>(transfer_bytes() / (delay.count() > 0 ? 16 : 8), 256 << 10);
  const double segments = static_cast<double>((bytes + stream::package::kSegment - 1) / stream::package::kSegment);
  std::vector<double> own, ref, resent;
  for (auto _ : state) {
    const HostRun r = package_stream_run(bytes, loss, false, delay);
    own.push_back(static_cast<double>(bytes) / r.seconds / 1e6);
    resent.push_back(100.0 * (static_cast<double>(r.data_sent) - segments) / segments);
    ref.push_back(static_cast<double>(bytes) / package_stream_run(bytes, 0, false, delay).seconds / 1e6);
  }
  state.counters["own_MBps"] = median(own);
  state.counters["ref_MBps"] = median(ref);
  state.counters["ratio"] = median(own) / median(ref);
  state.counters["resent_pct"] = median(resent);
  state.SetLabel(fmt::format("{:.1f} % loss, {} ms each way; ref: the same without loss", loss * 100,
                             delay.count() / 1000));
}

BENCHMARK(BM_PackageStreamLoss)
    ->ArgsProduct({{0, 1, 10, 50}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
