#pragma once
// Ports from configuration values and the machine's own addresses, sorted
// into the lists the transport configuration names "$none_local_ip_v4",
// "$private_ip_v4", "$public_ip_v4" and "$ip_v6".

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "tolm_base/base/result.h"
#include "tolm_util/net/get_if_addrs.h"

namespace tolm_util::net::net_util {

using get_if_addrs::Interface;
using get_if_addrs::Ipv4Addr;
using get_if_addrs::Ipv6Addr;

struct SocketAddrV4 {
  Ipv4Addr ip;
  uint16_t port = 0;
  friend bool operator==(const SocketAddrV4&, const SocketAddrV4&) = default;
};

struct SocketAddrV6 {
  Ipv6Addr ip;
  uint16_t port = 0;
  uint32_t flowinfo = 0;
  uint32_t scope_id = 0;
  friend bool operator==(const SocketAddrV6&, const SocketAddrV6&) = default;
};

struct SystemHosts {
  std::vector<SocketAddrV4> none_local_ip_v4;  // every usable IPv4 address
  std::vector<SocketAddrV4> private_ip_v4;
  std::vector<SocketAddrV4> public_ip_v4;
  std::vector<SocketAddrV6> ip_v6;
  friend bool operator==(const SystemHosts&, const SystemHosts&) = default;
};

// Where the interfaces come from; tests give their own.
using InterfaceSource = std::function<tolm_base::HalvoResult<std::vector<Interface>>()>;

class NetUtil {
 public:
  // An integer 0..65535 or a decimal string of one.
  [[nodiscard]] static tolm_base::HalvoResult<uint16_t> parse_port(const toml::node& value);

  // 10/8, 172.16/12 and 192.168/16, on the dotted text.
  static bool is_private_ipv4(std::string_view ip);
  // 169.254/16 and 0.0.0.0, never usable as own addresses.
  static bool is_invalid_addr(std::string_view ip);

  // Freshly enumerated and sorted.
  [[nodiscard]] static tolm_base::HalvoResult<SystemHosts> list_system_hosts(
      const InterfaceSource& source = get_if_addrs::get_if_addrs);

  // The process-wide lists, enumerated on first use and kept for the life of
  // the process; a failed enumeration stores nothing.
  [[nodiscard]] static tolm_base::HalvoResult<SystemHosts> get_system_hosts(
      const InterfaceSource& source = get_if_addrs::get_if_addrs);
};

// Sets the process-wide lists once; a later call is refused with an error
// record and changes nothing.
void bind_system_hosts(SystemHosts hosts);

// Test-only: empties the process-wide lists.
void reset_system_hosts_for_test();

}  // namespace tolm_util::net::net_util
