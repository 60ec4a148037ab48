// The builders' handling of what a remote sends: the first byte picks
// - a caller's first box as it arrives in an SnCalled (the packages decode
//   from the rest; a SynTunnel's caller is given a body with the endpoints
//   the input names, signed, so the accepting builder explores them): every
//   tunnel it makes leads to a dialable endpoint of that list, at most 16
//   of them, from a local interface of the same IP version, and none to a
//   loopback or link-local one (the call comes from a routed super node);
// - answers of a proxy asked for a relay (the AckProxy packages of the
//   rest): each is taken or refused with one of the known errors, and a
//   relay tunnel is a UDP one of the interface's family marked with the
//   proxy.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_quiet_log.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/tunnel/builder/proxy.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/manager.h"
#include "yro_fuzz_stack.h"

using namespace yro_fuzz;
using tolm_base::HalvoErrorCode;
namespace stack = tolm_yro::stack;
namespace tunnel = tolm_yro::tunnel;
namespace builder = tolm_yro::tunnel::builder;

namespace {

const PrivateKey& local_key() {
  static const PrivateKey k = counting_secp_key(0x51);
  return k;
}

struct Rig {
  std::shared_ptr<tolm_yro::types::ManualScheduler> scheduler = manual_scheduler();
  Device local = device_of(local_key(), 9);
  DeviceId local_id = *tolm_base::device_id(local.desc);
  Device caller = secp_device();
  DeviceId caller_id = *tolm_base::device_id(caller.desc);
  Device proxy = device_of(rsa_key(), 3);
  DeviceId proxy_id = *tolm_base::device_id(proxy.desc);
  std::optional<tolm_yro::interface::NetListener> listener;
  stack::YroStackRef stack;

  Rig() {
    listener.emplace(loopback_udp_listener(local_id));
    (void)listener->udp()[0].update_outer(
        Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *tolm_base::SocketAddr::from_str("1.2.3.4:5000")));
    stack = fuzz_stack(local_key(), local, scheduler, &*listener);
    auto relay_at =
        Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *tolm_base::SocketAddr::from_str("127.0.0.9:7000"));
    if (!stack->device_cache().add(proxy_id, signed_with(rsa_key(), proxy.clone(), {relay_at}))) std::abort();
  }
  ~Rig() { listener->stop(); }
};

Rig& rig() {
  static Rig r;
  return r;
}

void caller_box(Rig& g, const uint8_t* data, size_t size) {
  auto packages = decode_packages(data, size, static_cast<uint8_t>(PackageCmdCode::SynTunnel));
  std::vector<Endpoint> named;
  for (auto& p : packages) {
    if (auto* syn = p.get_if_mut<SynTunnel>()) {
      const auto* body = tolm_base::objects::object_impl::body_content(syn->from_device_desc);
      if (body) named = body->endpoints;
      syn->from_device_desc = signed_with(secp_key(), g.caller.clone(), named);
      syn->to_device_id = g.local_id;
    }
  }
  PackageBox box(g.caller_id, fixed_pair());
  box.append(std::move(packages));
  auto c = g.stack->tunnel_manager().create_container(g.caller);
  if (!c) std::abort();
  SnCalled called;
  called.peer_info = g.caller.clone();
  (void)(*c)->on_called(called, box, wan_relay());
  g.scheduler->run_due();
  size_t tcp = 0;
  for (const auto& t : (*c)->tunnels()) {
    bool listed = false;
    for (const auto& n : named) listed = listed || n.eq(t->remote());
    if (!listed || !dialable(t->remote()) || unrouted(t->remote())) std::abort();
    if (t->local().addr().ip.is_v4() != t->remote().addr().ip.is_v4()) std::abort();
    if (t->local().is_tcp()) ++tcp;
  }
  if (tcp > builder::kMaxTriedEndpoints || (*c)->tunnels().size() > 2 * builder::kMaxTriedEndpoints) std::abort();
  (*c)->close();
}

void proxy_answers(Rig& g, const uint8_t* data, size_t size) {
  auto c = g.stack->tunnel_manager().create_container(g.caller);
  if (!c) std::abort();
  auto first = std::make_shared<PackageBox>(g.caller_id, fixed_pair());
  SynTunnel syn;
  syn.sequence = tolm_yro::types::TempSeq(700);
  syn.to_device_id = g.caller_id;
  syn.from_device_desc = g.local.clone();
  first->push(syn);
  auto pb = builder::ProxyBuilder::create(*c, 1, first);
  bool started = false;
  pb->syn_proxy(tunnel::ProxyType::active(g.proxy_id), [&](tolm_base::HalvoResult<void> r) { started = r.ok(); });
  if (!started) std::abort();
  for (auto& p : decode_packages(data, size, static_cast<uint8_t>(PackageCmdCode::AckProxy))) {
    auto* ack = p.get_if_mut<AckProxy>();
    if (ack == nullptr) continue;
    auto r = pb->on_ack_proxy(*ack, g.proxy_id);
    if (r) continue;
    const std::string msg(r.error().msg());
    const bool known = msg == "tunnel's not syn proxy" || msg == "sequence mismatch" || msg == "no proxy endpoint" ||
                       msg == "proxy endpoint of another family or protocol" ||
                       r.error().code() == HalvoErrorCode::AlreadyExists;
    if (!known) std::abort();
  }
  for (const auto& t : (*c)->tunnels()) {
    if (!t->local().is_udp() || !t->remote().is_udp()) std::abort();
    if (!(t->proxy() == tunnel::ProxyType::active(g.proxy_id))) std::abort();
    if (t->local().addr().ip.is_v4() != t->remote().addr().ip.is_v4()) std::abort();
  }
  g.scheduler->run_due();
  (*c)->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 2) return 0;
  Rig& g = rig();
  if ((data[0] & 1) == 0) caller_box(g, data + 1, size - 1);
  else proxy_answers(g, data + 1, size - 1);
  // The rig lives for the whole run: the resends and time-outs this input
  // queued (a connect time-out of 5 s, resends every 200 ms) run out now,
  // so that they do not pile up from input to input and the next one
  // finds the scheduler as this one did.
  g.scheduler->advance(std::chrono::seconds(60));
  return 0;
}
