// The UDP tunnel on loopback beside plain UDP sockets, in the same run:
// - round trip: a 1024-byte Datagram package sent through an Active tunnel
//   and echoed back through the peer's tunnel, against a 1024-byte datagram
//   echoed between two plain sockets (ratio = plain time / tunnel time;
//   goal 0.8);
// - throughput: 1400-byte Datagram packages with at most 64 in flight,
//   against plain datagrams of the same size under the same window
//   (ratio = tunnel rate / plain rate; goal 0.8); one package a call
//   against one sendto each, and (list) as many as the window has room for
//   in one call, the tunnel's list send against one sendmmsg, plain and
//   (2) with entries the kernel cuts into datagrams, as the list send's;
// - handshake: a new tunnel's signed [Exchange, SynTunnel] box until its
//   AckTunnel made it Active, beside one sign, one verify and one key-block
//   decrypt (ratio = their sum / handshake time).
// Times are wall-clock medians of alternating rounds. Both sides have the
// same threads: the caller sends, the peer's receive thread echoes or
// counts, and a round trip's answer is taken by the sender's receive thread,
// which tells the waiting caller through the same counter. The plain
// receive threads wait and read as the interface's do: poll on the socket
// and a stop eventfd with the same bound, then one recvmmsg of the same
// batch into slots of the same size with room for the coalescing note,
// on a socket that asks the kernel to coalesce (a buffer of several
// datagrams is split as the interface splits it). load1 is the machine's
// one-minute load average at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ref.h"
#include "yro_bench_identity.h"

#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/protocol/keystore_lookup.h"
#include "tolm_yro/tunnel/udp.h"

namespace {

using namespace std::chrono_literals;
using tolm_base::Device;
using tolm_base::DeviceId;
using tolm_base::Endpoint;
using tolm_base::HalvoResult;
using tolm_yro::history::Keystore;
using tolm_yro::history::MixAesKey;
using tolm_yro::interface::UdpInterface;
using tolm_yro::interface::UdpStackHooks;
using tolm_yro::protocol::BoxKeyLookup;
using tolm_yro::protocol::PackageBox;
using tolm_yro::tunnel::DynamicTunnel;
using tolm_yro::tunnel::TunnelState;
using tolm_yro::tunnel::UdpTunnel;
using PrivateKey = tolm_base::crypto::PrivateKey;

using yro_bench::Identity;
using yro_bench::loopback;

Identity make_udp_identity(uint8_t seed) { return yro_bench::make_unsigned_identity(seed); }

// Events seen by a receive thread, waited for by the caller: the count is
// an atomic the receive thread bumps; the lock and condition are touched
// only while somebody waits.
class Events {
 public:
  void bump() {
    count_.fetch_add(1);
    if (waiters_.load() > 0) {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    }
  }
  uint64_t count() const { return count_.load(); }
  // Waits (at most 2 s) until the count reached n.
  bool wait(uint64_t n) {
    if (count_.load() >= n) return true;
    waiters_.fetch_add(1);
    std::unique_lock lock(mu_);
    const bool ok = cv_.wait_for(lock, 2s, [&] { return count_.load() >= n; });
    waiters_.fetch_sub(1);
    return ok;
  }

