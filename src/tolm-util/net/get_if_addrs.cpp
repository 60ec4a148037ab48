/*
 * Turns the operating system's linked list of interface addresses into a vector of Interface
 * values. get_if_addrs fetches the list, passes it to interfaces_from for filtering and copying,
 * then frees it, so addresses must be copied out before that point. interfaces_from needs just a
 * list head, so it works equally on a list built by hand. One list entry stands for one address,
 * so an interface with several addresses comes out several times under the same name.
 */
#include "tolm_util/net/get_if_addrs.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tolm_base/base/error.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"

namespace tolm_util::net::get_if_addrs {
namespace {

constexpr std::string_view kTarget = "tolm_util::net::get_if_addrs::getifaddrs_posix";

// The octets are copied in network order, so octets[0] is the leading number of the dotted form.
// The cast checks nothing: the caller must know that sa is non-null and AF_INET.
Ipv4Addr v4_of(const sockaddr* sa) {
  Ipv4Addr a;
  std::memcpy(a.octets.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  return a;
}

Ipv6Addr v6_of(const sockaddr* sa) {
  Ipv6Addr a;
  std::memcpy(a.octets.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  return a;
}

// The null test comes first because an entry may lack a netmask or broadcast address.
bool is_family(const sockaddr* sa, int family) { return sa != nullptr && sa->sa_family == family; }

std::string opt_text(const auto& opt) {
  return opt ? fmt::format("Some({})", opt->to_string()) : std::string("None");
}

}  // namespace

std::string Ipv4Addr::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::string Ipv6Addr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, octets.data(), buf, sizeof(buf));
  return buf;
}

std::string Interface::debug_string() const {
  std::string addr_text;
  if (const auto* v4 = std::get_if<Ifv4Addr>(&addr)) {
    addr_text = fmt::format("V4(Ifv4Addr {{ ip: {}, netmask: {}, broadcast: {} }})", v4->ip.to_string(),
                            v4->netmask.to_string(), opt_text(v4->broadcast));
  } else {
    const auto& v6 = std::get<Ifv6Addr>(addr);
    addr_text = fmt::format("V6(Ifv6Addr {{ ip: {}, netmask: {}, broadcast: {} }})", v6.ip.to_string(),
                            v6.netmask.to_string(), opt_text(v6.broadcast));
  }
  return fmt::format("Interface {{ name: {}, addr: {}, description: {}, ifa_flags: {}, scope_id: {} }}",
                     tolm_base::base::error::quote_debug(name), addr_text,
                     tolm_base::base::error::quote_debug(description), ifa_flags, scope_id);
}

std::vector<Interface> interfaces_from(const struct ifaddrs* list) {
  std::vector<Interface> out;
  for (const struct ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr) continue;
    std::string name = tolm_base::base::text::lossy_utf8(e->ifa_name ? e->ifa_name : "");
    unsigned flags = e->ifa_flags;
    // Runs per entry, so an ignored interface with two addresses is logged twice.
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT)) {
      TOLM_INFO(kTarget, "will ignore iface {}", name);
      continue;
    }
    // On Linux this field shares storage with the point-to-point peer address, so it is a
    // broadcast address only when the flag says so.
    const sockaddr* bcast = (flags & IFF_BROADCAST) ? e->ifa_broadaddr : nullptr;
    if (e->ifa_addr->sa_family == AF_INET) {
      Ifv4Addr a;
      a.ip = v4_of(e->ifa_addr);
      const auto& o = a.ip.octets;
      if (o[0] == 127 || (o[0] == 169 && o[1] == 254) || a.ip == Ipv4Addr{}) continue;
      if (is_family(e->ifa_netmask, AF_INET)) a.netmask = v4_of(e->ifa_netmask);
      if (is_family(bcast, AF_INET)) a.broadcast = v4_of(bcast);
      out.push_back(Interface{std::move(name), a, "", flags, 0});
    } else if (e->ifa_addr->sa_family == AF_INET6) {
      Ifv6Addr a;
      a.ip = v6_of(e->ifa_addr);
      Ipv6Addr loopback;
      loopback.octets[15] = 1;
      if (a.ip == Ipv6Addr{} || a.ip == loopback) continue;
      if (is_family(e->ifa_netmask, AF_INET6)) a.netmask = v6_of(e->ifa_netmask);
      if (is_family(bcast, AF_INET6)) a.broadcast = v6_of(bcast);
      // A link-local address such as fe80::1 is kept, unlike 169.254.x.x above, and is ambiguous
      // without the scope that names its interface.
      uint32_t scope = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_scope_id;
      out.push_back(Interface{std::move(name), a, "", flags, scope});
    }
  }
  return out;
}

tolm_base::HalvoResult<std::vector<Interface>> get_if_addrs() {
  struct ifaddrs* list = nullptr;
  // On failure there is no list to free.
  if (::getifaddrs(&list) != 0) return tolm_base::HalvoError::from_errno(errno, "getifaddrs");
  std::vector<Interface> out = interfaces_from(list);
  ::freeifaddrs(list);
  return out;
}

}  // namespace tolm_util::net::get_if_addrs
