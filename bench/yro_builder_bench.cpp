// A tunnel build through build_send to a primed remote (its description
// known with one static WAN endpoint: UDP, or TCP), two stacks on loopback
// with their own builders, until both containers are Active; beside the
// public-key floor of one build in the same run: the new key's encryption
// for the remote, one Exchange sign, one verify and one key block decrypt
// (ratio = floor / build; goal: the build within 3 times the floor, ratio
// >= 0.33). Times are wall-clock medians of
// rounds; a build ends when the caller's container reports Active, on the
// thread that made it so. build_cpu_ns is the CPU time all threads spent
// during the build.
//
// BM_TunnelBuildThroughBuildSend{Udp,Tcp}: each round on a fresh pair of
// stacks with fresh identities, made outside the timing and warmed there
// (every receive thread has read a datagram and every scheduler has run a
// task): neither side has seen the other's description, so each checks it
// with a public-key verify. Beside it every public-key operation such a
// build makes (all_pk_ns, all_pk_ratio).
//
// BM_TunnelBuildPrimedRemote{Udp,Tcp}: one long-running pair, warmed by
// builds of its own, builds again and again to the same primed remote, as
// a stack does once the key it shared with a known device expired or the
// tunnel to it died: before each round both containers are closed (their
// tunnels reset) and the caller's key is dropped, so the build makes a new
// key and its Exchange (signed, sent, verified and decrypted by the remote)
// and ends on the AckTunnel under it. A round counts only when the caller's
// key is new and confirmed and the remote holds it: a reused tunnel or key
// fails the bench.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include "bench_ref.h"
#include "yro_bench_clock.h"
#include "yro_bench_identity.h"
#include "yro_bench_io.h"
#include "yro_bench_wait.h"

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
#include "tolm_yro/tunnel/udp.h"
#include "tolm_yro/types/wall_clock.h"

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
using BuilderIo = yro_bench::Io;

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

struct BuilderSide {
  Identity me;
  std::shared_ptr<tolm_yro::interface::NetManager> net;
  tolm_yro::stack::YroStackRef stack;

  // With `announce` the stack's own description lists its endpoint of that
  // way (as a static WAN endpoint), as a reachable device's does.
  BuilderSide(uint8_t seed, BuilderIo& io, std::shared_ptr<const tolm_yro::types::WallClock> clock = nullptr,
              std::optional<Way> announce = std::nullopt)
      : me(make_identity(seed)) {
    const Endpoint tcp = Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp, loopback().addr());
    auto listener = tolm_yro::interface::NetListener::open(me.id, tolm_yro::interface::UdpInterfaceConfig{},
                                                           {loopback(), tcp}, std::nullopt);
    net = std::make_shared<tolm_yro::interface::NetManager>(*listener);
    // The interface salts its boxes by the minute of the same clock as the
    // key store, as a stack's parts read one system clock.
    if (clock)
      for (const auto& u : net->listener().udp()) u.set_clock_for_test(clock);
    if (announce) {
      Endpoint there = local(*announce);
      there.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
      me.device = signed_device(me, {there});
    }
    tolm_yro::stack::YroStackParts parts{
        tolm_yro::stack::YroStackConfig{},
        me.device.clone(),
        tolm_yro::history::Keystore(me.key, me.device.desc, tolm_yro::history::KeystoreConfig{}, std::move(clock)),
        nullptr,
        std::make_shared<tolm_yro::stack::StackExecutor>(io.ctx.get_executor()),
        nullptr,
        nullptr,
        nullptr,
        net};
    stack = *tolm_yro::stack::YroStack::create(std::move(parts));
    stack->start_listener();
  }
  ~BuilderSide() { net->listener().stop(); }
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
  // What went wrong, when the wall time is negative.
  const char* why = "it did not finish";
};

// The remote tells its container of the new tunnel right after its answer
// left, so ours can turn Active a moment before theirs does: theirs is
// waited for, within 2 s.
bool remote_turns_active(const tolm_yro::tunnel::TunnelManager& remote, const DeviceId& caller) {
  const auto limit = std::chrono::steady_clock::now() + 2s;
  while (true) {
    auto c = remote.container_of(caller);
    if (c && c->state().is_active()) return true;
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(100us);
  }
}

