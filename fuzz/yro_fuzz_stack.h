#pragma once
// A stack on a manual clock for the transport fuzz targets that drive the
// managers, with what their inputs are checked against.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/stack/yro_stack.h"
#include "yro_fuzz_util.h"

namespace yro_fuzz {

inline std::shared_ptr<tolm_yro::types::ManualScheduler> manual_scheduler() {
  return std::make_shared<tolm_yro::types::ManualScheduler>(tolm_base::base::time::kUnixEpochTime +
                                                            1700000000ull * 1000000);
}

// A UDP listener on 127.0.0.1 with a port from the kernel.
inline tolm_yro::interface::NetListener loopback_udp_listener(const DeviceId& local_id) {
  auto ep = Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *tolm_base::SocketAddr::from_str("127.0.0.1:0"));
  auto l =
      tolm_yro::interface::NetListener::open(local_id, tolm_yro::interface::UdpInterfaceConfig{}, {ep}, std::nullopt);
  if (!l) std::abort();
  return *l;
}

// The stack of `local` under `key`; what is not given the stack makes.
inline tolm_yro::stack::YroStackRef fuzz_stack(const PrivateKey& key, const Device& local,
                                               std::shared_ptr<tolm_yro::types::Scheduler> scheduler,
                                               const tolm_yro::interface::NetListener* listener,
                                               tolm_yro::stack::YroStackConfig config = {},
                                               std::shared_ptr<tolm_yro::stream::StreamManager> streams = nullptr) {
  tolm_yro::stack::YroStackParts parts{
      std::move(config),
      local.clone(),
      tolm_yro::history::Keystore(key, local.desc, tolm_yro::history::KeystoreConfig{}, nullptr),
      std::move(scheduler)};
  if (listener != nullptr) parts.net_manager = std::make_shared<tolm_yro::interface::NetManager>(*listener);
  parts.stream_manager = std::move(streams);
  auto s = tolm_yro::stack::YroStack::create(std::move(parts));
  if (!s) std::abort();
  return *s;
}

// `d` listing `endpoints`, its body signed by `key`.
inline Device signed_with(const PrivateKey& key, Device d, std::vector<Endpoint> endpoints) {
  if (!d.body) std::abort();
  d.body->content.endpoints = std::move(endpoints);
  auto hash = d.body->raw_hash_value();
  if (!hash) std::abort();
  auto sign = key.sign(hash->as_slice(), tolm_base::crypto::SignatureSource());
  if (!sign) std::abort();
  d.signs.set_body_sign(*sign);
  return d;
}

// What a builder may dial: a port, an address that is neither unspecified
// nor multicast.
inline bool dialable(const Endpoint& e) {
  auto o = e.addr().ip.octets();
  bool zero = true;
  for (uint8_t b : o) zero = zero && b == 0;
  const bool multicast = e.addr().ip.is_v4() ? (o[0] & 0xF0) == 0xE0 : o[0] == 0xFF;
  return e.addr().port != 0 && !zero && !multicast;
}

// Loopback (127/8, ::1) or link-local (169.254/16, fe80::/10), also as
// IPv4-mapped IPv6: what a call relayed from a routed address never dials.
inline bool unrouted(const Endpoint& e) {
  auto o = e.addr().ip.octets();
  size_t v4 = 0;
  if (e.addr().ip.is_v6()) {
    bool mapped = o[10] == 0xFF && o[11] == 0xFF;
    for (size_t i = 0; i < 10; ++i) mapped = mapped && o[i] == 0;
    if (!mapped) {
      bool one = o[15] == 1;
      for (size_t i = 0; i < 15; ++i) one = one && o[i] == 0;
      return one || (o[0] == 0xFE && (o[1] & 0xC0) == 0x80);
    }
    v4 = 12;
  }
  return o[v4] == 127 || (o[v4] == 169 && o[v4 + 1] == 254);
}

// A super node on a routed address that relays the fuzzed calls (nothing
// is sent to it).
inline Endpoint wan_relay() {
  auto a = tolm_base::SocketAddr::from_str("198.51.100.1:8000");
  if (!a) std::abort();
  return Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *a);
}

}  // namespace yro_fuzz
