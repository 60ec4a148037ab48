#pragma once
// The device lists under the root's etc directory: the super nodes
// (etc/desc/sn), the proxies (etc/desc/pn), each a directory of device files
// or, failing that, one file "<name>.desc"; and the known peers
// (etc/known_peers). A device's id is always computed from its own desc,
// never taken from a file name. Bad device files are logged and left out;
// none of these fails.

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "tolm_base/base/channel.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_util/util/sn_dir.h"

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

// Every device file below dir, breadth first.
DeviceList load_device_objects_from_dir(const std::filesystem::path& dir);
// Zero or one entry.
DeviceList load_device_object_from_file(const std::filesystem::path& file);
// The list "pn" or "sn" under root (load_device_desc_list: under the process root).
DeviceList load_device_desc_list_in(const std::filesystem::path& root, std::string_view name);
DeviceList load_device_desc_list(std::string_view name);

// Read on the first call and kept for the life of the process: a list file
// added later is seen after a restart.
const DeviceList& get_pn_desc_list();
const DeviceList& get_sn_desc_list();

// Read afresh on every call; files that do not decode are skipped silently.
// A file or folder others may write, or a symlink, is skipped with an error
// line (the checks of read_trusted_file_into). Body signatures are the
// caller's to check.
std::vector<tolm_base::Device> load_known_peers_in(const std::filesystem::path& root);
std::vector<tolm_base::Device> load_known_peers();

// The built-in super-node list of a channel is deployment data: hex text of
// one encoded Dir in the form SnDirParser reads, empty (no list) unless set.
// Setting checks the text and works only before the list is first used;
// a text that does not parse is refused and the setting is left as it was.
[[nodiscard]] tolm_base::HalvoResult<void> set_builtin_sn_list(tolm_base::TolmChannel channel,
                                                               std::string_view hex);
[[nodiscard]] tolm_base::HalvoResult<DeviceList> parse_builtin_sn_list(std::string_view hex);
// The built-in list of the process's channel, decoded on first use.
const DeviceList& get_default_sn_desc_list();

}  // namespace tolm_util::util
