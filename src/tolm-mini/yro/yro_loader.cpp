/*
 * Reads the stack.yro part of a TOML configuration and builds the parameters for starting the
 * stack from it. load runs first and collects the device name, endpoints, TCP port mapping and the
 * udp_sn_only choice in the loader's fields, with environment variables able to replace some of
 * them. load_device then reads the device and its key, appends the collected endpoints to the
 * device body and adds the SN, PN and known peer lists. Called without load, it would work from
 * the fields' initial values. Most failures are logged where they arise and also returned to the
 * caller.
 */
#include "tolm_mini/yro/yro_loader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "tolm_base/log/log.h"
#include "tolm_base/objects/named_object_json.h"
#include "tolm_mini/yro/local_device_manager.h"
#include "tolm_util/net/net_util.h"
#include "tolm_util/net/parse_uint.h"
#include "tolm_util/util/path_util.h"
#include "tolm_util/util/toml_helper.h"
#include "tolm_util/util/yro_util.h"
#include "tolm_yro/sn/device_cache.h"

namespace tolm_mini::yro {

using tolm_base::EndpointArea;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::Protocol;
using tolm_util::net::net_util::NetUtil;
using tolm_util::util::toml_text;
using tolm_util::util::TomlHelper;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEnvUdpSnOnly = "TOLM_UDP_SN_ONLY";
constexpr const char* kEnvYroPort = "TOLM_YRO_PORT";
constexpr const char* kEnvTcpPortMapping = "TOLM_TCP_PORT_MAPPING";

// A variable that is set but empty comes back as an empty string, not as nullopt, so it still
// counts as an override. The value is copied because the pointer from getenv may not survive later
// changes to the environment.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The keys of a table in sorted order, whatever order the reader keeps.
std::vector<std::pair<std::string_view, const toml::node*>> sorted(const toml::table& table) {
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  // The views and pointers refer into the table, so the result must not outlive it.
  for (const auto& [key, value] : table) out.emplace_back(key.str(), &value);
  // Callers rely on this order: "config" is handled before "endpoint", and "desc" before "device".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Puts the same text in the log and in the returned error, so a failure can be logged and returned
// in one expression.
HalvoError logged(HalvoErrorCode code, std::string msg) {
  TOLM_ERROR(kYroLoaderTarget, "{}", msg);
  return HalvoError(code, std::move(msg));
}

// The casts to unsigned char are needed because isspace is undefined for negative char values.
std::string trimmed(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string device_log_text(const Device& device) {
  return boost::json::serialize(tolm_base::objects::object_impl::format_json(device));
}

// Returns true and leaves the peer alone when its body verifies. Otherwise the peer is kept but
// loses its body, so nothing listed there is used. The file argument only serves the log line.
bool keep_signed_body_only(Device& peer, std::string_view file) {
  auto signed_body = tolm_yro::sn::verify_device_body(peer);
  if (signed_body.ok()) return true;
  // The id is wanted for the log alone. If it cannot be computed, "None" is printed and the body
  // is dropped all the same.
  auto id = tolm_base::device_id(peer.desc);
  TOLM_ERROR(kYroLoaderTarget,
             "known peer's body is not signed by its key, its desc alone is used! device={}, file={}, {}",
             id.ok() ? id->to_string() : std::string("None"), file, signed_body.error().to_string());
  peer.body.reset();
  // The body's signatures go with it, so none are left that refer to a body the peer no longer
  // has.
  peer.signs.body_signs_mut().reset();
  return false;
}

YroLoader::YroLoader() : YroLoader(VarManager::global()) {}

YroLoader::YroLoader(std::shared_ptr<VarManager> vars) : vars_(std::move(vars)) {}

// The first section that fails ends the load, and fields set before that keep their new values.
// Unknown keys only cause a warning.
HalvoResult<void> YroLoader::load(const toml::table& table) {
  for (const auto& [key, value] : sorted(table)) {
    if (key == "config") {
      HALVO_CHECK(load_config(*value));
    } else if (key == "endpoint") {
      HALVO_CHECK(load_endpoints(*value));
    } else {
      TOLM_WARN(kYroLoaderTarget, "unknown stack.yro field: {}", key);
    }
  }
  // Runs after the sections, so its last valid port replaces a configured one. It applies even
  // when the table has no config section.
  if (auto v = env(kEnvTcpPortMapping)) {
    TOLM_INFO(kYroLoaderTarget, "got static tcp port from env var: env={}, val={}", kEnvTcpPortMapping, *v);
    load_tcp_port_mapping(*v);
  }
  return {};
}

HalvoResult<void> YroLoader::load_config(const toml::node& value) {
  const toml::table* config = value.as_table();
  if (config == nullptr)
    return logged(HalvoErrorCode::InvalidFormat, "invalid non stack.yro.config field format: " + toml_text(value));
  for (const auto& [key, node] : sorted(*config)) {
    // Both keys write the same field. In sorted order "device" comes second, so with desc "a" and
    // device "b" the loader ends up with "b".
    if (key == "desc" || key == "device") {
      HALVO_TRY(device_, TomlHelper::decode_string_field(*node));
    } else if (key == "udp_sn_only") {
      HALVO_TRY(bool v, TomlHelper::decode_bool_field(*node));
      udp_sn_only_ = v;
    } else if (key == "tcp_port_mapping") {
      if (const auto* i = node->as_integer()) {
        // Through the text form, so a number out of a port's range is
        // logged and skipped as a bad piece of a list is.
        load_tcp_port_mapping(std::to_string(i->get()));
      } else if (const auto* s = node->as_string()) {
        load_tcp_port_mapping(s->get());
      } else {
        std::string msg = "invalid tcp_port_mapping field, except int or string: " + toml_text(*node);
        TOLM_WARN(kYroLoaderTarget, "{}", msg);
        return HalvoError(HalvoErrorCode::InvalidFormat, std::move(msg));
      }
    } else {
      TOLM_WARN(kYroLoaderTarget, "unknown stack.yro.config field: {}", key);
    }
  }
  // This is read inside load_config, so the variable has no effect when the table has no config
  // section.
  if (auto v = env(kEnvUdpSnOnly)) {
    TOLM_INFO(kYroLoaderTarget, "got udp_sn_only from env var: env={}, val={}", kEnvUdpSnOnly, *v);
    const std::string t = trimmed(*v);
    // The comparison is exact and respects case: " true " and "1" turn it on, while "TRUE" and
    // "yes" give false, even over a configured true.
    udp_sn_only_ = t == "1" || t == "true";
  }
  return {};
}

// Takes either an array of tables or a single table. The result is gathered in a local first, so
// endpoints_ keeps its old content if any node fails.
HalvoResult<void> YroLoader::load_endpoints(const toml::node& value) {
  // Adds a log line saying which section failed and hands the error back unchanged.
  auto node_failed = [](HalvoError e) {
    TOLM_ERROR(kYroLoaderTarget, "load stack.yro.endpoint error! {}", e.to_string());
    return e;
  };
  if (const toml::array* array = value.as_array()) {
    std::vector<Endpoint> all;
    for (const toml::node& node : *array) {
      const toml::table* t = node.as_table();
      if (t == nullptr)
        return node_failed(
            logged(HalvoErrorCode::InvalidFormat, "invalid yro endpoint node format! node=" + toml_text(node)));
      auto eps = load_endpoint(*t);
      if (!eps.ok()) return node_failed(std::move(eps).error());
      all.insert(all.end(), eps->begin(), eps->end());
    }
    // Reached when the array is empty or when every node in it was optional and had no address. A
    // single table is treated differently: if it is optional and has no address, the endpoint list
    // is simply empty.
    if (all.empty()) return node_failed(logged(HalvoErrorCode::NotFound, "no valid endpoint found!"));
    endpoints_ = std::move(all);
    return {};
  }
  if (const toml::table* t = value.as_table()) {
    auto eps = load_endpoint(*t);
    if (!eps.ok()) return node_failed(std::move(eps).error());
    endpoints_ = std::move(*eps);
    return {};
  }
  return logged(HalvoErrorCode::InvalidFormat, "invalid stack.yro.endpoint format! " + toml_text(value));
}

// Fields are read first and judged together afterwards. Because keys arrive sorted, an error in
// host is reported before one in port or protocol.
HalvoResult<std::vector<Endpoint>> YroLoader::load_endpoint(const toml::table& node) {
  std::vector<tolm_base::SocketAddr> addrs;
  uint16_t port = 0;
  std::optional<Protocol> protocol;
  bool optional = false;
  bool system_default = false;
  for (const auto& [key, value] : sorted(node)) {
    if (key == "host") {
      // A host that is not a string counts as empty text, gives no address and so ends in the
      // check for missing addresses below.
      const auto* s = value->as_string();
      HALVO_TRY(addrs, vars_->translate_host(s ? std::string_view(s->get()) : std::string_view()));
    } else if (key == "port") {
      HALVO_TRY(port, NetUtil::parse_port(*value));
    } else if (key == "protocol") {
      const auto* s = value->as_string();
      // Matching ignores case, so "TCP" works. A value that is not a string becomes empty text and
      // is refused as unsupported.
      const std::string text = lower(s ? std::string_view(s->get()) : std::string_view());
      if (text == "tcp") protocol = Protocol::Tcp;
      else if (text == "udp") protocol = Protocol::Udp;
      else return logged(HalvoErrorCode::UnSupport, "yro protocol not support: " + text);
    } else if (key == "optional") {
      // Only a real TOML boolean counts; the string "true" leaves this false.
      optional = value->value_exact<bool>().value_or(false);
    } else if (key == "system_default") {
      system_default = value->value_exact<bool>().value_or(false);
    } else {
      TOLM_WARN(kYroLoaderTarget, "unknown yro endpoint field: {}", key);
    }
  }
  const std::string node_text = toml_text(node);
  // Checked before port and protocol, so an optional node without an address is skipped even if it
  // lacks those two fields.
  if (addrs.empty()) {
    if (optional) {
      TOLM_WARN(kYroLoaderTarget, "translate endpoint host but not found, will ignore as optional: endpoint={}",
                node_text);
      return std::vector<Endpoint>{};
    }
    TOLM_ERROR(kYroLoaderTarget, "translate endpoint host error: endpoint={}", node_text);
    return HalvoError(HalvoErrorCode::NotFound, "");
  }
  // A valid value replaces the port of each endpoint that gets this far, including one set in the
  // file. An invalid value is logged and the file's port stays.
  if (auto v = env(kEnvYroPort)) {
    TOLM_INFO(kYroLoaderTarget, "got yro port from env var: env={}, val={}", kEnvYroPort, *v);
    std::string why;
    if (auto p = tolm_util::detail::parse_uint<uint16_t>(*v, why)) port = *p;
    else TOLM_ERROR(kYroLoaderTarget, "invalid port number! val={}, {}", *v, why);
  }
  // Port 0 doubles as the mark for a port that was not given, so it cannot be configured.
  if (port == 0 || !protocol)
    return logged(HalvoErrorCode::Unknown, "invalid yro endpoint fields! node=" + node_text);

  const EndpointArea area = system_default ? EndpointArea::Default : EndpointArea::Lan;
  std::vector<Endpoint> out;
  bool any_v6 = false;
  for (const auto& a : addrs) {
    if (a.ip.is_v6()) {
      any_v6 = true;
      continue;
    }
    // The port written in a host text is never used.
    Endpoint ep = Endpoint::from_protocol_addr(*protocol, tolm_base::SocketAddr{a.ip, port, 0, 0});
    ep.set_area(area);
    out.push_back(ep);
  }
  if (any_v6) {
    Endpoint ep = Endpoint::from_protocol_addr(*protocol, tolm_base::SocketAddr::v6({}, port));
    ep.set_area(area);
    out.push_back(ep);
  }
  return out;
}

// Splits at commas and logs and skips bad pieces, without failing the load. Pieces are not
// trimmed: " 8000,8001" rejects the first and keeps 8001. "7000," keeps 7000 and logs the empty
// piece after the comma.
void YroLoader::load_tcp_port_mapping(std::string_view text) {
  size_t i = 0;
  while (true) {
    size_t end = text.find(',', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(i, end - i);
    std::string why;
    if (auto p = tolm_util::detail::parse_uint<uint16_t>(piece, why)) add_tcp_port_mapping(*p);
    else TOLM_ERROR(kYroLoaderTarget, "invalid tcp port mapping value! val={}, {}", piece, why);
    // Tested before moving on, so the last piece is handled once. Empty text still makes one pass
    // and is logged as an empty piece.
    if (end == text.size()) break;
    i = end + 1;
  }
}

// Only one port is held and the latest wins: "8000,8001" stores 8000, logs an error and ends with
// 8001. Repeating the same port does nothing.
void YroLoader::add_tcp_port_mapping(uint16_t port) {
  if (tcp_port_mapping_ == port) return;
  if (tcp_port_mapping_)
    TOLM_ERROR(kYroLoaderTarget, "only one tcp port mapping support! old={}, new={}", *tcp_port_mapping_, port);
  TOLM_INFO(kYroLoaderTarget, "will add tcp port mapping: {}", port);
  tcp_port_mapping_ = port;
}

HalvoResult<YroStackParams> YroLoader::load_device() {
  // With root_ set, the device, lists and peers are all read below that folder; otherwise the
  // process-wide locations are used.
  const fs::path desc_dir = (root_ ? *root_ : tolm_util::util::get_tolm_root()) / "etc" / "desc";
  HALVO_TRY(auto loaded,
            root_ ? LocalDeviceManager::load(desc_dir, device_) : LocalDeviceManager::get_device(device_));
  // The files are named by their whole path: the operator must find the one
  // that is missing among the folders of a machine.
  if (!loaded.second)
    return logged(HalvoErrorCode::NotFound, (desc_dir / device_).string() + ".sec not found or invalid!");
  Device device = std::move(loaded.first);
  // The body is optional, and the next step writes into it, so a device without one has to be
  // turned away here.
  if (!device.body)
    return logged(HalvoErrorCode::InvalidData,
                  (desc_dir / device_).string() + ".desc has no body to take the configured endpoints!");
  auto& eps = device.body->content.endpoints;
  // The configured endpoints go after those the device already lists, which are kept.
  eps.insert(eps.end(), endpoints_.begin(), endpoints_.end());
  TOLM_INFO(kYroLoaderTarget, "current device: {}", device_log_text(device));

  // The values are matched to the fields by position, so their order has to follow the order in
  // the struct.
  YroStackParams params{std::move(device), {}, std::move(*loaded.second), {}, {}, {}, udp_sn_only_,
                        desc_dir / (device_ + ".desc")};
  const auto sn_list = root_ ? tolm_util::util::load_device_desc_list_in(*root_, "sn")
                             : tolm_util::util::get_sn_desc_list();
  for (const auto& [id, sn] : sn_list) {
    TOLM_INFO(kYroLoaderTarget, "will use sn: {}", id.to_string());
    params.sn_list.push_back(sn.clone());
  }
  const auto pn_list = root_ ? tolm_util::util::load_device_desc_list_in(*root_, "pn")
                             : tolm_util::util::get_pn_desc_list();
  for (const auto& [id, pn] : pn_list) {
    TOLM_INFO(kYroLoaderTarget, "will use pn: {}", id.to_string());
    params.pn_list.push_back(pn.clone());
  }
  // Each peer is checked before it is moved into the list, so a body that fails verification does
  // not reach known_devices.
  for (auto& peer : root_ ? tolm_util::util::load_known_peers_in(*root_) : tolm_util::util::load_known_peers()) {
    (void)keep_signed_body_only(peer, "etc/known_peers");
    params.known_devices.push_back(std::move(peer));
  }
  // Pairs the mapped port with the configured TCP endpoints only, not with ones the device listed
  // already. A TCP endpoint on port 1 and a UDP one on port 2 with mapping 9000 give one pair, the
  // TCP endpoint with 9000.
  if (tcp_port_mapping_)
    for (const auto& ep : endpoints_)
      if (ep.is_tcp()) params.tcp_port_mappings.emplace_back(ep, *tcp_port_mapping_);
  return params;
}

}  // namespace tolm_mini::yro
