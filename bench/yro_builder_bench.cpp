// A tunnel build through build_send to a primed remote (its description
// known with a static WAN endpoint), two stacks on loopback with their own
// builders, until both containers are Active; beside the public-key floor
// of one build in the same run: one Exchange sign, one verify and one key
// block decrypt (ratio = floor / build; goal: the build within 3 times the
// floor, ratio >= 0.33). Times are wall-clock medians of rounds, each round
// on a fresh pair of stacks (made outside the timing).
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ref.h"
#include "yro_bench_identity.h"

#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/interface/udp.h"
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

struct Side {
  Identity me;
  std::shared_ptr<tolm_yro::interface::NetManager> net;
  tolm_yro::stack::YroStackRef stack;

  explicit Side(uint8_t seed) : me(make_identity(seed)) {
    auto listener =
        tolm_yro::interface::NetListener::open(me.id, tolm_yro::interface::UdpInterfaceConfig{}, {loopback()}, std::nullopt);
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
        net,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    stack = *tolm_yro::stack::YroStack::create(std::move(parts));
    stack->start_listener();
  }
  ~Side() {
    for (const auto& u : net->listener().udp()) u.stop();
  }
  Endpoint local() const { return net->listener().udp().front().local(); }
};

// One build on a fresh pair; its wall time in ns, or a negative number when
// it did not finish within 2 s.
double one_build(uint8_t round) {
  auto a = std::make_unique<Side>(static_cast<uint8_t>(2 * round + 1));
  auto b = std::make_unique<Side>(static_cast<uint8_t>(2 * round + 2));
  Endpoint there = b->local();
  there.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
  const Device primed = signed_device(b->me, {there});
  auto c = *a->stack->tunnel_manager().create_container(primed);
  tolm_yro::tunnel::BuildTunnelParams params{primed.desc, std::nullopt, primed};
  const auto t0 = std::chrono::steady_clock::now();
  (void)c->build_send(tolm_yro::protocol::DynamicPackage(tolm_yro::protocol::PingTunnel{}), params, false);
  const auto limit = t0 + 2s;
  while (std::chrono::steady_clock::now() < limit) {
    auto cb = b->stack->tunnel_manager().container_of(a->me.id);
    if (c->state().is_active() && cb && cb->state().is_active())
      return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(20us);
  }
  return -1;
}

void BM_TunnelBuildThroughBuildSend(benchmark::State& state) {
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
      const double t = one_build(static_cast<uint8_t>(r));
      if (t < 0) ok = false;
      own.push_back(t);
      ref.push_back(bench_ref::seconds_of([&] {
                      for (int i = 0; i < 20; ++i) floor();
                    }) *
                    1e9 / 20);
    }
    m = {bench_ref::median(own), bench_ref::median(ref)};
  }
  if (!ok) state.SkipWithError("a build did not finish");
  bench_ref::report(state, m.own_ns, m.ref_ns);
}
BENCHMARK(BM_TunnelBuildThroughBuildSend)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
