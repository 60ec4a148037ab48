// What reaches the acceptor of an incoming stream first, from a stranger:
// the first byte picks
// - 0: a caller's box as an SnCalled carries it (the packages decode from
//   the rest; the SynTunnel's caller gets a signed body with the endpoints
//   the input names, and a SYN SessionData is added behind it when the
//   input has none), then the stream is confirmed: every tunnel the
//   acceptor makes is a UDP one to a dialable endpoint of that list from a
//   local interface of the same IP version, at most 16 of them, none of
//   them loopback or link-local (the call comes from a routed super node);
// - 1: requests to be connected back (TcpSynConnection through a tunnel)
//   whose endpoint lists and descriptions the input shapes: at most one is
//   taken per stream, the others are refused with known errors;
// - 2: SessionData packages decoded from the rest, for an accepting
//   stream (each after its length byte), with a confirm after the first:
//   whatever they are, nothing breaks.
//
// Speed (about 130 inputs a second): an input that leaves memory behind is
// run again and followed by a leak check that walks the whole heap, the
// static stack included. Each input takes the streams it queued at the
// listener; what still stays is the stack's own bounded caches (4096
// verified device bodies, the device cache) filling over the first
// thousands of caller boxes, and libFuzzer's bookkeeping of the 18,000
// features an input reaches takes about a third of the time.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_quiet_log.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/builder/accept_stream.h"
#include "tolm_yro/tunnel/builder/stream_builders.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/manager.h"
#include "yro_fuzz_stack.h"

using namespace yro_fuzz;
using tolm_base::HalvoErrorCode;
namespace stack = tolm_yro::stack;
namespace stream = tolm_yro::stream;
namespace tunnel = tolm_yro::tunnel;
namespace builder = tolm_yro::tunnel::builder;
using tolm_yro::types::IncreaseId;
using tolm_yro::types::TempSeq;

namespace {

constexpr uint16_t kPort = 80;

const PrivateKey& local_key() {
  static const PrivateKey k = counting_secp_key(0x61);
  return k;
}

struct Rig {
  std::shared_ptr<tolm_yro::types::ManualScheduler> scheduler = manual_scheduler();
  Device local = device_of(local_key(), 11);
  DeviceId local_id = *tolm_base::device_id(local.desc);
  Device caller = secp_device();
  DeviceId caller_id = *tolm_base::device_id(caller.desc);
  Device stranger = device_of(rsa_key(), 4);
  std::optional<tolm_yro::interface::NetListener> listener;
  std::shared_ptr<stream::StreamManagerImpl> manager = stream::StreamManagerImpl::create(builder::make_stack_stream_builders());
  std::optional<stream::StreamListenerGuard> streams;
  stack::YroStackRef stack;
  uint32_t next_seq = 1;

  Rig() {
    listener.emplace(loopback_udp_listener(local_id));
    stack = fuzz_stack(local_key(), local, scheduler, &*listener, stack::YroStackConfig{}, manager);
    auto g = manager->listen(kPort);
    if (!g) std::abort();
    streams.emplace(std::move(*g));
  }
  ~Rig() { listener->stop(); }

