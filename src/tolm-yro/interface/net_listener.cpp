/*
 * Binds a list of endpoints to UDP and TCP sockets and then runs, readdresses and describes them
 * as one unit. open collects the sockets in a Shared set, start and stop pass on to each of them,
 * and reset builds a new set over the same interfaces. An outer address learned on a UDP interface
 * comes in through update_outer, which derives the TCP outer addresses from it; endpoints then
 * lists locals and outers together.
 */
#include "tolm_yro/interface/net_listener.h"

#include "tolm_base/log/log.h"

namespace tolm_yro::interface {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

std::string listener_text(const DeviceId& local) { return "NetListener{local:" + local.to_string() + "}"; }

// The port of the first mapping entry for `ep`, taken out of the list.
std::optional<uint16_t> take_mapping(std::optional<PortMapping>& mapping, const Endpoint& ep) {
  if (!mapping) return std::nullopt;
  for (auto it = mapping->begin(); it != mapping->end(); ++it) {
    if (it->first.eq(ep)) {
      uint16_t port = it->second;
      // Erasing makes an entry good for one listener: when two equal endpoints are listed but one
      // entry matches, the second gets no port.
      mapping->erase(it);
      return port;
    }
  }
  return std::nullopt;
}

}  // namespace

HalvoResult<NetListener> NetListener::open(const DeviceId& local, const UdpInterfaceConfig& udp_config,
                                           const std::vector<Endpoint>& endpoints,
                                           std::optional<PortMapping> port_mapping, BindFailure on_failure) {
  const std::string text = listener_text(local);
  if (endpoints.empty()) {
    HalvoError e(HalvoErrorCode::InvalidParam, "no endpoint");
    TOLM_WARN(kNetListenerTarget, "{} bind failed for {}", text, e.to_string());
    return e;
  }
  auto shared = std::make_shared<Shared>();
  shared->local = local;
  std::optional<HalvoError> last_failure;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    // Under BindFailure::Fail a failure ends the open at the top of the next round; the same check
    // after the loop catches a failure of the last entry.
    if (last_failure && on_failure == BindFailure::Fail) return *last_failure;
    const Endpoint& entry = endpoints[i];
    Endpoint bind_at = entry;
    std::optional<Endpoint> outer;
    auto fail = [&](HalvoError e) {
      TOLM_WARN(kNetListenerTarget, "{} bind on {} failed for {}", text, entry.to_string(), e.to_string());
      last_failure = std::move(e);
    };
    if (entry.is_mapped_wan()) {
      if (i + 1 >= endpoints.size()) {
        fail(HalvoError(HalvoErrorCode::InvalidParam,
                        fmt::format("mapped wan endpoint {} has no local endpoint", entry.to_string())));
        continue;
      }
      // The increment uses up the local entry even when the pair is refused below, so it is not
      // bound on its own in the next round.
      const Endpoint& inner = endpoints[++i];
      if (!inner.is_same_ip_version(entry) || inner.protocol() != entry.protocol() || inner.is_static_wan()) {
        fail(HalvoError(HalvoErrorCode::InvalidParam, fmt::format("mapped wan endpoint {} has invalid local endpoint {}",
                                                                  entry.to_string(), inner.to_string())));
        continue;
      }
      bind_at = inner;
      outer = entry;
    }
    // Looked up by the listed entry, which for a pair is the mapped WAN one and not the address
    // bound. The mapping is used up even if the bind then fails.
    std::optional<uint16_t> mapping_port = take_mapping(port_mapping, entry);
    if (entry.is_tcp()) {
      auto l = TcpListener::bind(bind_at, outer, mapping_port);
      if (!l) {
        fail(std::move(l).error());
        continue;
      }
      shared->tcp.push_back(std::move(*l));
    } else if (entry.is_udp()) {
      auto u = UdpInterface::bind(bind_at, outer, mapping_port, udp_config);
      if (!u) {
        fail(std::move(u).error());
        continue;
      }
      shared->udp.push_back(std::move(*u));
    } else {
      fail(HalvoError(HalvoErrorCode::InvalidParam, fmt::format("endpoint {} is neither udp nor tcp", entry.to_string())));
      continue;
    }
    TOLM_INFO(kNetListenerTarget, "{} bind on {} success", text, entry.to_string());
  }
  if (last_failure && on_failure == BindFailure::Fail) return *last_failure;
  // last_failure holds a value when both lists are empty: there was at least one entry, and an
  // entry either added a socket or went through `fail`.
  if (shared->udp.empty() && shared->tcp.empty()) {
    // A stack on no socket at all would run deaf; the failure says why.
    return *last_failure;
  }
  return NetListener(std::move(shared));
}

