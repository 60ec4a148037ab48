// Raw-data throughput of a TCP tunnel (chunk pieces of 1470 bytes through
// the ring, one side connected, the other accepted, over loopback) beside
// plain TCP on loopback moving the same bytes in 64 KiB writes. Wall clock,
// alternating rounds, medians: own_MBps, ref_MBps, ratio = own / ref.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "bench_ref.h"
#include "tolm_base/base/time.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_yro/tunnel/tcp.h"
#include "tolm_yro/types/scheduler.h"

namespace {

using namespace tolm_yro;
using namespace std::chrono_literals;
using tolm_base::Device;
using tolm_base::HalvoResult;
using tunnel::TunnelState;

// A slot is the ring's fixed unit. move() lays payloads out at kSlot intervals and counts them in
// kPayload units, so slot overhead stays out of the byte totals.
constexpr size_t kSlot = tunnel::TcpRawDataRing::kSlot;
constexpr size_t kPayload = tunnel::TcpRawDataRing::kMaxPayload;

struct TunnelIdentity {
  tolm_base::crypto::PrivateKey key;
  Device device;
  tolm_base::DeviceId id;
};

// The seed fills the 16-byte unique id, so the two sides differ there, while the key is freshly
// generated on each call.
TunnelIdentity make_tunnel_identity(uint8_t seed) {
  auto key = *tolm_base::crypto::PrivateKey::generate_secp256k1();
  std::array<uint8_t, 16> u{};
  u.fill(seed);
  auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
               tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, tolm_base::DeviceBodyContent{})
               .build();
  // Set before the id is computed, because device_id reads the description as it stands at that
  // moment.
  d.desc.public_key = *key.public_key();
  auto id = *tolm_base::device_id(d.desc);
  return TunnelIdentity{std::move(key), std::move(d), id};
}

// Callbacks for the tunnel under test. Nearly all accept and do nothing; the measurement rests on
// on_raw_data, which feeds the counter that TunnelPair::move polls.
class Owner final : public tunnel::TcpTunnelOwner {
 public:
  Owner(Device remote, Device local, std::shared_ptr<types::Scheduler> s)
      : remote_(std::move(remote)), local_(std::move(local)), scheduler_(std::move(s)) {}
  std::string to_string() const override { return "BenchOwner"; }
  tolm_base::DeviceId remote() const override { return *tolm_base::device_id(remote_.desc); }
  const stack::TunnelConfig& config() const override { return config_; }
  std::shared_ptr<types::Scheduler> scheduler() const override { return scheduler_; }
  Device local_device() const override { return local_; }
  // Every description is taken: what is measured here is the tunnel.
  tolm_base::HalvoResult<void> verify_body(const tolm_base::Device&) const override { return {}; }
  const Device& remote_desc() const override { return remote_; }
  // fetch_add returns the old value, so the first sequence is 1000, the next 1001, and concurrent
  // callers get different ones until the 32-bit counter wraps.
  types::TempSeq generate_sequence() override { return types::TempSeq(seq_.fetch_add(1)); }
  void on_tunnel_state(const tunnel::DynamicTunnel&, TunnelState, TunnelState) override {}
  HalvoResult<void> on_syn_tunnel(const protocol::SynTunnel&) override { return {}; }
  HalvoResult<void> on_ack_tunnel(const protocol::AckTunnel&) override { return {}; }
  HalvoResult<void> on_tcp_syn_connection(const protocol::TcpSynConnection&, const interface::AcceptInterface&) override {
    return {};
  }
  HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection&, const interface::AcceptInterface&) override {
    return {};
  }
  HalvoResult<void> on_udp_tcp_syn_connection(protocol::TcpSynConnection) override { return {}; }
  HalvoResult<void> on_session_data(protocol::SessionData) override { return {}; }
  HalvoResult<void> on_datagram(protocol::Datagram) override { return {}; }
  // Relaxed order is enough: the counter publishes no other data, and the waiting side needs just
  // the total.
  HalvoResult<void> on_raw_data(std::span<const uint8_t> data) override {
    received.fetch_add(data.size(), std::memory_order_relaxed);
    return {};
  }
  std::atomic<uint64_t> received{0};

 private:
  Device remote_;
  Device local_;
  std::shared_ptr<types::Scheduler> scheduler_;
  stack::TunnelConfig config_;
  std::atomic<uint32_t> seq_{1000};
};

