// A stream connect to a primed remote (its description known with one
// static WAN endpoint), by the package way (a UDP endpoint) and by the TCP
// way (a TCP endpoint), two stacks on loopback with the stack's stream
// builders, from the connect call until the caller holds the established
// stream (its answer, taken on the thread that gives it); the bench's
// thread sleeps until the remote's listener or the answer wakes it, and
// confirms each stream as soon as the listener gives it. Beside the
// public-key floor of one connect in the same run: the new key's
// encryption for the remote, one Exchange sign, one verify and one key
// block decrypt (ratio = floor / connect; goal: the connect within 3 times
// the floor, ratio >= 0.33). Times are wall-clock medians of rounds.
//
// BM_StreamConnect{PackageWay,TcpWay}: each round on a fresh pair of stacks
// with fresh identities (made outside the timing), so each side checks the
// other's description with a public-key verify.
//
// BM_StreamConnectPrimedRemote{PackageWay,TcpWay}: one long-running pair,
// warmed by connects of its own, connects again and again to the same
// primed remote, as a stack does once the key it shared with a known
// device expired and the tunnel to it died: before each round the last
// streams are ended, both tunnel containers closed and every key let
// expire, so the connect builds the tunnel anew with a new key and its
// Exchange (signed, sent, verified and decrypted by the remote). A round
// counts only when the caller's key is new and the remote holds it: a
// reused tunnel or key fails the bench.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tolm_lib_testing/two_stacks.h"
#include "bench_ref.h"
#include "tolm_test/wake.h"
#include "yro_bench_clock.h"
#include "yro_bench_wait.h"

#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/manager.h"

