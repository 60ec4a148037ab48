/*
 * Converts between the codebase's SocketAddr and the socket API's address structures, and reads
 * the address a descriptor is bound to. Ports and the IPv6 flow label change between host and
 * network byte order on the way, while the scope id is copied as it is.
 */
#include "tolm_yro/interface/sock_addr.h"

#include <cstring>

namespace tolm_yro::interface {

SockAddr to_sock_addr(const tolm_base::SocketAddr& addr) {
  SockAddr out;
  auto octets = addr.ip.octets();
  if (addr.ip.is_v6()) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(addr.port);
    sa->sin6_flowinfo = htonl(addr.flowinfo);
    sa->sin6_scope_id = addr.scope_id;
    std::memcpy(&sa->sin6_addr, octets.data(), 16);
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(addr.port);
    std::memcpy(&sa->sin_addr, octets.data(), 4);
    // The length must fit the family written, since socket calls take it together with the
    // storage.
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

tolm_base::SocketAddr from_sock_addr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &sa->sin6_addr, 16);
    return tolm_base::SocketAddr::v6(b, ntohs(sa->sin6_port), ntohl(sa->sin6_flowinfo), sa->sin6_scope_id);
  }
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &sa->sin_addr, 4);
    return tolm_base::SocketAddr::v4(b, ntohs(sa->sin_port));
  }
  // Any other family yields a default SocketAddr, not an error.
  return {};
}

std::optional<tolm_base::SocketAddr> bound_addr(int fd) {
  sockaddr_storage ss{};
  // getsockname reads the room available from len and writes back the size used, so it must be set
  // before the call.
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return from_sock_addr(ss);
}

}  // namespace tolm_yro::interface
