#pragma once
// The transport parameters of the object stack, read once at start-up from
// the table stack.yro of gateway.toml, three environment variables
// (TOLM_UDP_SN_ONLY, TOLM_YRO_PORT, TOLM_TCP_PORT_MAPPING) and the local
// device files:
//
//   YroLoader loader;                // defaults: device name "device"
//   HALVO_CHECK(loader.load(yro));   // the stack.yro table
//   HALVO_TRY(auto params, loader.load_device());
//
// Keys are walked in sorted order, on purpose: `config` comes before
// `endpoint` (the device name is known before the endpoints), `desc` before
// `device` (so `device` wins), and `host` before `port` in an endpoint node.
// Unknown keys are warned about and skipped; a value of the wrong kind ends
// the reading with an error whose message is the logged text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_mini/yro/var_manager.h"

namespace tolm_mini::yro {

using tolm_base::Device;
using tolm_base::Endpoint;
using tolm_base::crypto::PrivateKey;

inline constexpr std::string_view kYroLoaderTarget = "tolm_mini::yro::yro_loader";

struct YroStackParams {
  // The local device with the configured endpoints appended to its body's.
  Device device;
  // One pair per configured TCP endpoint when a mapping port is set.
  std::vector<std::pair<Endpoint, uint16_t>> tcp_port_mappings;
  PrivateKey private_key;
  std::vector<Device> sn_list;
  std::vector<Device> known_devices;
  std::vector<Device> pn_list;
  std::optional<bool> udp_sn_only;
  // The device file the device was read from (for messages).
  std::filesystem::path device_file;
};

class YroLoader {
 public:
  // Translates hosts through VarManager::global().
  YroLoader();
  explicit YroLoader(std::shared_ptr<VarManager> vars);

  // The root whose etc/ the device files, the SN and PN lists and the known
  // peers are read under, afresh (a folder per stack in tests and local
  // runs). Unset: the process root, through the process-wide caches.
  void set_root(std::filesystem::path root) { root_ = std::move(root); }

  // Reads the stack.yro table into the loader.
  [[nodiscard]] HalvoResult<void> load(const toml::table& table);
  // The device (through the process-wide LocalDeviceManager), its key, the
  // local SN and PN lists and the known peers.
  [[nodiscard]] HalvoResult<YroStackParams> load_device();
  // The endpoints of one endpoint node.
  [[nodiscard]] HalvoResult<std::vector<Endpoint>> load_endpoint(const toml::table& node);
  // A comma-separated port list; bad pieces are logged and skipped.
  void load_tcp_port_mapping(std::string_view text);
  // The one mapping: the last port given wins.
  void add_tcp_port_mapping(uint16_t port);

  const std::string& device() const { return device_; }
  const std::vector<Endpoint>& endpoints() const { return endpoints_; }
  std::optional<uint16_t> tcp_port_mapping() const { return tcp_port_mapping_; }
  std::optional<bool> udp_sn_only() const { return udp_sn_only_; }

 private:
  HalvoResult<void> load_config(const toml::node& value);
  HalvoResult<void> load_endpoints(const toml::node& value);

  std::shared_ptr<VarManager> vars_;
  std::optional<std::filesystem::path> root_;
  std::string device_ = "device";
  std::vector<Endpoint> endpoints_;
  std::optional<uint16_t> tcp_port_mapping_;
  std::optional<bool> udp_sn_only_;
};

// The local device as the loader logs it ("current device: ..."): its JSON
// form.
std::string device_log_text(const Device& device);

// A known peer's body (its endpoints, super nodes and proxies) counts only
// when the desc's own key signed it; otherwise the body is dropped, with an
// error line naming `file`, and the desc alone is used: its id and key are
// its own, whoever wrote the file. False when the body went.
bool keep_signed_body_only(Device& peer, std::string_view file);

}  // namespace tolm_mini::yro
