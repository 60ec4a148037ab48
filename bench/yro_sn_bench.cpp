// The super-node ping on loopback beside a plain UDP echo, in the same run:
// - exchange: one ping exchange of a UDP ping session under a key the SN
//   has confirmed (no Exchange in the box): the SnPing built and sent by the
//   thread that starts the wait, answered by a minimal SN, decoded and
//   dispatched to the session, until the waiter's callback runs (on the
//   client's receive thread, where the ping client's own waiter runs);
//   against a plain datagram of the ping's size echoed between two sockets,
//   until the sender has read it back. Goal: the exchange's median at most
//   3 x the echo's (ratio = echo / exchange >= 0.33).
// - wait_online: a new SN list (a fresh key, so the first pings carry a
//   signed Exchange the SN verifies) until the ping clients are online.
// Wall-clock medians and 99th percentiles over alternating rounds; every
// side runs on real threads (receive threads, the stack's scheduler).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ref.h"
#include "yro_bench_identity.h"
#include "yro_bench_sn.h"

#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/ping.h"
#include "tolm_yro/stack/yro_stack.h"

namespace {

using namespace std::chrono_literals;
using tolm_base::Device;
using tolm_base::DeviceId;
using tolm_base::Endpoint;
using tolm_base::HalvoResult;
using tolm_yro::history::Keystore;
using tolm_yro::interface::UdpInterface;
using tolm_yro::protocol::PackageBox;
using PrivateKey = tolm_base::crypto::PrivateKey;
using Clock = std::chrono::steady_clock;

using yro_bench::Identity;
using yro_bench::BenchSn;
using yro_bench::loopback;
using yro_bench::SnForward;

Identity make_sn_identity(uint8_t seed) { return yro_bench::make_unsigned_identity(seed); }

// One-shot completion with a bounded wait; `at` is when it fired.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  Clock::time_point at{};
  void fire() {
    const auto t = Clock::now();
    std::lock_guard l(mu);
    at = t;
    set = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return set; });
  }
};

// The client: a stack with one loopback interface on a real scheduler. Ping
// answers go to the bench's session while one waits, else to the ping
// clients.
struct Client {
  Identity id = make_sn_identity(2);
  std::optional<tolm_yro::interface::NetListener> listener;
  tolm_yro::stack::YroStackRef stack;
  std::mutex mu;
  std::shared_ptr<tolm_yro::sn::PingSession> session;

  Client() {
    listener.emplace(*tolm_yro::interface::NetListener::open(id.id, tolm_yro::interface::UdpInterfaceConfig{},
                                                             {loopback()}, std::nullopt));
    tolm_yro::stack::YroStackParts parts{tolm_yro::stack::YroStackConfig{},
                                         id.device.clone(),
                                         Keystore(id.key, id.device.desc, tolm_yro::history::KeystoreConfig{}, nullptr),
                                         std::make_shared<tolm_yro::types::ThreadScheduler>()};
    parts.net_manager = std::make_shared<tolm_yro::interface::NetManager>(*listener);
    stack = *tolm_yro::stack::YroStack::create(std::move(parts));
    std::weak_ptr<tolm_yro::stack::YroStack> weak = stack;
    stack->sn_client().set_package_hook([this, weak](const PackageBox& box, const UdpInterface& iface,
                                                     const Endpoint& from) -> HalvoResult<void> {
      const auto* first = box.first_non_exchange();
      const auto* resp = first ? first->get_if<tolm_yro::protocol::SnPingResp>() : nullptr;
      auto s = weak.lock();
      if (resp == nullptr || !s) return {};
      std::shared_ptr<tolm_yro::sn::PingSession> waiting;
      {
        std::lock_guard l(mu);
        waiting = session;
      }
      if (waiting) (void)waiting->on_ping_resp(*resp, from);
      else s->sn_client().ping()->on_ping_resp(*resp, from, iface);
      return {};
    });
    stack->start_listener();
  }
  ~Client() {
    listener->stop();
    stack->sn_client().set_package_hook(nullptr);
  }
};

// A plain datagram sent and echoed back between two loopback sockets.
struct Echo {
  int a = -1;
  int b = -1;
  sockaddr_in b_addr{};
  std::atomic<bool> stop{false};
  std::thread echo;

