// Set-up latency of a stream over a tunnel that is already active: the
// connect by the package way (SYN, the listener's pre-accepted stream, its
// confirm, the SYN+ACK), then a 1-byte echo, between two stacks on
// loopback with the stack's own stream managers and builders; beside a
// kernel TCP connect and 1-byte echo on loopback in the same run. The first
// connect builds the tunnel and is not counted. Wall clock per round:
// own_median_us, own_p99_us, ref_median_us, ref_p99_us, ratio = ref / own
// (medians).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ref.h"
#include "yro_bench_identity.h"

#include "tolm_base/log/log.h"
#include "tolm_test/wake.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/manager.h"

namespace {

using namespace std::chrono_literals;
using tolm_base::Device;
using tolm_base::Endpoint;
using tolm_yro::stream::StreamGuard;
using tolm_yro::stream::Waker;
using yro_bench::Identity;

size_t setup_rounds() {
  const char* v = std::getenv("TOLM_BENCH_SETUP_ROUNDS");
  return v != nullptr ? static_cast<size_t>(std::atoi(v)) : 200;
}

// A thread's waits on tolm_test::Wake, whose state the wakers share (a
// stream keeps the last waker it was given and may run it after its poller
// has gone on or returned), each bounded.
void wait_a_while(tolm_test::Wake& w) { (void)w.wait(std::chrono::steady_clock::now() + 50ms); }

Device setup_signed_device(const Identity& id, std::vector<Endpoint> endpoints) {
  Device d = id.device.clone();
  d.body->content.endpoints = std::move(endpoints);
  d.body->update_time = tolm_base::halvo_time_now();
  auto hash = d.body->raw_hash_value();
  auto sign = id.key.sign(hash->as_slice(), tolm_base::crypto::SignatureSource());
  d.signs.set_body_sign(*sign);
  return d;
}

struct SetupSide {
  Identity me;
  std::shared_ptr<tolm_yro::interface::NetManager> net;
  tolm_yro::stack::YroStackRef stack;

  explicit SetupSide(uint8_t seed) : me(yro_bench::make_unsigned_identity(seed)) {
    me.device = setup_signed_device(me, {});
    auto listener = tolm_yro::interface::NetListener::open(me.id, tolm_yro::interface::UdpInterfaceConfig{},
                                                           {yro_bench::loopback()}, std::nullopt);
    if (!listener) std::abort();
    net = std::make_shared<tolm_yro::interface::NetManager>(*listener);
    tolm_yro::stack::YroStackParts parts{
        tolm_yro::stack::YroStackConfig{},
        me.device.clone(),
        tolm_yro::history::Keystore(me.key, me.device.desc, tolm_yro::history::KeystoreConfig{}, nullptr),
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        net};
    auto s = tolm_yro::stack::YroStack::create(std::move(parts));
    if (!s) std::abort();
    stack = *s;
    stack->start_listener();
  }
  ~SetupSide() {
    for (const auto& u : net->listener().udp()) u.stop();
  }
  tolm_yro::stream::StreamManager& streams() const { return stack->stream_manager(); }
  Endpoint local() const { return net->listener().udp().front().local(); }
};

// B's side: takes every stream its listener gets, confirms it, and sends
// back the byte it reads.
class EchoServer {
 public:
  explicit EchoServer(SetupSide& side) {
    auto l = side.streams().listen(80);
    if (!l) std::abort();
    listener_.emplace(std::move(*l));
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    stop_ = true;
    signal_.waker()();
    thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      auto next = listener_->poll_next(signal_.waker());
      if (next.is_pending()) {
        wait_a_while(signal_);
        continue;
      }
      if (!next.value()) return;
      StreamGuard guard = next.value()->stream;
      guard->confirm({}, [](tolm_base::HalvoResult<void>) {});
      uint8_t byte = 0;
      const auto limit = std::chrono::steady_clock::now() + 2s;
      while (!stop_ && std::chrono::steady_clock::now() < limit) {
        auto r = guard.poll_read(signal_.waker(), std::span<uint8_t>(&byte, 1));
        if (r.is_ready() && r.value() == 1) {
          (void)guard.poll_write([] {}, std::span<const uint8_t>(&byte, 1));
          break;
        }
        if (!r.is_pending()) break;
        wait_a_while(signal_);
      }
    }
  }