 private:
  std::atomic<uint64_t> count_{0};
  std::atomic<int> waiters_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// The handshake row opens a key block a handshake, some 140 in a run from
// one address and faster than the interface's default rate for an address
// (100 a second, as many at once): past it the receiver drops the box
// unopened and the handshake is lost. The rate stays in the receive path,
// with room for the bench's pace.
tolm_yro::interface::UdpInterfaceConfig bench_udp_config() {
  tolm_yro::interface::UdpInterfaceConfig c;
  c.key_blocks_per_second = 1000000;
  return c;
}

// One side: an identity, its key store and interface, and the tunnel to the
// other side, found by the sender's endpoint. Datagram packages are echoed
// or counted.
class UdpSide final : public UdpStackHooks,
                      public tolm_yro::tunnel::TunnelOwner,
                      public std::enable_shared_from_this<UdpSide> {
 public:
  explicit UdpSide(uint8_t seed)
      : me(make_udp_identity(seed)),
        keystore_(me.key, me.device.desc, tolm_yro::history::KeystoreConfig{}, nullptr),
        iface(*UdpInterface::bind(loopback(), std::nullopt, std::nullopt, bench_udp_config())) {}
  ~UdpSide() override { iface.stop(); }

  void connect_to(UdpSide& other) {
    peer_id = other.me.id;
    peer_ep = other.iface.local();
    iface.start(weak_from_this());
  }
  std::shared_ptr<UdpTunnel> new_tunnel() {
    auto t = UdpTunnel::create(shared_from_this(), iface, peer_ep, tolm_yro::tunnel::ProxyType::none());
    std::lock_guard lock(mu_);
    tunnel_ = t;
    return t;
  }
  std::shared_ptr<UdpTunnel> tunnel() {
    std::lock_guard lock(mu_);
    return tunnel_;
  }
  // For a run whose tunnel stays the same: the receive thread then reaches
  // it as the plain echo reaches its socket, without the lock and the
  // shared count the tunnel lookup above costs. The tunnel is kept by
  // tunnel_ until the side is gone (its receive thread stopped first).
  void hold_tunnel() {
    std::lock_guard lock(mu_);
    held_.store(tunnel_.get(), std::memory_order_release);
  }

  // ---- UdpStackHooks ----
  const Keystore& keystore() const override { return keystore_; }
  DeviceId local_device_id() const override { return me.id; }
  std::shared_ptr<tolm_yro::types::Scheduler> scheduler() const override { return scheduler_; }
  HalvoResult<void> on_udp_raw_data(const UdpInterface&, const Endpoint&, const BoxKeyLookup::Found&,
                                    std::span<const uint8_t>) override {
    return {};
  }
  HalvoResult<void> on_udp_package_box(PackageBox&& box, const UdpInterface&, const Endpoint&) override {
    if (UdpTunnel* held = held_.load(std::memory_order_acquire)) return held->on_package_box(std::move(box));
    auto t = tunnel();
    if (!t) return {};
    return t->on_package_box(std::move(box));
  }

  // ---- TunnelOwner ----
  std::string to_string() const override { return "BenchSide"; }
  DeviceId remote() const override { return peer_id; }
  const tolm_yro::stack::TunnelConfig& config() const override { return config_; }
  Device local_device() const override { return me.device; }
  // Every description is taken: what is measured here is the tunnel.
  tolm_base::HalvoResult<void> verify_body(const tolm_base::Device&) const override { return {}; }
  void on_tunnel_state(const DynamicTunnel&, TunnelState, TunnelState now) override {
    if (now.is_active()) bump();
  }
  HalvoResult<void> on_syn_tunnel(const tolm_yro::protocol::SynTunnel&) override { return {}; }
  HalvoResult<void> on_ack_tunnel(const tolm_yro::protocol::AckTunnel&) override { return {}; }
  HalvoResult<void> on_datagram(tolm_yro::protocol::Datagram d) override {
    if (echo) {
      if (UdpTunnel* held = held_.load(std::memory_order_acquire)) {
        (void)held->send_package(std::move(d));
        return {};
      }
      auto t = tunnel();
      if (t) (void)t->send_package(std::move(d));
    } else {
      bump();
    }
    return {};
  }
  HalvoResult<void> on_session_data(tolm_yro::protocol::SessionData) override { return {}; }
  HalvoResult<void> on_udp_tcp_syn_connection(tolm_yro::protocol::TcpSynConnection) override { return {}; }
  HalvoResult<void> on_raw_data(std::span<const uint8_t>) override { return {}; }

  void bump() { events_.bump(); }
  bool wait_events(uint64_t n) { return events_.wait(n); }
  uint64_t event_count() const { return events_.count(); }

  Identity me;
  bool echo = false;
  DeviceId peer_id;
  Endpoint peer_ep;

 private:
  Keystore keystore_;

 public:
  UdpInterface iface;

 private:
  std::shared_ptr<tolm_yro::types::Scheduler> scheduler_ = std::make_shared<tolm_yro::types::ThreadScheduler>();
  tolm_yro::stack::TunnelConfig config_;
  std::mutex mu_;
  Events events_;
  std::shared_ptr<UdpTunnel> tunnel_;
  std::atomic<UdpTunnel*> held_{nullptr};
};

struct Pair {
  std::shared_ptr<UdpSide> a = std::make_shared<UdpSide>(1);
  std::shared_ptr<UdpSide> b = std::make_shared<UdpSide>(2);
  MixAesKey key;

