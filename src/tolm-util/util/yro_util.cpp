/*
 * Loads device descriptions from disk into DeviceLists that pair each device with its computed id,
 * and holds a built-in super-node list per channel. For a named list, locate_device_list picks a
 * directory or a single file, the matching loader decodes it, and append_device adds the id. Bad
 * entries are logged and left out, so callers see a shorter or empty list, not an error. The
 * cached getters load once per process. set_builtin_sn_list has to run before the first
 * get_default_sn_desc_list, which fixes the list for good.
 */
#include "tolm_util/util/yro_util.h"

#include <array>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/object_file.h"
#include "tolm_base/objects/trusted_file.h"
#include "tolm_util/util/dir_loader.h"
#include "tolm_util/util/path_util.h"

namespace tolm_util::util {

namespace fs = std::filesystem;
using tolm_base::Device;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::TolmChannel;

namespace {

void log_invalid(const fs::path& file, const HalvoError& e) {
  TOLM_ERROR(kYroUtilTarget, "invalid local device object: file={}, {}", file.string(), e.to_string());
}

// Appends the device with its computed id; a desc without an id is as bad as
// one that does not decode.
void append_device(DeviceList& out, const fs::path& file, Device device) {
  auto id = tolm_base::device_id(device.desc);
  if (!id) {
    log_invalid(file, id.error());
    return;
  }
  TOLM_INFO(kYroUtilTarget, "load local device object: file={}, id={}", file.string(), id->to_string());
  // The id was computed from device.desc above, so the device can be moved here without upsetting
  // it.
  out.emplace_back(std::move(*id), std::move(device));
}

HalvoResult<Device> read_device_file(const fs::path& file) {
  std::vector<uint8_t> buffer;
  HALVO_TRY(auto loaded, tolm_base::load_from_file<Device>(file.native(), buffer));
  return std::move(loaded.first);
}

}  // namespace

// A directory wins over a file of the same name: for "pn", etc/desc/pn is tried first, then
// etc/desc/pn.desc. With neither present the source stays None and the load gives an empty list.
DeviceListSource locate_device_list(const fs::path& root, std::string_view name) {
  const fs::path desc = root / "etc" / "desc";
  fs::path dir = desc / std::string(name);
  std::error_code ec;
  if (fs::is_directory(fs::status(dir, ec))) return {DeviceListSource::Dir, std::move(dir)};
  fs::path file = desc / (std::string(name) + ".desc");
  const fs::file_status st = fs::status(file, ec);
  // exists() is also true for a status of unknown type, such as one that could not be read, so the
  // error code has to be checked too.
  if (!ec && fs::exists(st)) return {DeviceListSource::File, std::move(file)};
  return {};
}

DeviceList load_device_objects_from_dir(const fs::path& dir) {
  DeviceList out;
  std::error_code ec;
  if (!fs::is_directory(fs::status(dir, ec))) return out;
  DirLoader loader{{dir}, {}};
  loader.load();
  for (const auto& [path, bytes] : loader.files) {
    auto device = Device::raw_decode(bytes);
    if (!device) {
      log_invalid(path, device.error());
      // One undecodable file costs only its own entry; the rest of the directory still loads.
      continue;
    }
    append_device(out, path, std::move(device->first));
  }
  return out;
}

DeviceList load_device_object_from_file(const fs::path& file) {
  DeviceList out;
  auto device = read_device_file(file);
  if (!device) {
    log_invalid(file, device.error());
    return out;
  }
  append_device(out, file, std::move(*device));
  return out;
}

DeviceList load_device_desc_list_in(const fs::path& root, std::string_view name) {
  const DeviceListSource source = locate_device_list(root, name);
  switch (source.kind) {
    case DeviceListSource::Dir: return load_device_objects_from_dir(source.path);
    case DeviceListSource::File: return load_device_object_from_file(source.path);
    case DeviceListSource::None: break;
  }
  return {};
}

DeviceList load_device_desc_list(std::string_view name) { return load_device_desc_list_in(get_tolm_root(), name); }

const DeviceList& get_pn_desc_list() {
  // Initialised on the first call, thread-safe by the language; files changed afterwards are not
  // seen until the process restarts.
  static const DeviceList list = load_device_desc_list("pn");
  return list;
}

const DeviceList& get_sn_desc_list() {
  static const DeviceList list = load_device_desc_list("sn");
  return list;
}

// Entries that fail for a reason other than PermissionDenied are passed over without a log line.
std::vector<Device> load_known_peers_in(const fs::path& root) {
  std::vector<Device> out;
  for (const auto& path : walk_desc_entries(root / "etc" / "known_peers")) {
    std::vector<uint8_t> buffer;
    auto device = tolm_base::objects::object_file::load_from_trusted_file<Device>(
        path.native(), "known peer file", tolm_base::objects::object_file::kSharedFileForbiddenBits, buffer);
    if (device) {
      out.push_back(std::move(device->first));
    } else if (device.error().code() == HalvoErrorCode::PermissionDenied) {
      // A file others may change names whatever peer they like.
      log_invalid(path, device.error());
    }
  }
  return out;
}

std::vector<Device> load_known_peers() { return load_known_peers_in(get_tolm_root()); }

// ---- built-in super-node lists ----------------------------------------------------------

namespace {

// mu guards both hex and used. Once used turns true it stays so, and the texts no longer change.
struct BuiltinSnLists {
  std::mutex mu;
  std::array<std::string, 3> hex;  // by channel number
  bool used = false;
};

BuiltinSnLists& builtin() {
  static BuiltinSnLists b;
  return b;
}

// The result indexes the three-slot hex array unchecked, so a channel numbered 3 or more needs a
// larger array.
size_t channel_index(TolmChannel c) { return static_cast<size_t>(c); }

}  // namespace

HalvoResult<DeviceList> parse_builtin_sn_list(std::string_view hex) {
  if (hex.empty()) return DeviceList{};
  auto bytes = tolm_base::base::text::hex_decode(hex);
  if (!bytes) {
    std::string msg = "built-in sn list is not hex text";
    TOLM_ERROR(kSnDirTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::InvalidFormat, std::move(msg));
  }
  return SnDirParser::parse(std::nullopt, *bytes);
}

HalvoResult<void> set_builtin_sn_list(TolmChannel channel, std::string_view hex) {
  // Parsed only to validate: the devices are thrown away and the text is kept, so bad text leaves
  // the stored value untouched.
  HALVO_CHECK(parse_builtin_sn_list(hex));
  auto& b = builtin();
  std::lock_guard lock(b.mu);
  // The default list is built once, so a later text would never show up in it; the caller gets an
  // error instead.
  if (b.used) {
    return HalvoError(HalvoErrorCode::ErrorState, "set_builtin_sn_list: the built-in sn list is already in use");
  }
  b.hex[channel_index(channel)] = std::string(hex);
  return {};
}

const DeviceList& get_default_sn_desc_list() {
  static const DeviceList list = [] {
    std::string hex;
    {
      auto& b = builtin();
      std::lock_guard lock(b.mu);
      // Set under the same lock as the copy below: a concurrent setter either lands before the
      // copy or is refused. Parsing then runs outside the lock.
      b.used = true;
      hex = b.hex[channel_index(tolm_base::get_channel())];
    }
    // The text was checked when it was set.
    auto parsed = parse_builtin_sn_list(hex);
    return parsed ? std::move(*parsed) : DeviceList{};
  }();
  return list;
}

}  // namespace tolm_util::util