void NetListener::start(const std::weak_ptr<UdpStackHooks>& udp_stack,
                        const std::weak_ptr<TcpListenerHost>& tcp_host) const {
  for (const auto& u : shared_->udp) u.start(udp_stack);
  for (const auto& t : shared_->tcp) t.start(tcp_host);
}

void NetListener::stop() const {
  for (const auto& u : shared_->udp) u.stop();
  for (const auto& t : shared_->tcp) t.stop();
}

// One endpoint without the default flag rejects the whole list, and the result is a handle on the
// unchanged set. Without a list the interfaces are carried over as they are.
NetListener NetListener::reset(const std::optional<std::vector<Endpoint>>& endpoints) const {
  if (endpoints) {
    for (const auto& ep : *endpoints) {
      if (!ep.is_sys_default()) {
        TOLM_ERROR(kNetListenerTarget, "{} reset should be endpoint with default flag", to_string());
        return *this;
      }
    }
  }
  auto matching = [&](const Endpoint& current) -> const Endpoint* {
    if (!endpoints) return nullptr;
    for (const auto& ep : *endpoints) {
      if (ep.is_same_ip_version(current) && ep.protocol() == current.protocol() &&
          ep.addr().port == current.addr().port) {
        return &ep;
      }
    }
    return nullptr;
  };
  auto shared = std::make_shared<Shared>();
  shared->local = shared_->local;
  for (const auto& u : shared_->udp) {
    const Endpoint* ep = matching(u.local());
    shared->udp.push_back(ep ? u.reset(*ep) : u);
  }
  for (const auto& t : shared_->tcp) {
    const Endpoint* ep = matching(t.local());
    // TcpListener::reset changes the state behind the handle, so the NetListener this was called
    // on reports the new TCP address too.
    shared->tcp.push_back(ep ? t.reset(*ep) : t);
  }
  return NetListener(std::move(shared));
}

// True when a UDP interface is bound at `local` and its outer address changed; in the other cases
// the TCP listeners are left alone.
bool NetListener::update_outer(const Endpoint& local, const Endpoint& outer) const {
  const UdpInterface* found = nullptr;
  for (const auto& u : shared_->udp) {
    if (u.local().eq(local)) {
      found = &u;
      break;
    }
  }
  if (found == nullptr) return false;
  if (found->update_outer(outer) == UpdateOuterResult::None) return false;
  for (const auto& t : shared_->tcp) {
    Endpoint tl = t.local();
    Endpoint tcp_outer = outer;
    tcp_outer.set_protocol(tolm_base::Protocol::Tcp);
    if (local.addr().ip.is_v6()) {
      if (!tl.addr().ip.is_v6()) continue;
      tcp_outer.mut_addr().port = tl.addr().port;
    } else {
      auto port = t.mapping_port();
      if (!port || tl.addr().ip.is_v6() || !(tl.addr().ip == local.addr().ip)) continue;
      tcp_outer.mut_addr().port = *port;
    }
    (void)t.update_outer(tcp_outer);
  }
  return true;
}

std::vector<Endpoint> NetListener::endpoints() const {
  std::vector<Endpoint> out;
  auto add = [&](const Endpoint& local, const std::optional<Endpoint>& outer) {
    // IPv6 locals are left out, so an IPv6 interface is listed once it has an outer address.
    if (local.addr().ip.is_v4()) out.push_back(local);
    if (outer) out.push_back(*outer);
  };
  for (const auto& u : shared_->udp) add(u.local(), u.outer());
  for (const auto& t : shared_->tcp) add(t.local(), t.outer());
  return out;
}

std::string NetListener::to_string() const { return listener_text(shared_->local); }

}  // namespace tolm_yro::interface