  Pair() {
    a->connect_to(*b);
    b->connect_to(*a);
    std::array<uint8_t, 48> x{}, y{};
    for (size_t i = 0; i < 48; ++i) {
      x[i] = static_cast<uint8_t>(i * 3);
      y[i] = static_cast<uint8_t>(i * 5 + 1);
    }
    key = MixAesKey{tolm_base::crypto::aes::AesKey(x), tolm_base::crypto::aes::AesKey(y)};
    a->keystore().add_key(key, b->me.id);
    b->keystore().add_key(key, a->me.id);
  }
  // Both tunnels Active under the shared key, their remote endpoints
  // taken as proven (no round trip asked them).
  void activate() {
    for (const auto& side : {a, b}) {
      auto t = side->new_tunnel();
      (void)t->active(key, false, 7);
      t->prove_remote_for_test();
    }
  }
};

tolm_yro::protocol::Datagram datagram_of(size_t n) {
  tolm_yro::protocol::Datagram d;
  d.from_vport = 1;
  d.to_vport = 2;
  d.data = tolm_base::codec::raw::TailedOwnedData(std::vector<uint8_t>(n, 0x5A));
  return d;
}

// Two plain sockets, each with a receive thread polling it as the
// interface's does: the second echoes or counts, the first counts the
// echoes for the waiting caller.
struct PlainPair {
  int a = -1, b = -1;
  int wake = -1;  // stops both receive threads
  sockaddr_in a_addr{}, b_addr{};
  Events counted;  // datagrams b counted
  Events echoed;   // echoes a received
  bool echo = true;
  std::thread ta, tb;

