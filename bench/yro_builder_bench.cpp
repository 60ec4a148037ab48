// A tunnel build through build_send to a primed remote (its description
// known with one static WAN endpoint: UDP, or TCP), two stacks on loopback
// with their own builders, until both containers are Active; beside the
// public-key floor of one build in the same run: one Exchange sign, one
// verify and one key block decrypt (ratio = floor / build; goal: the build
// within 3 times the floor, ratio >= 0.33). Also beside every public-key
// operation a build makes (all_pk_ns, all_pk_ratio), and the CPU time all
// threads spent during the build (build_cpu_ns). Times are wall-clock
// medians of rounds, each round on a fresh pair of stacks made outside the
// timing and warmed there (every receive thread has read a datagram and
// every scheduler has run a task), as a long-running stack is; a build ends
// when the caller's container reports Active, on the thread that made it so.
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include "bench_ref.h"
#include "yro_bench_identity.h"

#include "tolm_base/crypto/aes_key.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/manager.h"

namespace {
using namespace std::chrono_literals;
using tolm_base::Device;
using tolm_base::DeviceId;
using tolm_base::Endpoint;
using PrivateKey = tolm_base::crypto::PrivateKey;

using yro_bench::Identity;
using yro_bench::loopback;

// A device whose body (with `endpoints`) is signed by its own key, as
// remote descriptions must be.
Device signed_device(const Identity& id, std::vector<Endpoint> endpoints) {
  Device d = id.device.clone();
  d.body->content.endpoints = std::move(endpoints);
  d.body->update_time = tolm_base::halvo_time_now();
  auto hash = d.body->raw_hash_value();
  auto sign = id.key.sign(hash->as_slice(), tolm_base::crypto::SignatureSource());
  d.signs.set_body_sign(*sign);
  return d;
}

Identity make_identity(uint8_t seed) {
  Identity out = yro_bench::make_unsigned_identity(seed);
  out.device = signed_device(out, {});
  return out;
}

// The TCP connections' executor: one io_context thread for both stacks.
struct Io {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  ~Io() {
    guard.reset();
    ctx.stop();
    thread.join();
  }
};

double process_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// One-shot flag with a bounded wait; `at` and `cpu_at` are when it was set,
// on the wall clock and in CPU time of the whole process.
struct Flag {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  std::chrono::steady_clock::time_point at{};
  double cpu_at = 0;
  void fire() {
    const auto t = std::chrono::steady_clock::now();
    const double cpu = process_cpu_ns();
    std::lock_guard l(mu);
    if (set) return;
    at = t;
    cpu_at = cpu;
    set = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return set; });
  }
};

enum class Way { Udp, Tcp };

struct Side {
  Identity me;
  std::shared_ptr<tolm_yro::interface::NetManager> net;
  tolm_yro::stack::YroStackRef stack;

