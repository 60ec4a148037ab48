#pragma once
// Collecting the device files (".desc") below a directory, for the device
// lists under the root's etc directory. Neither walk follows a symbolic link
// to a directory, so a link pointing back up the tree cannot keep start-up
// walking forever; a link to a regular file is read like the file.

#include <filesystem>
#include <utility>
#include <vector>

namespace tolm_util::util {

// True when the last extension is exactly "desc".
bool is_desc_file_name(const std::filesystem::path& path);

// Breadth first over `roots`, which grows as subdirectories are met: the files
// of a directory come before those of its subdirectories. Entries of one
// directory come in the order the system lists them. Failures are logged and
// passed over; `files` holds whatever could be read. Device files are read as
// regular files only and up to the size limit of object files, so a FIFO or a
// huge file in their place neither blocks nor exhausts memory.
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
