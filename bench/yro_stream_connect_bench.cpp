// A stream connect to a primed remote (its description known with one
// static WAN endpoint), by the package way (a UDP endpoint) and by the TCP
// way (a TCP endpoint), two stacks on loopback with the stack's stream
// builders, from the connect call until the caller holds the established
// stream; the remote confirms each stream as soon as its listener gives
// it. Beside the public-key floor of one connect in the same run: one
// Exchange sign, one verify and one key block decrypt (ratio = floor /
// connect; goal: the connect within 3 times the floor, ratio >= 0.33).
// Times are wall-clock medians of rounds, each round on a fresh pair of
// stacks (made outside the timing).
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_ref.h"
#include "yro_bench_identity.h"

#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/builder/stream_builders.h"
#include "tolm_yro/tunnel/container.h"

namespace {

using namespace std::chrono_literals;
using tolm_base::Device;
using tolm_base::Endpoint;

using yro_bench::Identity;
using yro_bench::loopback;

Endpoint loopback_tcp() {
  return Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp, *tolm_base::SocketAddr::from_str("127.0.0.1:0"));
}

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

// The Asio threads the TCP connections run on.
struct Io {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  Io() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Io() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

struct Side {
  Identity me;
  std::shared_ptr<tolm_yro::interface::NetManager> net;
  std::shared_ptr<tolm_yro::stream::StreamManagerImpl> streams =
      tolm_yro::stream::StreamManagerImpl::create(tolm_yro::tunnel::builder::make_stack_stream_builders());
  tolm_yro::stack::YroStackRef stack;
  std::optional<tolm_yro::stream::StreamListenerGuard> listener;

  Side(Io& io, uint8_t seed) : me(make_identity(seed)) {
    auto l = tolm_yro::interface::NetListener::open(me.id, tolm_yro::interface::UdpInterfaceConfig{},
                                                     {loopback(), loopback_tcp()}, std::nullopt);
    net = std::make_shared<tolm_yro::interface::NetManager>(*l);
    tolm_yro::stack::YroStackParts parts{
        tolm_yro::stack::YroStackConfig{},
        me.device.clone(),
        tolm_yro::history::Keystore(me.key, me.device.desc, tolm_yro::history::KeystoreConfig{}, nullptr),
        nullptr,
        std::make_shared<tolm_yro::stack::StackExecutor>(io.ctx.get_executor()),
        nullptr,
        nullptr,
        nullptr,
        net,
        nullptr,
        nullptr,
        streams};
    stack = *tolm_yro::stack::YroStack::create(std::move(parts));
    stack->start_listener();
    listener.emplace(std::move(*streams->listen(80)));
  }
  ~Side() {
    for (const auto& u : net->listener().udp()) u.stop();
    for (const auto& t : net->listener().tcp()) t.stop();
  }
  Endpoint udp() const { return net->listener().udp().front().local(); }
  Endpoint tcp() const { return net->listener().tcp().front().local(); }
  // Confirms what the listener holds; true when it confirmed one.
  bool confirm_next() {
    auto p = listener->poll_next([] {});
    if (!p.is_ready() || !p.value()) return false;
    auto in = *p.value();
    in.stream->confirm({'o', 'k'}, [](tolm_base::HalvoResult<void>) {});
    held.push_back(in.stream);
    return true;
  }
  std::vector<tolm_yro::stream::StreamGuard> held;
};

// One connect on a fresh pair; its wall time in ns, or a negative number
// when it did not finish within 2 s.
double one_connect(Io& io, uint8_t round, bool tcp) {
  auto a = std::make_unique<Side>(io, static_cast<uint8_t>(2 * round + 1));
  auto b = std::make_unique<Side>(io, static_cast<uint8_t>(2 * round + 2));
  Endpoint there = tcp ? b->tcp() : b->udp();
  there.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
  const Device primed = signed_device(b->me, {there});
  tolm_yro::tunnel::BuildTunnelParams params{primed.desc, std::nullopt, primed};
  std::atomic<int> outcome{0};
  std::optional<tolm_yro::stream::StreamGuard> guard;
  const auto t0 = std::chrono::steady_clock::now();
  a->streams->connect(80, {'q'}, params, [&](tolm_base::HalvoResult<tolm_yro::stream::StreamGuard> r) {
    if (r.ok()) guard = *r;
    outcome = r.ok() ? 1 : -1;
  });
  const auto limit = t0 + 2s;
  double took = -1;
  while (std::chrono::steady_clock::now() < limit) {
    (void)b->confirm_next();
    if (outcome.load() != 0) {
      if (outcome.load() == 1)
        took = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(20us);
  }
  // A stream holds its carrier, or while accepting its acceptor, and they
  // hold it back until the stream ends; the stacks go away with this pair
  // before their own time-outs, so end both ends here (the acceptor's end
  // may still be waiting for the caller's first package).
  const auto end = tolm_base::HalvoError(tolm_base::HalvoErrorCode::Interrupted, "bench end");
  if (guard) guard->stream()->on_break(end);
  for (auto& g : b->held) {
    g.stream()->on_break(end);
    g.stream()->on_closed();
  }
  return took;
}

void connect_bench(benchmark::State& state, bool tcp) {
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
  const int rounds = 7;
  bool ok = true;
  bench_ref::Medians m{0, 0};
  for (auto _ : state) {
    std::vector<double> own, ref;
    for (int r = 0; r < rounds; ++r) {
      const double t = one_connect(io, static_cast<uint8_t>(r + (tcp ? 40 : 0)), tcp);
      if (t < 0) ok = false;
      own.push_back(t);
      ref.push_back(bench_ref::seconds_of([&] {
                      for (int i = 0; i < 20; ++i) floor();
                    }) *
                    1e9 / 20);
    }
    m = {bench_ref::median(own), bench_ref::median(ref)};
  }
  if (!ok) state.SkipWithError("a connect did not finish");
  bench_ref::report(state, m.own_ns, m.ref_ns);
}

void BM_StreamConnectPackageWay(benchmark::State& state) { connect_bench(state, false); }
void BM_StreamConnectTcpWay(benchmark::State& state) { connect_bench(state, true); }
BENCHMARK(BM_StreamConnectPackageWay)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamConnectTcpWay)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
