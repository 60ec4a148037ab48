#pragma once
// Between our socket addresses and the system's, for the socket code of the
// interfaces.

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include "tolm_base/base/endpoint.h"

namespace tolm_yro::interface {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* ptr() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SockAddr to_sock_addr(const tolm_base::SocketAddr& addr);
// An AF_INET or AF_INET6 address; anything else reads as 0.0.0.0:0.
tolm_base::SocketAddr from_sock_addr(const sockaddr_storage& ss);
// The address a socket is bound to.
std::optional<tolm_base::SocketAddr> bound_addr(int fd);

}  // namespace tolm_yro::interface