namespace {

using namespace std::chrono_literals;
using tolm_base::Device;
using tolm_lib::test::Io;
using tolm_lib::test::Side;

// A side with both ways' endpoints, on `clock` when given, announcing its
// endpoint of a way when told which.
tolm_lib::test::SideOptions both_ways(std::shared_ptr<const tolm_yro::types::WallClock> clock = nullptr,
                                      std::optional<bool> announce = std::nullopt) {
  tolm_lib::test::SideOptions o;
  o.tcp = true;
  o.clock = std::move(clock);
  o.announce = announce;
  return o;
}

// Confirms what B's listener holds, keeping it in `held`; true when it
// confirmed one. When it holds none, `wake` is woken once it does.
bool confirm_next(Side& b, std::vector<tolm_yro::stream::StreamGuard>& held, tolm_test::Wake& wake) {
  auto p = b.listener->poll_next(wake.waker());
  if (!p.is_ready() || !p.value()) return false;
  auto in = *p.value();
  in.stream->confirm({'o', 'k'}, [](tolm_base::HalvoResult<void>) {});
  held.push_back(in.stream);
  return true;
}

// The connect's answer, shared with its callback: a connect that outlives
// the round's limit still answers later, into this and not into the
// round's stack frame.
struct Outcome {
  std::mutex mu;
  int result = 0;  // 1 established, -1 failed
  std::chrono::steady_clock::time_point at{};  // when it answered
  std::optional<tolm_yro::stream::StreamGuard> guard;
  std::string error;  // the connect's, when it failed
};

// What went wrong in the last round that failed, for the bench's error.
std::string connect_failure;

// Connects A to the rig's listener, B's vport 84, and waits until A holds
// the stream, B confirming what its listener gives; the wall time in ns
// until the answer, or a negative number when that did not come within
// 2 s. Then ends the streams of both ends: a stream holds its carrier, or
// while accepting its acceptor, and they hold it back until the stream
// ends (the acceptor's end may still be waiting for the caller's first
// package).
double connect_once(Side& a, Side& b, const Device& primed) {
  tolm_yro::tunnel::BuildTunnelParams params{primed.desc, std::nullopt, primed};
  auto outcome = std::make_shared<Outcome>();
  std::vector<tolm_yro::stream::StreamGuard> held;
  tolm_test::Wake wake;
  const auto t0 = std::chrono::steady_clock::now();
  a.streams->connect(84, {'q'}, params,
                     [outcome, woken = wake.waker()](tolm_base::HalvoResult<tolm_yro::stream::StreamGuard> r) {
                       const auto at = std::chrono::steady_clock::now();
                       {
                         std::lock_guard l(outcome->mu);
                         outcome->at = at;
                         if (r.ok()) outcome->guard = *r;
                         if (!r.ok()) outcome->error = r.error().to_string();
                         outcome->result = r.ok() ? 1 : -1;
                       }
                       woken();
                     });
  const auto limit = t0 + 2s;
  double took = -1;
  int result = 0;
  for (;;) {
    while (confirm_next(b, held, wake)) {
    }
    {
      std::lock_guard l(outcome->mu);
      result = outcome->result;
      if (result == 1) took = std::chrono::duration<double, std::nano>(outcome->at - t0).count();
    }
    if (result != 0 || !wake.wait(limit)) break;
  }
  const auto end = tolm_base::HalvoError(tolm_base::HalvoErrorCode::Interrupted, "bench end");
  std::optional<tolm_yro::stream::StreamGuard> guard;
  {
    std::lock_guard l(outcome->mu);
    guard = outcome->guard;
    if (took < 0) connect_failure = result == 0 ? "no answer within 2 s" : "the connect failed: " + outcome->error;
  }
  if (guard) guard->stream()->on_break(end);
  for (auto& g : held) {
    g.stream()->on_break(end);
    g.stream()->on_closed();
  }
  return took;
}

// One connect on a fresh pair (the stacks go away with it).
double one_connect(Io& io, uint8_t round, bool tcp) {
  auto a = std::make_unique<Side>(io, static_cast<uint8_t>(2 * round + 1), tolm_yro::stack::YroStackConfig{},
                                  both_ways());
  auto b = std::make_unique<Side>(io, static_cast<uint8_t>(2 * round + 2), tolm_yro::stack::YroStackConfig{},
                                  both_ways());
  const Device primed = tolm_lib::test::signed_device(b->me, {b->wan(tcp)});
  return connect_once(*a, *b, primed);
}

using yro_bench::SteppedClock;

// The long-running pair of the primed rows: B announces its endpoint of the
// row's way and its description is primed on A; both sides are past a few
// connects to each other.
class ConnectPrimedPair {
 public:
  ConnectPrimedPair(Io& io, uint8_t seed, bool tcp)
      : tcp_(tcp),
        clock_(std::make_shared<SteppedClock>()),
        a_(io, seed, {}, both_ways(clock_)),
        b_(io, static_cast<uint8_t>(seed + 1), {}, both_ways(clock_, tcp)) {
    for (int i = 0; ok_ && i < 3; ++i) ok_ = reconnect() >= 0;
  }
  bool ok() const { return ok_; }

  // Ends the tunnel both ways, lets every key expire and connects again; a
  // negative time when that failed or built no new tunnel under a new key.
  double reconnect() {
    if (!ok_) {
      connect_failure = "an earlier round failed";
      return -1;
    }
    if (auto c = a_.stack->tunnel_manager().container_of(b_.me.id)) c->close();
    if (auto c = b_.stack->tunnel_manager().container_of(a_.me.id)) c->close();
    clock_->advance(tolm_yro::history::KeystoreConfig{}.active_time + std::chrono::minutes(1));
    // What the last connect left to the stacks' threads is done before the
    // next starts.
    std::this_thread::sleep_for(2ms);
    const double took = connect_once(a_, b_, b_.me.device);
    if (took < 0) return fail(connect_failure);
    auto key = a_.stack->keystore().get_key_by_remote(b_.me.id, false);
    if (!key) return fail("the caller holds no key for the remote");
    if (last_mix_ && key->key.mix_key == *last_mix_) return fail("the caller's key is the last round's");
    // By the package way the SYN-ACK under the new key confirmed it.
    if (!tcp_ && key->state != tolm_yro::history::KeyState::Confirmed)
      return fail("the caller's key is not confirmed");
    if (!yro_bench::remote_holds_key(b_.stack->keystore(), key->key, a_.me.id))
      return fail("the remote does not hold the caller's key");
    last_mix_ = key->key.mix_key;
    return took;
  }

