#pragma once
// The identity of this node on the transport: a device object and its
// private key, kept as "<name>.desc" and "<name>.sec" in etc/desc under the
// root. What was read is cached for the life of the process by the name
// asked for; a failed read caches nothing. The files are never generated.
//
// A key file readable by its group or by others is refused: the key is the
// device's whole identity.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "tolm_base/base/result.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_debug/check/reentry_checked_mutex.h"

namespace tolm_mini::yro {

using tolm_base::Device;
using tolm_base::HalvoResult;
using tolm_base::crypto::PrivateKey;

inline constexpr std::string_view kLocalDeviceManagerTarget = "tolm_mini::yro::local_device_manager";

// A device and its key; no key when the key file does not exist.
using LoadedDevice = std::pair<Device, std::optional<PrivateKey>>;

class LocalDeviceManager {
 public:
  // For etc/desc under the process root; nothing is read.
  LocalDeviceManager();
  explicit LocalDeviceManager(std::filesystem::path desc_dir);

  // The process-wide manager, made on the first call.
  static std::shared_ptr<tolm_debug::check::ReentryCheckedMutex<LocalDeviceManager>> new_shared();
  // A copy of the named pair, through the shared manager's cache.
  [[nodiscard]] static HalvoResult<LoadedDevice> get_device(const std::string& name);

  [[nodiscard]] HalvoResult<LoadedDevice> load_cached(const std::string& name);
  [[nodiscard]] static HalvoResult<LoadedDevice> load(const std::filesystem::path& dir, const std::string& name);

  const std::filesystem::path& desc_dir() const { return desc_dir_; }

 private:
  std::filesystem::path desc_dir_;
  std::unordered_map<std::string, LoadedDevice> cache_;
};

}  // namespace tolm_mini::yro
