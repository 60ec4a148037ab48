#pragma once
// The machine's own interface addresses, filtered to the ones the transport
// can bind: up, not loopback, not point-to-point, and not loopback,
// link-local IPv4 or unspecified addresses.

#include <ifaddrs.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/base/result.h"

namespace tolm_util::net::get_if_addrs {

struct Ipv4Addr {
  std::array<uint8_t, 4> octets{};
  std::string to_string() const;  // dotted decimal
  friend bool operator==(const Ipv4Addr&, const Ipv4Addr&) = default;
};

struct Ipv6Addr {
  std::array<uint8_t, 16> octets{};
  std::string to_string() const;  // RFC 5952 text
  friend bool operator==(const Ipv6Addr&, const Ipv6Addr&) = default;
};

struct Ifv4Addr {
  Ipv4Addr ip;
  Ipv4Addr netmask;
  std::optional<Ipv4Addr> broadcast;
  friend bool operator==(const Ifv4Addr&, const Ifv4Addr&) = default;
};

struct Ifv6Addr {
  Ipv6Addr ip;
  Ipv6Addr netmask;
  std::optional<Ipv6Addr> broadcast;
  friend bool operator==(const Ifv6Addr&, const Ifv6Addr&) = default;
};

using InterfaceAddr = std::variant<Ifv4Addr, Ifv6Addr>;

struct Interface {
  std::string name;
  InterfaceAddr addr;
  std::string description;  // always empty here
  uint32_t ifa_flags = 0;
  uint32_t scope_id = 0;    // IPv6 scope id, 0 for IPv4

  // Interface { name: "eth0", addr: V4(Ifv4Addr { ip: .., netmask: .., broadcast: Some(..) }), ... }
  std::string debug_string() const;
  friend bool operator==(const Interface&, const Interface&) = default;
};

// The usable interfaces of a system list, in its order.
std::vector<Interface> interfaces_from(const struct ifaddrs* list);

// The usable interfaces of this machine, or the system's error.
[[nodiscard]] tolm_base::HalvoResult<std::vector<Interface>> get_if_addrs();

}  // namespace tolm_util::net::get_if_addrs
