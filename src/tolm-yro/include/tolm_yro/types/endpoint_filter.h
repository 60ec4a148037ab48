#pragma once
// Which endpoints named by a remote this stack sends to. Every endpoint that
// comes from outside input (a description's body, a call's or a stream's
// reverse list) passes here before anything is dialled.

#include <vector>

#include "tolm_base/base/endpoint.h"

namespace tolm_yro::types {

using tolm_base::base::endpoint::Endpoint;
using tolm_base::base::endpoint::IpAddr;

// A port, and an address that is neither unspecified nor multicast.
bool is_dialable(const Endpoint& e);
// 127.0.0.0/8 and ::1 (also as IPv4-mapped IPv6).
bool is_loopback(const IpAddr& ip);
// 169.254.0.0/16 and fe80::/10 (also as IPv4-mapped IPv6).
bool is_link_local(const IpAddr& ip);

// The endpoints of a caller whose call a super node relayed from `relay`
// that may be dialled, in the order they are tried. An SnCalled does not
// say where the super node saw the caller, so the caller's static WAN
// endpoints (the outer ones its own super node reported into its
// description) go first, the rest after them in their order. Loopback and
// link-local endpoints stay only when the relay is in that same scope:
// those addresses are not routed, so then the caller is on this host or
// link too; otherwise a stranger would have us send to our own host's or
// link's services.
std::vector<Endpoint> called_endpoints(std::vector<Endpoint> endpoints, const Endpoint& relay);

}  // namespace tolm_yro::types