  static int bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof(s)) != 0) std::abort();
    return fd;
  }
  Echo() : a(bound()), b(bound()) {
    socklen_t len = sizeof(b_addr);
    ::getsockname(b, reinterpret_cast<sockaddr*>(&b_addr), &len);
    echo = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop.load()) {
        pollfd p{b, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = ::recvfrom(b, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) (void)::sendto(b, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Echo() {
    stop = true;
    echo.join();
    ::close(a);
    ::close(b);
  }
  // One round trip of `bytes`, in seconds.
  double round_trip(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> in(65536);
    const auto t0 = Clock::now();
    (void)::sendto(a, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&b_addr), sizeof(b_addr));
    pollfd p{a, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return 1.0;
    (void)::recv(a, in.data(), in.size(), 0);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

double sn_percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * double(v.size() - 1) + 0.5));
  return v[i];
}

void BM_SnPing(benchmark::State& state) {
  const Identity sn_id = make_sn_identity(1);
  BenchSn sn(sn_id);
  auto forward = std::make_shared<SnForward>(&sn);
  sn.iface().start(forward);
  Client client;
  Echo echo;

  // Online once: the SN now holds a key of ours, which its answers confirm.
  auto online = [&]() -> double {
    auto done = std::make_shared<Done>();
    const auto t0 = Clock::now();
    auto set = client.stack->sn_client().reset_sn_list({sn.device()});
    set->wait_online([done](HalvoResult<tolm_yro::sn::SnStatus> r) {
      if (r.ok() && *r == tolm_yro::sn::SnStatus::Online) done->fire();
    });
    if (!done->wait(5000ms)) state.SkipWithError("not online");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The exchange a new outer endpoint brings is over before the next round.
    std::this_thread::sleep_for(20ms);
    return s;
  };
  (void)online();
  auto gen = client.stack->sn_client().gen_seq();
  auto base = tolm_yro::sn::UdpSession::create(
      client.stack->weak(), gen,
      tolm_yro::sn::UdpSessionParams{500ms, 5s, client.listener->udp()[0], client.id.device.clone(), sn.device(),
                                     {sn.iface().local()}, false});
  auto exchange = [&]() -> double {
    auto fresh = base->reset(std::nullopt, sn.iface().local());
    {
      std::lock_guard l(client.mu);
      client.session = fresh;
    }
    auto done = std::make_shared<Done>();
    const auto t0 = Clock::now();
    fresh->wait([done](HalvoResult<tolm_yro::sn::PingSessionResp> r) {
      if (r.ok()) done->fire();
    });
    const bool ok = done->wait(2000ms);
    const double s = ok ? std::chrono::duration<double>(done->at - t0).count() : 2.0;
    {
      std::lock_guard l(client.mu);
      client.session = nullptr;
    }
    if (!ok) state.SkipWithError("exchange unanswered");
    return s;
  };
  (void)exchange();  // the size of a ping box without an Exchange
  const std::vector<uint8_t> payload(std::max<size_t>(sn.last_ping_bytes(), 1), 0x5a);

  const int rounds = std::getenv("TOLM_BENCH_SN_ROUNDS") ? std::atoi(std::getenv("TOLM_BENCH_SN_ROUNDS")) : 50;
  std::vector<double> ex_s, echo_s, online_s;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (int i = 0; i < 20; ++i) {
        ex_s.push_back(exchange());
        echo_s.push_back(echo.round_trip(payload));
      }
      online_s.push_back(online());
    }
  }
  const double ex_med = bench_ref::median(ex_s) * 1e6;
  const double echo_med = bench_ref::median(echo_s) * 1e6;
  bench_ref::report(state, ex_med * 1e3, echo_med * 1e3);
  state.counters["exchange_med_us"] = ex_med;
  state.counters["exchange_p99_us"] = sn_percentile(ex_s, 0.99) * 1e6;
  state.counters["echo_med_us"] = echo_med;
  state.counters["echo_p99_us"] = sn_percentile(echo_s, 0.99) * 1e6;
  state.counters["online_med_us"] = bench_ref::median(online_s) * 1e6;
  state.counters["online_p99_us"] = sn_percentile(online_s, 0.99) * 1e6;
  state.counters["ping_bytes"] = static_cast<double>(payload.size());
  client.stack->sn_client().reset_sn_list({})->stop();
  sn.stop();
}

BENCHMARK(BM_SnPing)->Iterations(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