  std::optional<tolm_yro::stream::StreamListenerGuard> listener_;
  tolm_test::Wake signal_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One connect and echo from A; its wall time in µs, negative when it failed
// or took over 2 s.
double one_setup(SetupSide& a, const tolm_yro::tunnel::BuildTunnelParams& params) {
  tolm_test::Wake s;
  std::mutex mu;
  std::optional<tolm_base::HalvoResult<StreamGuard>> got;
  const auto t0 = std::chrono::steady_clock::now();
  const auto limit = t0 + 2s;
  a.streams().connect(80, {'q'}, params, [&](tolm_base::HalvoResult<StreamGuard> r) {
    {
      std::lock_guard lock(mu);
      got = std::move(r);
    }
    s.waker()();
  });
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (got) break;
    }
    if (std::chrono::steady_clock::now() > limit) return -1;
    wait_a_while(s);
  }
  if (!got->ok()) return -1;
  StreamGuard guard = **got;
  const uint8_t out = 0x2a;
  if (!guard.poll_write([] {}, std::span<const uint8_t>(&out, 1)).is_ready()) return -1;
  uint8_t back = 0;
  while (std::chrono::steady_clock::now() < limit) {
    auto r = guard.poll_read(s.waker(), std::span<uint8_t>(&back, 1));
    if (r.is_ready() && r.value() == 1)
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (!r.is_pending()) return -1;
    wait_a_while(s);
  }
  return -1;
}

// Kernel TCP: connect, one byte there and back; the server accepts and
// echoes on a thread of its own.
class KernelEcho {
 public:
  KernelEcho() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr_);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof(addr_)) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0)
      std::abort();
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        uint8_t b = 0;
        if (::recv(c, &b, 1, 0) == 1) (void)::send(c, &b, 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~KernelEcho() {
    stop_ = true;
    (void)one();  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  double one() {
    const auto t0 = std::chrono::steady_clock::now();
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    double us = -1;
    uint8_t b = 0x2a;
    if (::connect(c, reinterpret_cast<const sockaddr*>(&addr_), sizeof(addr_)) == 0 &&
        ::send(c, &b, 1, MSG_NOSIGNAL) == 1 && ::recv(c, &b, 1, 0) == 1)
      us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    ::close(c);
    return us;
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_StreamSetupPackageWay(benchmark::State& state) {
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Off);
  SetupSide a(31);
  SetupSide b(32);
  EchoServer server(b);
  KernelEcho kernel;
  Endpoint there = b.local();
  there.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
  const Device primed = setup_signed_device(b.me, {there});
  const tolm_yro::tunnel::BuildTunnelParams params{primed.desc, std::nullopt, primed};
  // The first connect builds the tunnel.
  if (one_setup(a, params) < 0) {
    state.SkipWithError("the first connect failed");
    return;
  }
  std::vector<double> own, ref;
  size_t failed = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < setup_rounds(); ++i) {
      const double t = one_setup(a, params);
      if (t < 0)
        ++failed;
      else
        own.push_back(t);
      ref.push_back(kernel.one());
    }
  }
  if (own.empty()) {
    state.SkipWithError("no connect succeeded");
    return;
  }
  state.counters["own_median_us"] = bench_ref::median(own);
  state.counters["own_p99_us"] = p99(own);
  state.counters["ref_median_us"] = bench_ref::median(ref);
  state.counters["ref_p99_us"] = p99(ref);
  state.counters["ratio"] = bench_ref::median(ref) / bench_ref::median(own);
  state.counters["failed"] = static_cast<double>(failed);
  state.SetLabel("ref: kernel TCP connect and 1-byte echo on loopback");
}

}  // namespace

BENCHMARK(BM_StreamSetupPackageWay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
