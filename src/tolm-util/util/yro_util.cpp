#include "tolm_util/util/yro_util.h"

#include <string>
#include <system_error>

namespace tolm_util::util {

namespace fs = std::filesystem;

DeviceListSource locate_device_list(const fs::path& root, std::string_view name) {
  const fs::path desc = root / "etc" / "desc";
  fs::path dir = desc / std::string(name);
  std::error_code ec;
  if (fs::is_directory(fs::status(dir, ec))) return {DeviceListSource::Dir, std::move(dir)};
  fs::path file = desc / (std::string(name) + ".desc");
  const fs::file_status st = fs::status(file, ec);
  if (!ec && fs::exists(st)) return {DeviceListSource::File, std::move(file)};
  return {};
}

}  // namespace tolm_util::util
