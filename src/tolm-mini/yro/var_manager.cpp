/*
 * Expands dollar names in configuration text and turns host strings into socket addresses. init
 * fills a table of names from the machine's interfaces, translate swaps names for their values,
 * and translate_host goes on to split the expanded text at spaces and parse each piece. The table
 * sits behind one lock: the public calls take it and pass the locked map down, so the helpers that
 * receive a map must not lock again. Keys are stored with their leading dollar sign.
 */
#include "tolm_mini/yro/var_manager.h"

#include <mutex>
#include <optional>

#include "tolm_base/log/log.h"

namespace tolm_mini::yro {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_util::net::net_util::NetUtil;

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The single space matters, because translate_host splits there. An empty list gives an empty
// value, so its name stays defined but yields no address.
template <class Addrs>
std::string join_ips(const Addrs& addrs) {
  std::string out;
  for (const auto& a : addrs) {
    if (!out.empty()) out += ' ';
    out += a.ip.to_string();
  }
  return out;
}

}  // namespace

std::shared_ptr<VarManager> VarManager::global() {
  static const std::shared_ptr<VarManager> manager = std::make_shared<VarManager>();
  return manager;
}

std::string VarManager::fmt_var(const std::string& name, const std::string& value) { return name + "=" + value; }

void VarManager::init(const tolm_util::net::net_util::InterfaceSource& source) {
  // The lock is held until the end, so no other thread sees a half-filled table.
  auto vars = vars_.lock_ignoring_poison();
  (*vars)["$local_ip_v4"] = "127.0.0.1";
  auto hosts = NetUtil::get_system_hosts(source);
  if (!hosts.ok()) {
    // This call then sets the loopback entry alone. A name such as $ip_v6 that was not set before
    // stays undefined, and translating it fails instead of giving an empty list.
    TOLM_ERROR(kVarManagerTarget, "init hosts error! {}", hosts.error().to_string());
  } else {
    (*vars)["$none_local_ip_v4"] = join_ips(hosts->none_local_ip_v4);
    (*vars)["$private_ip_v4"] = join_ips(hosts->private_ip_v4);
    (*vars)["$public_ip_v4"] = join_ips(hosts->public_ip_v4);
    (*vars)["$ip_v6"] = join_ips(hosts->ip_v6);
  }
  TOLM_INFO(kVarManagerTarget, "init default vars as follows:");
  for (const auto& [name, value] : *vars) TOLM_INFO(kVarManagerTarget, "{}", fmt_var(name, value));
}

void VarManager::set_var_for_test(std::string name, std::string value) {
  auto vars = vars_.lock_ignoring_poison();
  (*vars)[std::move(name)] = std::move(value);
}

std::optional<std::string> VarManager::get_var(const Vars& vars, const std::string& name,
                                               std::optional<std::string>& missing) {
  auto it = vars.find(name);
  if (it != vars.end()) return it->second;
  std::string msg = "var not found! " + name;
  TOLM_WARN(kVarManagerTarget, "{}", msg);
  missing = std::move(msg);
  return std::nullopt;
}

HalvoResult<std::string> VarManager::translate_locked(const Vars& vars, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The last undefined name's message wins.
  std::optional<std::string> missing;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i + 1;
    if (text[i] == '$')
      while (end < text.size() && is_word_char(text[end])) ++end;
    if (text[i] != '$' || end == i + 1) {
      out += text[i];
      ++i;
      continue;
    }
    const std::string name(text.substr(i, end - i));
    // An unknown name does not stop the scan, so each one gets its own warning before the call
    // fails.
    if (auto value = get_var(vars, name, missing)) out += *value;
    else out += name;
    i = end;
  }
  if (missing) return HalvoError(HalvoErrorCode::NotFound, std::move(*missing));
  return out;
}

HalvoResult<std::string> VarManager::translate(std::string_view text) {
  auto vars = vars_.lock_ignoring_poison();
  return translate_locked(*vars, text);
}

HalvoResult<std::vector<SocketAddr>> VarManager::translate_host(std::string_view host) {
  std::string text;
  {
    auto vars = vars_.lock_ignoring_poison();
    HALVO_TRY(text, translate_locked(*vars, host));
  }
  std::vector<SocketAddr> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    // Leading, trailing and doubled spaces leave empty pieces, which are skipped. One piece that
    // does not parse fails the whole host.
    if (end > i) {
      HALVO_TRY(auto addr, parse_socket_addr(std::string_view(text).substr(i, end - i)));
      out.push_back(addr);
    }
    i = end + 1;
  }
  return out;
}

HalvoResult<SocketAddr> VarManager::parse_socket_addr(std::string_view text) {
  // A bare address is tried first, so "::1" is taken whole and gets port 0.
  if (auto ip = tolm_base::IpAddr::from_str(text); ip.ok()) {
    SocketAddr a;
    a.ip = *ip;
    return a;
  }
  auto addr = SocketAddr::from_str(text);
  if (addr.ok()) return addr;
  const auto* origin = addr.error().origin();
  TOLM_ERROR(kVarManagerTarget, "parse host as socket addr error! host={}, e={}", text,
             origin ? origin->detail : addr.error().msg());
  return std::move(addr).error();
}

}  // namespace tolm_mini::yro
