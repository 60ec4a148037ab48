#pragma once
// The device lists under the root's etc directory: the super nodes
// (etc/desc/sn), the proxies (etc/desc/pn), each a directory of device files
// or, failing that, one file "<name>.desc"; and the known peers
// (etc/known_peers).

#include <filesystem>
#include <string_view>

namespace tolm_util::util {

inline constexpr std::string_view kYroUtilTarget = "tolm_util::util::yro_util";

// Where a named list is read from: the directory etc/desc/<name> when it is
// one (even an empty one), else etc/desc/<name>.desc when that path exists at
// all, else nowhere.
struct DeviceListSource {
  enum Kind { Dir, File, None };
  Kind kind = None;
  std::filesystem::path path;
  friend bool operator==(const DeviceListSource&, const DeviceListSource&) = default;
};

DeviceListSource locate_device_list(const std::filesystem::path& root, std::string_view name);

}  // namespace tolm_util::util
