/*
 * Picks endpoints by the scope of their address. Loopback and link-local tests see through
 * IPv4-mapped IPv6 addresses, and their verdicts give the scope that called_endpoints compares
 * with the relay's. is_dialable stands apart: it weighs only the port and whether the address is
 * unspecified or multicast.
 */
#include "tolm_yro/types/endpoint_filter.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

namespace tolm_yro::types {

namespace {

// The IPv4 address of an IPv4 or IPv4-mapped IPv6 address.
std::optional<std::array<uint8_t, 4>> v4_of(const IpAddr& ip) {
  const auto o = ip.octets();
  if (ip.is_v4()) return std::array<uint8_t, 4>{o[0], o[1], o[2], o[3]};
  for (size_t i = 0; i < 10; ++i)
    if (o[i] != 0) return std::nullopt;
  if (o[10] != 0xFF || o[11] != 0xFF) return std::nullopt;
  return std::array<uint8_t, 4>{o[12], o[13], o[14], o[15]};
}

enum class Scope : uint8_t { Loopback, LinkLocal, Other };

Scope scope_of(const IpAddr& ip) {
  if (is_loopback(ip)) return Scope::Loopback;
  if (is_link_local(ip)) return Scope::LinkLocal;
  return Scope::Other;
}

}  // namespace

bool is_dialable(const Endpoint& e) {
  const auto o = e.addr().ip.octets();
  const bool unspecified = std::all_of(o.begin(), o.end(), [](uint8_t b) { return b == 0; });
  const bool multicast = e.addr().ip.is_v4() ? (o[0] & 0xF0) == 0xE0 : o[0] == 0xFF;
  return e.addr().port != 0 && !unspecified && !multicast;
}

bool is_loopback(const IpAddr& ip) {
  if (auto v4 = v4_of(ip)) return (*v4)[0] == 127;
  const auto o = ip.octets();
  // IPv4 has returned above, so 16 octets are there to read.
  for (size_t i = 0; i < 15; ++i)
    if (o[i] != 0) return false;
  return o[15] == 1;
}

bool is_link_local(const IpAddr& ip) {
  if (auto v4 = v4_of(ip)) return (*v4)[0] == 169 && (*v4)[1] == 254;
  const auto o = ip.octets();
  // fe80::/10: the mask keeps the top two bits, so febf (0xBF & 0xC0 = 0x80) is in and fec0 (0xC0)
  // is out.
  return o[0] == 0xFE && (o[1] & 0xC0) == 0x80;
}

std::vector<Endpoint> called_endpoints(std::vector<Endpoint> endpoints, const Endpoint& relay) {
  const Scope relay_scope = scope_of(relay.addr().ip);
  std::erase_if(endpoints, [&](const Endpoint& e) {
    const Scope s = scope_of(e.addr().ip);
    return s != Scope::Other && s != relay_scope;
  });
  // Stable, so the caller's order survives within both groups.
  std::stable_partition(endpoints.begin(), endpoints.end(), [](const Endpoint& e) { return e.is_static_wan(); });
  return endpoints;
}

}  // namespace tolm_yro::types
