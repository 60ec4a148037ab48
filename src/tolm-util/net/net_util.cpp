/*
 * Parses port settings, classifies IPv4 addresses by their text, and sorts the host's addresses
 * into lists that are stored once per process. list_system_hosts enumerates through the source it
 * is given and stores nothing; get_system_hosts calls it when the store is empty and saves the
 * result through bind_system_hosts. The store and its mutex are shared by these functions, and the
 * first value bound stays until it is reset.
 */
#include "tolm_util/net/net_util.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "tolm_base/base/error.h"
#include "tolm_base/log/log.h"
#include "tolm_util/util/toml_helper.h"
#include "net/parse_uint.h"

namespace tolm_util::net::net_util {
namespace {

constexpr std::string_view kTarget = "tolm_util::net::net_util";

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

std::mutex g_hosts_mu;
std::optional<SystemHosts> g_hosts;


// Yields at least one part, even for an empty string, so callers may read parts[0] unchecked. The
// parts are views into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

HalvoResult<uint16_t> NetUtil::parse_port(const toml::node& value) {
  if (auto i = value.value_exact<int64_t>(); i && value.is_integer()) {
    // The range is checked before the cast, which would turn 65536 into 0.
    if (*i >= 0 && *i <= 65535) return static_cast<uint16_t>(*i);
    std::string msg = fmt::format("invalid port number range: {}", *i);
    TOLM_ERROR(kTarget, "{}", msg);
    return HalvoError(std::move(msg));
  }
  if (const auto* s = value.as_string()) {
    std::string error_text;
    std::optional<uint16_t> port = detail::parse_uint<uint16_t>(s->get(), error_text);
    if (port) return *port;
    TOLM_ERROR(kTarget, "invalid port number! e={}", error_text);
    return HalvoError::from_parse_int(error_text);
  }
  std::string msg = fmt::format("invalid port type: {}", tolm_util::util::toml_text(value));
  TOLM_ERROR(kTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::InvalidFormat, std::move(msg));
}

bool NetUtil::is_private_ipv4(std::string_view ip) {
  auto parts = split_dots(ip);
  if (parts[0] == "10") return true;
  if (parts.size() >= 2 && parts[0] == "172") {
    std::string ignored;
    std::optional<uint8_t> second = detail::parse_uint<uint8_t>(parts[1], ignored);
    return second && *second >= 16 && *second <= 31;
  }
  return parts.size() >= 2 && parts[0] == "192" && parts[1] == "168";
}

bool NetUtil::is_invalid_addr(std::string_view ip) {
  auto parts = split_dots(ip);
  if (parts.size() >= 2 && parts[0] == "169" && parts[1] == "254") return true;
  return parts.size() == 4 && parts[0] == "0" && parts[1] == "0" && parts[2] == "0" && parts[3] == "0";
}

HalvoResult<SystemHosts> NetUtil::list_system_hosts(const InterfaceSource& source) {
  HalvoResult<std::vector<Interface>> interfaces = source();
  if (!interfaces.ok()) {
    // The source's message is carried over but its error code is not.
    std::string msg = fmt::format("get_if_addrs error! err={}", interfaces.error().msg());
    TOLM_ERROR(kTarget, "{}", msg);
    return HalvoError(std::move(msg));
  }
  SystemHosts hosts;
  for (const Interface& iface : *interfaces) {
    TOLM_INFO(kTarget, "got iface={}", iface.debug_string());
    if (const auto* v4 = std::get_if<get_if_addrs::Ifv4Addr>(&iface.addr)) {
      std::string text = v4->ip.to_string();
      TOLM_INFO(kTarget, "got ip: {} {}", text, iface.description);
      if (is_invalid_addr(text)) {
        TOLM_INFO(kTarget, "will ignore as invalid addr: {}", text);
        continue;
      }
      SocketAddrV4 addr{v4->ip, 0};
      hosts.none_local_ip_v4.push_back(addr);
      (is_private_ipv4(text) ? hosts.private_ip_v4 : hosts.public_ip_v4).push_back(addr);
    } else {
      const auto& v6 = std::get<get_if_addrs::Ifv6Addr>(iface.addr);
      hosts.ip_v6.push_back(SocketAddrV6{v6.ip, 0, 0, iface.scope_id});
    }
  }
  return hosts;
}

void bind_system_hosts(SystemHosts hosts) {
  std::lock_guard lock(g_hosts_mu);
  if (g_hosts) {
    TOLM_ERROR(kTarget, "bind_system_hosts must be call only once or on startup before stack init!");
    return;
  }
  g_hosts = std::move(hosts);
}

HalvoResult<SystemHosts> NetUtil::get_system_hosts(const InterfaceSource& source) {
  {
    // The lock ends with this block because bind_system_hosts takes the same non-recursive mutex;
    // holding it across that call would deadlock.
    std::lock_guard lock(g_hosts_mu);
    if (g_hosts) return *g_hosts;
  }
  HALVO_TRY(SystemHosts hosts, list_system_hosts(source));
  // Another thread may have bound its result during the enumeration. This call then keeps the
  // earlier value, and returning *g_hosts instead of the local result gives both callers the same
  // lists.
  bind_system_hosts(std::move(hosts));
  std::lock_guard lock(g_hosts_mu);
  return *g_hosts;
}

void reset_system_hosts_for_test() {
  std::lock_guard lock(g_hosts_mu);
  g_hosts.reset();
}

}  // namespace tolm_util::net::net_util
