#pragma once
// Collecting the device files (".desc") below a directory, for the device
// lists under the root's etc directory. Neither walk follows a symbolic link
// to a directory, so a link pointing back up the tree cannot keep start-up
// walking forever; a link to a regular file is read like the file.

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "tolm_base/base/result.h"

namespace tolm_util::util {

// Device files are small; a larger file is not one and is not read whole.
inline constexpr uint64_t kMaxDeviceFileSize = uint64_t{1} << 20;

// True when the last extension is exactly "desc".
bool is_desc_file_name(const std::filesystem::path& path);

// The whole content of a regular file of at most max_size bytes. Opening a
// FIFO or device never blocks: anything but a regular file is refused
// (InvalidInput), as is a larger file (OutOfLimit).
tolm_base::HalvoResult<std::vector<uint8_t>> read_small_file(const std::filesystem::path& path,
                                                             uint64_t max_size = kMaxDeviceFileSize);

// Breadth first over `roots`, which grows as subdirectories are met: the files
// of a directory come before those of its subdirectories. Entries of one
// directory come in the order the system lists them. Failures are logged and
// passed over; `files` holds whatever could be read.
struct DirLoader {
  std::vector<std::filesystem::path> roots;
  std::vector<std::pair<std::filesystem::path, std::vector<uint8_t>>> files;

  void load();
};

// The ".desc" entries below dir, depth first, entries of a directory in the
// order the system lists them, dir itself the first entry. Errors of the walk
// are passed over silently.
std::vector<std::filesystem::path> walk_desc_entries(const std::filesystem::path& dir);

}  // namespace tolm_util::util