  std::shared_ptr<tunnel::TunnelContainer> container() {
    auto c = stack->tunnel_manager().create_container(signed_with(secp_key(), caller.clone(), {}));
    if (!c) std::abort();
    return *c;
  }
  // Lets every stream and tunnel of the last input run out, and takes the
  // streams it queued at the listener: an input that leaves memory behind
  // makes libFuzzer walk the whole heap for leaks after it, the static rig
  // included, which took most of this target's time.
  void settle(const std::shared_ptr<tunnel::TunnelContainer>& c) {
    scheduler->advance(std::chrono::seconds(20));
    c->close();
    scheduler->advance(std::chrono::seconds(600));
    for (;;) {
      auto next = streams->poll_next([] {});
      if (!next.is_ready() || !next.value()) break;
    }
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

SessionData first_syn(uint32_t seq) {
  SessionData d;
  d.session_id = IncreaseId(900 + seq);
  d.syn_info = tolm_yro::protocol::SessionSynInfo{TempSeq(seq), IncreaseId(900 + seq), kPort};
  d.flags = SessionData::kSyn;
  return d;
}

void confirm(const stream::StreamContainerRef& s, std::vector<uint8_t> answer) {
  if (s) s->confirm(std::move(answer), [](tolm_base::HalvoResult<void>) {});
}

void caller_box(Rig& g, const uint8_t* data, size_t size) {
  auto packages = decode_packages(data, size, static_cast<uint8_t>(PackageCmdCode::SynTunnel));
  if (packages.empty()) return;
  std::vector<Endpoint> named;
  if (auto* syn = packages[0].get_if_mut<SynTunnel>()) {
    const auto* body = tolm_base::objects::object_impl::body_content(syn->from_device_desc);
    if (body) named = body->endpoints;
    syn->from_device_desc = signed_with(secp_key(), g.caller.clone(), named);
    syn->to_device_id = g.local_id;
  }
  std::optional<uint32_t> seq;
  if (packages.size() < 2 || packages[1].get_if<SessionData>() == nullptr) {
    seq = g.next_seq++;
    packages.insert(packages.begin() + 1, DynamicPackage(first_syn(*seq)));
  } else if (const auto& d = packages[1].as<SessionData>(); d.syn_info) {
    seq = d.syn_info->sequence.value();
  }
  PackageBox box(g.caller_id, fixed_pair());
  box.append(std::move(packages));
  auto c = g.container();
  SnCalled called;
  called.peer_info = g.caller.clone();
  (void)c->on_called(called, box, wan_relay());
  g.scheduler->run_due();
  if (seq) confirm(g.manager->stream_of_remote_sequence(stream::RemoteSequence{g.caller_id, TempSeq(*seq)}), {1});
  g.scheduler->run_due();
  size_t udp = 0;
  for (const auto& t : c->tunnels()) {
    if (!t->local().is_udp()) std::abort();
    bool listed = false;
    for (const auto& n : named) listed = listed || n.eq(t->remote());
    if (!listed || !dialable(t->remote()) || unrouted(t->remote())) std::abort();
    if (t->local().addr().ip.is_v4() != t->remote().addr().ip.is_v4()) std::abort();
    ++udp;
  }
  if (udp > builder::kMaxTriedEndpoints) std::abort();
  g.settle(c);
}

Endpoint endpoint_of(const uint8_t* b) {
  const bool v6 = (b[0] & 2) != 0;
  const auto protocol = (b[0] & 1) != 0 ? tolm_base::Protocol::Tcp : tolm_base::Protocol::Udp;
  std::string text;
  if (v6)
    text = "[" + std::to_string(b[1] | 0xF0) + "::" + std::to_string(b[2]) + "]";
  else
    text = std::to_string(b[1]) + "." + std::to_string(b[2]) + ".0." + std::to_string(b[3]);
  text += ":" + std::to_string((b[4] << 8) | b[5]);
  auto addr = tolm_base::SocketAddr::from_str(text);
  if (!addr) return Endpoint();
  return Endpoint::from_protocol_addr(protocol, *addr);
}

void reverse_requests(Rig& g, const uint8_t* data, size_t size) {
  auto c = g.container();
  const uint32_t seq = g.next_seq++;
  (void)c->on_session_data(first_syn(seq));
  auto s = g.manager->stream_of_remote_sequence(stream::RemoteSequence{g.caller_id, TempSeq(seq)});
  if (!s) std::abort();
  size_t taken = 0;
  // Each request: a shape byte, a count, then 6 bytes per endpoint.
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t shape = data[at];
    const size_t count = data[at + 1] % 40;
    at += 2;
    TcpSynConnection syn;
    syn.sequence = TempSeq(seq);
    syn.to_vport = kPort;
    syn.from_session_id = IncreaseId(900 + seq);
    syn.to_device_id = g.local_id;
    if ((shape & 3) == 1)
      syn.from_device_desc = g.stranger.clone();
    else
      syn.from_device_desc = g.caller.clone();
    if ((shape & 3) == 2) syn.from_device_desc.body.reset();
    if ((shape & 4) == 0) {
      std::vector<Endpoint> list;
      for (size_t i = 0; i < count && at + 6 <= size; ++i, at += 6) list.push_back(endpoint_of(data + at));
      syn.reverse_endpoint = std::move(list);
    }
    auto r = c->on_udp_tcp_syn_connection(syn);
    if (r) {
      ++taken;
    } else {
      const std::string msg(r.error().msg());
      const bool known = r.error().code() == HalvoErrorCode::InvalidInput || msg == "reverse connecting" ||
                         msg == "not connecting" || r.error().code() == HalvoErrorCode::NotFound;
      if (!known) std::abort();
    }
    if ((shape & 8) != 0) confirm(s, {2});
    g.scheduler->run_due();
  }
  if (taken > 1) std::abort();
  g.settle(c);
}

void session_data(Rig& g, const uint8_t* data, size_t size) {
  auto c = g.container();
  const uint32_t seq = g.next_seq++;
  (void)c->on_session_data(first_syn(seq));
  auto s = g.manager->stream_of_remote_sequence(stream::RemoteSequence{g.caller_id, TempSeq(seq)});
  if (!s) std::abort();
  // A payload ends its package: each package comes in a chunk of its own,
  // after its length byte.
  std::vector<DynamicPackage> packages;
  for (size_t at = 0; at < size && packages.size() < 16;) {
    const size_t len = std::min<size_t>(data[at], size - at - 1);
    for (auto& p : decode_packages(data + at + 1, len, static_cast<uint8_t>(PackageCmdCode::SessionData)))
      packages.push_back(std::move(p));
    at += 1 + len;
  }
  bool first = true;
  for (auto& p : packages) {
    auto* d = p.get_if_mut<SessionData>();
    if (d == nullptr) continue;
    // Half of them name the accepting stream.
    if ((d->stream_pos & 1) == 0) d->session_id = s->local_id();
    (void)c->on_session_data(*d);
    if (first) confirm(s, {3});
    first = false;
    g.scheduler->run_due();
  }
  g.settle(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 2) return 0;
  Rig& g = rig();
  switch (data[0] % 3) {
    case 0: caller_box(g, data + 1, size - 1); break;
    case 1: reverse_requests(g, data + 1, size - 1); break;
    default: session_data(g, data + 1, size - 1); break;
  }
  return 0;
}