// Serves as tunnel stack and listener host at once. It keeps a reference to the identity, which
// therefore has to outlive it.
class Stack final : public tunnel::TcpTunnelStack, public interface::TcpListenerHost {
 public:
  Stack(interface::Executor ex, const TunnelIdentity& id)
      : ex_(std::move(ex)), id_(id), ks_(id.key, id.device.desc, history::KeystoreConfig{}, nullptr) {}
  bool alive() const override { return true; }
  interface::Executor executor() const override { return ex_; }
  tolm_base::DeviceId local_device_id() const override { return id_.id; }
  history::Keystore keystore() const override { return ks_; }
  std::optional<Device> cached_device(const tolm_base::DeviceId&) const override { return std::nullopt; }
  std::vector<std::pair<tolm_base::Endpoint, std::optional<tolm_base::Endpoint>>> tcp_listener_endpoints()
      const override {
    return {};
  }
  // The co_return makes this a coroutine, so the caller gets the NotSupport error by awaiting it.
  boost::asio::awaitable<HalvoResult<void>> call_reverse(tolm_base::DeviceId, std::vector<tolm_base::Endpoint>,
                                                         PayloadMaker) override {
    co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotSupport, "bench");
  }
  interface::Duration first_box_timeout() const override { return 5s; }
  // Hands the incoming connection and its first packages to the preset tunnel. The result is false
  // when no tunnel is set or the tunnel refuses the interface.
  bool on_tcp_first_box(interface::AcceptInterface iface, protocol::PackageBox box) override {
    return accept && accept->accept_interface(std::move(iface), std::move(box.packages)).ok();
  }
  // Read without a lock, so it has to be set before the listener starts.
  std::shared_ptr<tunnel::TcpTunnel> accept;

 private:
  interface::Executor ex_;
  const TunnelIdentity& id_;
  history::Keystore ks_;
};

// The predicate is tested before the clock, so a condition that already holds succeeds whatever
// the limit. Polling sleeps 1 ms between tests, which bounds how finely the end of a transfer is
// seen.
template <class P>
bool tunnel_wait_for(P pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Two tunnels joined over loopback, for the whole run.
struct TunnelPair {
  // Declared first and so destroyed last, after the listener, stacks and tunnels that use its
  // executor.
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<types::ThreadScheduler> scheduler = std::make_shared<types::ThreadScheduler>();
  // Both identities precede the stacks because each Stack refers to its identity instead of
  // copying it.
  TunnelIdentity a = make_tunnel_identity(71);
  TunnelIdentity b = make_tunnel_identity(72);
  std::shared_ptr<Stack> stack_a = std::make_shared<Stack>(ctx.get_executor(), a);
  std::shared_ptr<Stack> stack_b = std::make_shared<Stack>(ctx.get_executor(), b);
  // The devices are crossed: the remote of one owner is the local device of the other.
  std::shared_ptr<Owner> owner_a = std::make_shared<Owner>(b.device, a.device, scheduler);
  std::shared_ptr<Owner> owner_b = std::make_shared<Owner>(a.device, b.device, scheduler);
  std::optional<interface::TcpListener> listener;
  std::shared_ptr<tunnel::TcpTunnel> sender;
  bool ok = false;

  // Brings up the accepting side first, then connects. A failed connect or a side not active
  // within 5 s leaves ok false, which the caller must check before move().
  TunnelPair() {
    tolm_base::log::set_max_level(tolm_base::log::LogLevel::Warn);
    // The work guard keeps run() from returning here, while nothing is queued yet.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    const auto local = tolm_base::Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp,
                                                               tolm_base::SocketAddr::v4({127, 0, 0, 1}, 0));
    listener.emplace(*interface::TcpListener::bind(local, std::nullopt, std::nullopt));
    // The bind asked for port 0, so the real port is known from the listener alone; both endpoint
    // pairs below are built from it.
    const auto at = listener->local();
    // Must come before start(), since on_tcp_first_box turns a connection away while accept is
    // null.
    stack_b->accept = tunnel::TcpTunnel::create(owner_b, stack_b, types::EndpointPair{at, tolm_base::Endpoint::default_of(at)});
    listener->start(stack_b);
    sender = tunnel::TcpTunnel::create(owner_a, stack_a, types::EndpointPair{tolm_base::Endpoint::default_of(at), at});
    // The two ends become active separately, so each is polled; data sent earlier could meet a
    // peer that is not ready.
    ok = sender->connect().ok() && tunnel_wait_for([&] { return sender->state().is_active(); }, 5s) &&
         tunnel_wait_for([&] { return stack_b->accept->state().is_active(); }, 5s);
  }
  // stop() makes run() return even with work pending, and the joins must finish before members go,
  // since destroying a joinable std::thread terminates the process.
  ~TunnelPair() {
    listener->stop();
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }

  // Sends `bytes` of payload in ring slots; true once all arrived.
  bool move(uint64_t bytes) {
    // The counter runs on across rounds, so progress is measured from its value at the start.
    const uint64_t start = owner_b->received.load();
    std::vector<uint8_t> slots(16 * kSlot, 0x5A);
    for (size_t i = 0; i < 16; ++i) {
      // Each slot begins with its payload length in two bytes, high byte first: 1470 is 0x05BE,
      // stored as 0x05, 0xBE.
      slots[i * kSlot] = static_cast<uint8_t>(kPayload >> 8);
      slots[i * kSlot + 1] = static_cast<uint8_t>(kPayload);
    }
    uint64_t sent = 0;
    while (sent < bytes) {
      auto r = sender->write_raw_data(slots);
      if (r.ok()) {
        // Whole batches are counted, so the total may pass the request: with 1470-byte payloads a
        // batch is 23520 bytes, and 64 MiB takes 2854 batches, 67126080 bytes.
        sent += 16 * kPayload;
      } else if (r.error().code() == tolm_base::HalvoErrorCode::Pending) {
        // Full: the chunk channel would wait for room; a spin here would take
        // the CPU from the loops that drain the ring.
        std::this_thread::sleep_for(20us);
      } else {
        return false;
      }
    }
    // Waits for sent, not bytes, so the surplus of the last batch does not spill into the next
    // round's count.
    return tunnel_wait_for([&] { return owner_b->received.load() - start >= sent; }, 20s);
  }
};