  static int bound(sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int on = 1;
    (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
    socklen_t len = sizeof(addr);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return fd;
  }
  // The size of the datagrams the kernel coalesced into one buffer; 0 for
  // a buffer of one datagram.
  static size_t segment_of(msghdr& h) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof(size));
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
    return 0;
  }
  // Receives on fd until stopped, handing each datagram to f.
  template <class F>
  std::thread receiver(int fd, F f) {
    return std::thread([this, fd, f] {
      constexpr size_t kSlots = 8;
      constexpr size_t kSlotLen = 65536;
      struct alignas(cmsghdr) Control : std::array<uint8_t, CMSG_SPACE(sizeof(int))> {};
      std::array<std::vector<uint8_t>, kSlots> bufs;
      std::array<mmsghdr, kSlots> msgs{};
      std::array<iovec, kSlots> iov{};
      std::array<sockaddr_in, kSlots> from{};
      std::array<Control, kSlots> control{};
      for (auto& buf : bufs) buf.resize(kSlotLen);
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      while (true) {
        const int r = ::poll(fds, 2, 200);
        if (r <= 0) continue;
        if (fds[1].revents != 0) break;
        for (size_t i = 0; i < kSlots; ++i) {
          iov[i] = iovec{bufs[i].data(), kSlotLen};
          msgs[i] = mmsghdr{};
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_control = control[i].data();
          msgs[i].msg_hdr.msg_controllen = control[i].size();
        }
        const int n = ::recvmmsg(fd, msgs.data(), kSlots, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        for (int i = 0; i < n; ++i) {
          const auto k = static_cast<size_t>(i);
          const size_t len = std::min<size_t>(msgs[k].msg_len, kSlotLen);
          const size_t segment = segment_of(msgs[k].msg_hdr);
          const size_t step = segment == 0 ? len : segment;
          for (size_t at = 0; at < len; at += step) {
            const size_t one = std::min(step, len - at);
            f(std::span<const uint8_t>(bufs[k].data() + at, one), from[k], msgs[k].msg_hdr.msg_namelen);
          }
        }
      }
    });
  }
  explicit PlainPair(bool echo_back) : echo(echo_back) {
    a = bound(a_addr);
    b = bound(b_addr);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ta = receiver(a, [this](std::span<const uint8_t>, const sockaddr_in&, socklen_t) { echoed.bump(); });
    tb = receiver(b, [this](std::span<const uint8_t> d, const sockaddr_in& from, socklen_t len) {
      if (echo) {
        (void)::sendto(b, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
      } else {
        counted.bump();
      }
    });
  }
  ~PlainPair() {
    uint64_t one = 1;
    (void)::write(wake, &one, sizeof(one));
    ta.join();
    tb.join();
    ::close(a);
    ::close(b);
    ::close(wake);
  }
  void send(const std::vector<uint8_t>& bytes) {
    (void)::sendto(a, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&b_addr), sizeof(b_addr));
  }
  // n copies of bytes in one sendmmsg (n at most 64); how many the kernel took.
  size_t send_list(const std::vector<uint8_t>& bytes, size_t n) {
    std::array<mmsghdr, 64> msgs{};
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    for (size_t i = 0; i < n; ++i) {
      msgs[i].msg_hdr.msg_name = &b_addr;
      msgs[i].msg_hdr.msg_namelen = sizeof(b_addr);
      msgs[i].msg_hdr.msg_iov = &iov;
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = ::sendmmsg(a, msgs.data(), static_cast<unsigned>(n), 0);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  // n copies of bytes (n at most 64) in one sendmmsg whose entries the
  // kernel cuts into datagrams of that size, as many per entry as fit one
  // UDP payload; how many datagrams the kernel took.
  size_t send_segmented(const std::vector<uint8_t>& bytes, size_t n) {
    struct alignas(cmsghdr) Control : std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> {};
    const size_t per_entry = std::max<size_t>(1, std::min<size_t>(64, 65507 / bytes.size()));
    std::array<mmsghdr, 64> msgs{};
    std::array<std::array<iovec, 64>, 64> iovs{};
    std::array<Control, 64> controls{};
    std::array<size_t, 64> counts{};
    size_t entries = 0;
    for (size_t done = 0; done < n; ++entries) {
      const size_t k = std::min(per_entry, n - done);
      for (size_t i = 0; i < k; ++i) iovs[entries][i] = iovec{const_cast<uint8_t*>(bytes.data()), bytes.size()};
      msghdr& h = msgs[entries].msg_hdr;
      h.msg_name = &b_addr;
      h.msg_namelen = sizeof(b_addr);
      h.msg_iov = iovs[entries].data();
      h.msg_iovlen = k;
      h.msg_control = controls[entries].data();
      h.msg_controllen = controls[entries].size();
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto segment = static_cast<uint16_t>(bytes.size());
      std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
      counts[entries] = k;
      done += k;
    }
    int r = ::sendmmsg(a, msgs.data(), static_cast<unsigned>(entries), 0);
    size_t sent = 0;
    for (int i = 0; i < r; ++i) sent += counts[static_cast<size_t>(i)];
    return sent;
  }
};

void report_load(benchmark::State& state) {
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

// Wall-clock medians of alternating rounds of `n` calls each. The smoke run
// caps the rounds (TOLM_BENCH_UDP_ROUNDS): under the sanitizers the full
// count takes about a minute and shows nothing more than one round does.
template <class Own, class Ref>
bench_ref::Medians udp_alternate_wall(Own&& own, Ref&& ref, uint64_t n, int rounds) {
  if (const char* cap = std::getenv("TOLM_BENCH_UDP_ROUNDS")) rounds = std::clamp(std::atoi(cap), 1, rounds);
  std::vector<double> own_ns, ref_ns;
  for (int r = 0; r < rounds; ++r) {
    own_ns.push_back(bench_ref::seconds_of([&] { for (uint64_t i = 0; i < n; ++i) own(); }) * 1e9 / double(n));
    ref_ns.push_back(bench_ref::seconds_of([&] { for (uint64_t i = 0; i < n; ++i) ref(); }) * 1e9 / double(n));
  }
  return {bench_ref::median(own_ns), bench_ref::median(ref_ns)};
}

void BM_UdpTunnelRoundTrip(benchmark::State& state) {
  Pair pair;
  pair.b->echo = true;
  pair.activate();
  // The plain echo has its socket at hand: the tunnels are held likewise,
  // by both receive threads and by the caller.
  pair.a->hold_tunnel();
  pair.b->hold_tunnel();
  const std::shared_ptr<UdpTunnel> tunnel = pair.a->tunnel();
  PlainPair plain(true);
  std::vector<uint8_t> bytes(1024, 0x5A);
  uint64_t want = pair.a->event_count();
  uint64_t plain_want = plain.echoed.count();
  bool ok = true;
  auto own = [&] {
    auto d = datagram_of(1024);
    (void)tunnel->send_package(std::move(d));
    ok = pair.a->wait_events(++want) && ok;
  };
  auto ref = [&] {
    plain.send(bytes);
    ok = plain.echoed.wait(++plain_want) && ok;
  };
  bench_ref::Medians m{0, 0};
  // Many short rounds: the shared machine's load shifts within seconds, and
  // a round of a few milliseconds each way puts both forms under the same.
  for (auto _ : state) m = udp_alternate_wall(own, ref, 50, 41);
  if (!ok) state.SkipWithError("a round trip was lost");
  bench_ref::report(state, m.own_ns, m.ref_ns);
  report_load(state);
}
BENCHMARK(BM_UdpTunnelRoundTrip)->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_UdpTunnelThroughput(benchmark::State& state) {
  constexpr size_t kSize = 1400;
  constexpr uint64_t kWindow = 64;
  constexpr uint64_t kCount = 4000;
  const bool list = state.range(0) != 0;
  // The tunnel's list send hands the kernel runs to cut up: its fair
  // reference does too.
  const bool segmented = state.range(0) == 2;
  Pair pair;
  pair.activate();
  PlainPair plain(false);
  std::vector<uint8_t> bytes(kSize, 0x5A);
  bool ok = true;
  // Sends kCount with at most kWindow unreceived, `send(room)` sending up
  // to room and saying how many. A datagram lost on the way frees its slot
  // after 2 ms with no receipt: it is counted as given up, and the end
  // waits for the others only. (Counting it sent instead, as this did
  // before, left the sender one short of kCount while the end still waited
  // for kCount: every round that met such a pause paid the end's full
  // 50 ms, and on a host whose idle vCPUs wake late that was most rounds.)
  uint64_t own_given_up = 0;
  uint64_t ref_given_up = 0;
  auto windowed = [&](auto send, auto received, uint64_t& given_up_total) {
    const uint64_t start = received();
    uint64_t sent = 0;
    uint64_t given_up = 0;
    // Received since the start, and given up, as far as sent.
    auto settled = [&] { return std::min(sent, received() - start + given_up); };
    while (sent < kCount) {
      const uint64_t in_flight = sent - settled();
      if (in_flight < kWindow) {
        sent += send(std::min(kWindow - in_flight, kCount - sent));
        continue;
      }
      const auto t0 = std::chrono::steady_clock::now();
      const uint64_t at = received();
      while (received() == at && std::chrono::steady_clock::now() - t0 < 2ms) std::this_thread::yield();
      if (received() == at) ++given_up;
    }
    const auto t0 = std::chrono::steady_clock::now();
    while (received() - start + given_up < kCount && std::chrono::steady_clock::now() - t0 < 50ms) {
      std::this_thread::yield();
    }
    if (received() - start < kCount * 9 / 10) ok = false;
    given_up_total += given_up;
  };
  std::vector<tolm_yro::protocol::DynamicPackage> packages;
  auto own_send = [&](uint64_t room) -> uint64_t {
    if (!list) {
      (void)pair.a->tunnel()->send_package(datagram_of(kSize));
      return 1;
    }
    packages.clear();
    for (uint64_t i = 0; i < room; ++i) packages.emplace_back(datagram_of(kSize));
    auto r = pair.a->tunnel()->send_packages(packages);
    return r.ok() && *r > 0 ? *r : 1;
  };
  auto ref_send = [&](uint64_t room) -> uint64_t {
    if (!list) {
      plain.send(bytes);
      return 1;
    }
    if (segmented) return std::max<size_t>(plain.send_segmented(bytes, room), 1);
    return std::max<size_t>(plain.send_list(bytes, room), 1);
  };
  auto own = [&] { windowed(own_send, [&] { return pair.b->event_count(); }, own_given_up); };
  auto ref = [&] { windowed(ref_send, [&] { return plain.counted.count(); }, ref_given_up); };
  bench_ref::Medians m{0, 0};
  for (auto _ : state) m = udp_alternate_wall(own, ref, 1, 9);
  if (!ok) state.SkipWithError("over a tenth lost");
  const double own_rate = double(kCount * kSize) / m.own_ns;  // bytes per ns = GB/s
  const double ref_rate = double(kCount * kSize) / m.ref_ns;
  state.counters["own_GBps"] = own_rate;
  state.counters["ref_GBps"] = ref_rate;
  state.counters["ratio"] = ref_rate > 0 ? own_rate / ref_rate : 0;
  state.counters["own_given_up"] = double(own_given_up);
  state.counters["ref_given_up"] = double(ref_given_up);
  state.SetLabel(segmented ? "list: send_packages vs sendmmsg in segments"
                 : list    ? "list: send_packages vs sendmmsg"
                           : "one a call: send_package vs sendto");
  report_load(state);
}
BENCHMARK(BM_UdpTunnelThroughput)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UdpTunnelHandshake(benchmark::State& state) {
  Pair pair;
  auto& a = *pair.a;
  auto& b = *pair.b;
  bool ok = true;
  uint64_t want = a.event_count();
  auto own = [&] {
    // A fresh tunnel on each side; a's first box carries the key block.
    auto ta = a.new_tunnel();
    (void)b.new_tunnel();
    // A new key each time, so b opens a key block each time.
    a.keystore().reset_peer(b.me.id);
    auto made = a.keystore().create_key(b.me.device.desc, true);
    tolm_yro::protocol::SynTunnel syn;
    syn.sequence = tolm_yro::types::TempSeq(9);
    syn.to_device_id = b.me.id;
    syn.from_device_desc = a.me.device;
    auto ex = tolm_yro::protocol::Exchange::from_syn_tunnel(syn, made->key_encrypted, made->key.mix_key);
    (void)ex.sign(*a.keystore().signer());
    PackageBox box(b.me.id, made->key);
    box.push(std::move(ex)).push(std::move(syn));
    (void)ta->send_box(box);
    ok = a.wait_events(++want) && ok;
  };
  // The public-key work of one handshake.
  a.keystore().reset_peer(b.me.id);
  auto made = a.keystore().create_key(b.me.device.desc, true);
  if (!made || made->key_encrypted.empty()) {
    state.SkipWithError("no key block to open");
    return;
  }
  tolm_yro::protocol::SynTunnel syn;
  syn.to_device_id = b.me.id;
  syn.from_device_desc = a.me.device;
  auto signed_ex = tolm_yro::protocol::Exchange::from_syn_tunnel(syn, made->key_encrypted, made->key.mix_key);
  (void)signed_ex.sign(*a.keystore().signer());
  auto ref = [&] {
    auto ex = signed_ex;
    (void)ex.sign(*a.keystore().signer());
    benchmark::DoNotOptimize(ex.verify(b.me.id));
    benchmark::DoNotOptimize(b.me.key.decrypt_aes_key(made->key_encrypted));
  };
  bench_ref::Medians m{0, 0};
  for (auto _ : state) m = udp_alternate_wall(own, ref, 20, 7);
  if (!ok) state.SkipWithError("a handshake was lost");
  bench_ref::report(state, m.own_ns, m.ref_ns);
  report_load(state);
}
BENCHMARK(BM_UdpTunnelHandshake)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