// One build on a fresh pair; a negative wall time when it did not finish
// within 2 s.
Build one_build(uint8_t round, Way way, BuilderIo& io) {
  const uint8_t base = static_cast<uint8_t>(way == Way::Udp ? 0 : 50);
  auto a = std::make_unique<BuilderSide>(static_cast<uint8_t>(base + 2 * round + 1), io);
  auto b = std::make_unique<BuilderSide>(static_cast<uint8_t>(base + 2 * round + 2), io);
  if (!a->warm() || !b->warm()) return {-1, 0, "a side did not warm"};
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
  if (!active->wait(2000ms)) return {-1, 0, "the caller's container was not Active within 2 s"};
  if (!remote_turns_active(b->stack->tunnel_manager(), a->me.id))
    return {-1, 0, "the remote's container did not turn Active"};
  return {std::chrono::duration<double, std::nano>(active->at - t0).count(), active->cpu_at - cpu0};
}

using yro_bench::SteppedClock;

// The long-running pair of the primed rows: B announces its endpoint of the
// row's way, its description is primed on A, and both sides are past a few
// builds to each other.
class PrimedPair {
 public:
  PrimedPair(Way way, BuilderIo& io, uint8_t seed)
      : way_(way),
        clock_(std::make_shared<SteppedClock>()),
        a_(seed, io, clock_),
        b_(static_cast<uint8_t>(seed + 1), io, clock_, way) {
    ok_ = a_.warm() && b_.warm();
    if (ok_) c_ = *a_.stack->tunnel_manager().create_container(b_.me.device);
    for (int i = 0; ok_ && i < 3; ++i) ok_ = rebuild().wall_ns >= 0;
  }
  bool ok() const { return ok_; }
  const char* why() const { return why_; }

  // Ends the tunnel both ways, lets every key expire and builds again; a
  // negative wall time when that failed or was no full build.
  Build rebuild() {
    if (!ok_) return {-1, 0, why_};
    // Over UDP each end asks the other to prove its endpoint once its tunnel
    // is Active: those round trips are let finish, or an answer arriving
    // after the close would make a tunnel of its own in the fresh container,
    // on the very pair the next build would try.
    if (way_ == Way::Udp && last_mix_ && !both_proven()) return fail("the endpoints were not proven within 2 s");
    c_->close();
    if (auto cb = b_.stack->tunnel_manager().container_of(a_.me.id)) cb->close();
    clock_->advance(tolm_yro::history::KeystoreConfig{}.active_time + std::chrono::minutes(1));
    // What the last build left to the stacks' threads (the keepers' first
    // pings, the answer's tail) is done before the next starts.
    std::this_thread::sleep_for(2ms);
    tolm_yro::tunnel::BuildTunnelParams params{b_.me.device.desc, std::nullopt, b_.me.device};
    auto active = std::make_shared<Flag>();
    const double cpu0 = process_cpu_ns();
    const auto t0 = std::chrono::steady_clock::now();
    (void)c_->build_send(tolm_yro::protocol::DynamicPackage(tolm_yro::protocol::PingTunnel{}), params, false);
    c_->wait_active([active](tolm_yro::tunnel::TunnelState st) {
      if (st.is_active()) active->fire();
    });
    if (!active->wait(2000ms)) return fail("the caller's container was not Active within 2 s");
    if (!remote_turns_active(b_.stack->tunnel_manager(), a_.me.id))
      return fail("the remote's container did not turn Active");
    // A full build: a key made for this round, which the remote took from
    // the Exchange. Over UDP the AckTunnel under it confirmed it; over TCP
    // the caller's key stays Unconfirmed, and the AckTunnel is what made the
    // TCP tunnel Active.
    auto key = a_.stack->keystore().get_key_by_remote(b_.me.id, false);
    if (!key) return fail("the caller holds no key for the remote");
    if (way_ == Way::Udp && key->state != tolm_yro::history::KeyState::Confirmed)
      return fail("the caller's key is not confirmed");
    if (last_mix_ && key->key.mix_key == *last_mix_) return fail("the caller's key is the last round's");
    if (!yro_bench::remote_holds_key(b_.stack->keystore(), key->key, a_.me.id))
      return fail("the remote does not hold the caller's key");
    last_mix_ = key->key.mix_key;
    return {std::chrono::duration<double, std::nano>(active->at - t0).count(), active->cpu_at - cpu0};
  }