// Plain TCP on loopback: a reader thread drains what the writer sends.
bool tunnel_plain_tcp(uint64_t bytes) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The zeroed port lets the kernel choose one; getsockname then writes it into addr for the
  // connect below.
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(l, 1) != 0) return false;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  // One thread can connect before accepting because the kernel completes the handshake into the
  // listen backlog.
  if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  int s = ::accept(l, nullptr, nullptr);
  std::thread reader([s, bytes] {
    std::vector<uint8_t> buf(65536);
    uint64_t got = 0;
    while (got < bytes) {
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      // Zero means the peer closed and a negative value an error; either ends the reader.
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
  });
  std::vector<uint8_t> buf(65536, 0x5A);
  uint64_t sent = 0;
  while (sent < bytes) {
    // send may take less than offered, so the count follows its result, and the min trims the last
    // write to the exact total.
    ssize_t n = ::send(c, buf.data(), std::min<uint64_t>(buf.size(), bytes - sent), 0);
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  // Joining inside the timed call makes the time run until the reader is done, as move() waits for
  // arrival.
  reader.join();
  ::close(c);
  ::close(s);
  ::close(l);
  return sent == bytes;
}

void BM_TcpTunnelRawThroughput(benchmark::State& state) {
  // Built outside the timed rounds, so connection setup is not part of the tunnel's figure, and
  // one connection serves all rounds.
  TunnelPair pair;
  if (!pair.ok) {
    state.SkipWithError("tunnels did not become active");
    return;
  }
  // TOLM_BENCH_TCP_MIB shortens the smoke run.
  const char* env = std::getenv("TOLM_BENCH_TCP_MIB");
  const uint64_t mib = env != nullptr ? std::strtoull(env, nullptr, 10) : static_cast<uint64_t>(state.range(0));
  // Shifting by 20 turns MiB into bytes: 64 becomes 67108864.
  const uint64_t bytes = mib << 20;
  std::vector<double> own;
  std::vector<double> ref;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      bool moved = true;
      own.push_back(bench_ref::seconds_of([&] { moved = pair.move(bytes); }));
      // The plain run stands first in the condition, so it happens even after a failed tunnel run,
      // and `&& moved` keeps that earlier failure.
      ref.push_back(bench_ref::seconds_of([&] { moved = tunnel_plain_tcp(bytes) && moved; }));
      if (!moved) {
        state.SkipWithError("bytes went missing");
        return;
      }
    }
  }
  // Rates are in decimal megabytes: 67108864 bytes in a median 0.05 s gives about 1342 MBps.
  const double own_rate = double(bytes) / bench_ref::median(own) / 1e6;
  const double ref_rate = double(bytes) / bench_ref::median(ref) / 1e6;
  state.counters["own_MBps"] = own_rate;
  state.counters["ref_MBps"] = ref_rate;
  state.counters["ratio"] = ref_rate > 0 ? own_rate / ref_rate : 0;
}
// One iteration already holds five rounds per side. Real time is used because much of the work
// runs on other threads, which the caller's CPU time would miss.
BENCHMARK(BM_TcpTunnelRawThroughput)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
