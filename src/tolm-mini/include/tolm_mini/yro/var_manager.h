#pragma once
// Configuration variables of host texts: "$none_local_ip_v4" in an endpoint
// host of gateway.toml stands for every usable IPv4 address of the machine,
// so one file serves machines with different addresses. The process has one
// manager (VarManager::global), filled once by init before gateway.toml is
// read and only read afterwards.
//
// A reference is "$" and one or more word characters (ASCII letters, digits,
// underscore); the whole match, "$" included, is the name looked up. Values
// of the address variables are IP texts separated by single blanks.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_debug/check/reentry_checked_mutex.h"
#include "tolm_util/net/net_util.h"

namespace tolm_mini::yro {

using tolm_base::HalvoResult;
using tolm_base::SocketAddr;

inline constexpr std::string_view kVarManagerTarget = "tolm_mini::yro::var_manager";

class VarManager {
 public:
  // Empty: no variable defined.
  VarManager() = default;

  // The process-wide manager, made empty on the first call.
  static std::shared_ptr<VarManager> global();

  // "$local_ip_v4" = 127.0.0.1, then the machine's four address lists (from
  // the process-wide system hosts over `source`). An unreadable interface
  // list is logged and leaves only "$local_ip_v4" set; never fails.
  void init(const tolm_util::net::net_util::InterfaceSource& source =
                tolm_util::net::get_if_addrs::get_if_addrs);

  // Every reference replaced by its value; NotFound "var not found! <name>"
  // (the last undefined name) when one is not defined.
  [[nodiscard]] HalvoResult<std::string> translate(std::string_view text);
  // The translated text split at blanks (empty pieces skipped), each piece
  // an IP address (port 0) or a socket address.
  [[nodiscard]] HalvoResult<std::vector<SocketAddr>> translate_host(std::string_view host);
  [[nodiscard]] static HalvoResult<SocketAddr> parse_socket_addr(std::string_view text);

  // name=value
  static std::string fmt_var(const std::string& name, const std::string& value);

  // Test-only: defines one variable.
  void set_var_for_test(std::string name, std::string value);

 private:
  using Vars = std::map<std::string, std::string>;
  static HalvoResult<std::string> translate_locked(const Vars& vars, std::string_view text);
  // One reference's replacement: the value, or nothing with `missing` set
  // to the message (also logged).
  static std::optional<std::string> get_var(const Vars& vars, const std::string& name,
                                            std::optional<std::string>& missing);

  tolm_debug::check::ReentryCheckedMutex<Vars> vars_;
};

}  // namespace tolm_mini::yro