  Side(uint8_t seed, Io& io) : me(make_identity(seed)) {
    const Endpoint tcp = Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp, loopback().addr());
    auto listener = tolm_yro::interface::NetListener::open(me.id, tolm_yro::interface::UdpInterfaceConfig{},
                                                           {loopback(), tcp}, std::nullopt);
    net = std::make_shared<tolm_yro::interface::NetManager>(*listener);
    tolm_yro::stack::YroStackParts parts{
        tolm_yro::stack::YroStackConfig{},
        me.device.clone(),
        tolm_yro::history::Keystore(me.key, me.device.desc, tolm_yro::history::KeystoreConfig{}, nullptr),
        nullptr,
        std::make_shared<tolm_yro::stack::StackExecutor>(io.ctx.get_executor()),
        nullptr,
        nullptr,
        nullptr,
        net};
    stack = *tolm_yro::stack::YroStack::create(std::move(parts));
    stack->start_listener();
  }
  ~Side() { net->listener().stop(); }
  Endpoint local(Way way) const {
    return way == Way::Udp ? net->listener().udp().front().local() : net->listener().tcp().front().local();
  }
  // The receive thread has read a datagram (an empty one, dropped unlogged)
  // and the scheduler has run a task that drew random bytes (the first draw
  // on a thread sets up its generator).
  bool warm() const {
    const auto& udp = net->listener().udp().front();
    const Endpoint at = udp.local();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(at.addr().port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint8_t none = 0;
    const auto before = udp.received_for_test();
    (void)::sendto(fd, &none, 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ::close(fd);
    auto ran = std::make_shared<Flag>();
    stack->scheduler()->post([ran] {
      benchmark::DoNotOptimize(tolm_base::crypto::aes::AesKey::random());
      ran->fire();
    });
    if (!ran->wait(1000ms)) return false;
    for (int i = 0; i < 1000 && udp.received_for_test() == before; ++i) std::this_thread::sleep_for(1ms);
    return udp.received_for_test() != before;
  }
};

// A build's wall time and the CPU time every thread spent on it meanwhile
// (all of it on the stacks' threads: the bench's own thread waits).
struct Build {
  double wall_ns = -1;
  double cpu_ns = 0;
};

// One build on a fresh pair; a negative wall time when it did not finish
// within 2 s.
Build one_build(uint8_t round, Way way, Io& io) {
  const uint8_t base = static_cast<uint8_t>(way == Way::Udp ? 0 : 50);
  auto a = std::make_unique<Side>(static_cast<uint8_t>(base + 2 * round + 1), io);
  auto b = std::make_unique<Side>(static_cast<uint8_t>(base + 2 * round + 2), io);
  if (!a->warm() || !b->warm()) return {};
  Endpoint there = b->local(way);
  there.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
  const Device primed = signed_device(b->me, {there});
  auto c = *a->stack->tunnel_manager().create_container(primed);
  tolm_yro::tunnel::BuildTunnelParams params{primed.desc, std::nullopt, primed};
  auto active = std::make_shared<Flag>();
  const double cpu0 = process_cpu_ns();
  const auto t0 = std::chrono::steady_clock::now();
  (void)c->build_send(tolm_yro::protocol::DynamicPackage(tolm_yro::protocol::PingTunnel{}), params, false);
  c->wait_active([active](tolm_yro::tunnel::TunnelState st) {
    if (st.is_active()) active->fire();
  });
  if (!active->wait(2000ms)) return {};
  // The answer that made ours Active left after theirs went Active.
  auto cb = b->stack->tunnel_manager().container_of(a->me.id);
  if (!cb || !cb->state().is_active()) return {};
  return {std::chrono::duration<double, std::nano>(active->at - t0).count(), active->cpu_at - cpu0};
}

void build_bench(benchmark::State& state, Way way) {
  Io io;
  Identity a = make_identity(101);
  Identity b = make_identity(102);
  tolm_yro::history::Keystore keys(a.key, a.device.desc, tolm_yro::history::KeystoreConfig{}, nullptr);
  auto made = keys.create_key(b.device.desc, true);
  tolm_yro::protocol::SynTunnel syn;
  syn.to_device_id = b.id;
  syn.from_device_desc = a.device;
  auto ex = tolm_yro::protocol::Exchange::from_syn_tunnel(syn, made->key_encrypted, made->key.mix_key);
  auto floor = [&] {
    auto e = ex;
    (void)e.sign(*keys.signer());
    benchmark::DoNotOptimize(e.verify(b.id));
    benchmark::DoNotOptimize(b.key.decrypt_aes_key(made->key_encrypted));
  };
  // Every public-key operation a build makes: the floor's three, the new
  // key's encryption for the remote, and the two description checks (the
  // caller's of the primed remote before it dials, the remote's of the
  // caller's description in the SynTunnel).
  auto all_public_key = [&] {
    floor();
    benchmark::DoNotOptimize(b.device.desc.public_key.gen_aeskey_and_encrypt());
    benchmark::DoNotOptimize(tolm_yro::sn::verify_device_body(b.device));
    benchmark::DoNotOptimize(tolm_yro::sn::verify_device_body(a.device));
  };
  const int rounds = std::getenv("TOLM_BENCH_BUILD_ROUNDS") ? std::atoi(std::getenv("TOLM_BENCH_BUILD_ROUNDS")) : 11;
  bool ok = true;
  bench_ref::Medians m{0, 0};
  for (auto _ : state) {
    std::vector<double> own, ref, cpu, pk;
    for (int r = 0; r < rounds; ++r) {
      const Build t = one_build(static_cast<uint8_t>(r), way, io);
      if (t.wall_ns < 0) ok = false;
      own.push_back(t.wall_ns);
      cpu.push_back(t.cpu_ns);
      ref.push_back(bench_ref::seconds_of([&] {
                      for (int i = 0; i < 20; ++i) floor();
                    }) *
                    1e9 / 20);
      pk.push_back(bench_ref::seconds_of([&] {
                     for (int i = 0; i < 20; ++i) all_public_key();
                   }) *
                   1e9 / 20);
    }
    m = {bench_ref::median(own), bench_ref::median(ref)};
    state.counters["build_cpu_ns"] = bench_ref::median(cpu);
    state.counters["all_pk_ns"] = bench_ref::median(pk);
    state.counters["all_pk_ratio"] = bench_ref::median(pk) / m.own_ns;
  }
  if (!ok) state.SkipWithError("a build did not finish");
  bench_ref::report(state, m.own_ns, m.ref_ns);
}
void BM_TunnelBuildThroughBuildSendUdp(benchmark::State& state) { build_bench(state, Way::Udp); }
void BM_TunnelBuildThroughBuildSendTcp(benchmark::State& state) { build_bench(state, Way::Tcp); }
BENCHMARK(BM_TunnelBuildThroughBuildSendUdp)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelBuildThroughBuildSendTcp)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