 private:
  double fail(std::string why) {
    ok_ = false;
    connect_failure = std::move(why);
    return -1;
  }
  bool tcp_;
  std::shared_ptr<SteppedClock> clock_;
  Side a_;
  Side b_;
  std::optional<tolm_base::crypto::aes::AesKey> last_mix_;
  bool ok_ = true;
};

// The rounds of one row, each connect beside the floor timed right after it.
template <class OneConnect>
void connect_rounds(benchmark::State& state, OneConnect&& one_connect_of) {
  tolm_lib::test::Identity a = tolm_lib::test::make_identity(101);
  tolm_lib::test::Identity b = tolm_lib::test::make_identity(102);
  tolm_yro::history::Keystore keys(a.key, a.device.desc, tolm_yro::history::KeystoreConfig{}, nullptr);
  auto made = keys.create_key(b.device.desc, true);
  tolm_yro::protocol::SynTunnel syn;
  syn.to_device_id = b.id;
  syn.from_device_desc = a.device;
  auto ex = tolm_yro::protocol::Exchange::from_syn_tunnel(syn, made->key_encrypted, made->key.mix_key);
  // What every connect's tunnel build makes: the new key encrypted for the
  // remote, and the Exchange under it signed, verified and its key block
  // decrypted.
  auto floor = [&] {
    benchmark::DoNotOptimize(b.device.desc.public_key.gen_aeskey_and_encrypt());
    auto e = ex;
    (void)e.sign(*keys.signer());
    benchmark::DoNotOptimize(e.verify(b.id));
    benchmark::DoNotOptimize(b.key.decrypt_aes_key(made->key_encrypted));
  };
  const int rounds = 7;
  std::optional<std::string> failed;
  bench_ref::Medians m{0, 0};
  for (auto _ : state) {
    std::vector<double> own, ref;
    for (int r = 0; r < rounds; ++r) {
      const double t = one_connect_of(r);
      if (t < 0 && !failed) failed = connect_failure;
      own.push_back(t);
      ref.push_back(bench_ref::seconds_of([&] {
                      for (int i = 0; i < 20; ++i) floor();
                    }) *
                    1e9 / 20);
    }
    m = {bench_ref::median(own), bench_ref::median(ref)};
  }
  if (failed) state.SkipWithError(("a connect did not finish: " + *failed).c_str());
  bench_ref::report(state, m.own_ns, m.ref_ns);
}

void connect_bench(benchmark::State& state, bool tcp) {
  Io io;
  connect_rounds(state, [&](int r) { return one_connect(io, static_cast<uint8_t>(r + (tcp ? 40 : 0)), tcp); });
}

void primed_connect_bench(benchmark::State& state, bool tcp) {
  Io io;
  ConnectPrimedPair pair(io, static_cast<uint8_t>(tcp ? 130 : 120), tcp);
  if (!pair.ok()) {
    state.SkipWithError(("the primed pair did not connect: " + connect_failure).c_str());
    return;
  }
  connect_rounds(state, [&](int) { return pair.reconnect(); });
}

void BM_StreamConnectPackageWay(benchmark::State& state) { connect_bench(state, false); }
void BM_StreamConnectTcpWay(benchmark::State& state) { connect_bench(state, true); }
void BM_StreamConnectPrimedRemotePackageWay(benchmark::State& state) { primed_connect_bench(state, false); }
void BM_StreamConnectPrimedRemoteTcpWay(benchmark::State& state) { primed_connect_bench(state, true); }
BENCHMARK(BM_StreamConnectPackageWay)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamConnectTcpWay)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamConnectPrimedRemotePackageWay)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamConnectPrimedRemoteTcpWay)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