 private:
  bool both_proven() const {
    auto proven = [](const tolm_yro::tunnel::TunnelContainerRef& c) {
      auto def = c ? c->default_tunnel() : tolm_base::HalvoResult<tolm_yro::tunnel::DynamicTunnel>(
                                               tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotFound, "none"));
      auto udp = def.ok() ? tolm_yro::tunnel::tunnel_as<tolm_yro::tunnel::UdpTunnel>(*def) : nullptr;
      return udp && udp->remote_proven();
    };
    const auto limit = std::chrono::steady_clock::now() + 2s;
    while (!proven(c_) || !proven(b_.stack->tunnel_manager().container_of(a_.me.id))) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }
  Build fail(const char* why) {
    ok_ = false;
    why_ = why;
    return {-1, 0, why};
  }
  Way way_;
  std::shared_ptr<SteppedClock> clock_;
  BuilderSide a_;
  BuilderSide b_;
  std::shared_ptr<tolm_yro::tunnel::TunnelContainer> c_;
  std::optional<tolm_base::crypto::aes::AesKey> last_mix_;
  bool ok_ = false;
  const char* why_ = "a side did not warm";
};

// The rounds of one row, each build beside the floor (and every public-key
// operation of a fresh-identity build) timed right after it.
template <class OneBuild>
void build_rounds(benchmark::State& state, OneBuild&& one_build_of) {
  Identity a = make_identity(101);
  Identity b = make_identity(102);
  tolm_yro::history::Keystore keys(a.key, a.device.desc, tolm_yro::history::KeystoreConfig{}, nullptr);
  auto made = keys.create_key(b.device.desc, true);
  tolm_yro::protocol::SynTunnel syn;
  syn.to_device_id = b.id;
  syn.from_device_desc = a.device;
  auto ex = tolm_yro::protocol::Exchange::from_syn_tunnel(syn, made->key_encrypted, made->key.mix_key);
  // What every build makes: the new key encrypted for the remote, and the
  // Exchange under it signed, verified and its key block decrypted.
  auto floor = [&] {
    benchmark::DoNotOptimize(b.device.desc.public_key.gen_aeskey_and_encrypt());
    auto e = ex;
    (void)e.sign(*keys.signer());
    benchmark::DoNotOptimize(e.verify(b.id));
    benchmark::DoNotOptimize(b.key.decrypt_aes_key(made->key_encrypted));
  };
  // Every public-key operation a fresh-identity build makes: the floor's
  // four and the two description checks (the caller's of the primed remote
  // before it dials, the remote's of the caller's description in the
  // SynTunnel).
  auto all_public_key = [&] {
    floor();
    benchmark::DoNotOptimize(tolm_yro::sn::verify_device_body(b.device));
    benchmark::DoNotOptimize(tolm_yro::sn::verify_device_body(a.device));
  };
  const int rounds = std::getenv("TOLM_BENCH_BUILD_ROUNDS") ? std::atoi(std::getenv("TOLM_BENCH_BUILD_ROUNDS")) : 11;
  const char* failed = nullptr;
  bench_ref::Medians m{0, 0};
  for (auto _ : state) {
    std::vector<double> own, ref, cpu, pk;
    for (int r = 0; r < rounds; ++r) {
      const Build t = one_build_of(r);
      if (t.wall_ns < 0 && failed == nullptr) failed = t.why;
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
  if (failed != nullptr) state.SkipWithError((std::string("a build did not finish: ") + failed).c_str());
  bench_ref::report(state, m.own_ns, m.ref_ns);
}

void build_bench(benchmark::State& state, Way way) {
  BuilderIo io;
  build_rounds(state, [&](int r) { return one_build(static_cast<uint8_t>(r), way, io); });
}

void primed_bench(benchmark::State& state, Way way) {
  BuilderIo io;
  PrimedPair pair(way, io, static_cast<uint8_t>(way == Way::Udp ? 120 : 130));
  if (!pair.ok()) {
    state.SkipWithError((std::string("the primed pair did not build: ") + pair.why()).c_str());
    return;
  }
  build_rounds(state, [&](int) { return pair.rebuild(); });
}

void BM_TunnelBuildThroughBuildSendUdp(benchmark::State& state) { build_bench(state, Way::Udp); }
void BM_TunnelBuildThroughBuildSendTcp(benchmark::State& state) { build_bench(state, Way::Tcp); }
void BM_TunnelBuildPrimedRemoteUdp(benchmark::State& state) { primed_bench(state, Way::Udp); }
void BM_TunnelBuildPrimedRemoteTcp(benchmark::State& state) { primed_bench(state, Way::Tcp); }
BENCHMARK(BM_TunnelBuildThroughBuildSendUdp)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelBuildThroughBuildSendTcp)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelBuildPrimedRemoteUdp)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelBuildPrimedRemoteTcp)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
