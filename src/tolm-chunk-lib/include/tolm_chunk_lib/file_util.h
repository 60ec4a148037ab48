#pragma once
// Blocking file helpers for data that must survive a crash: a file is written
// under a temporary name in its own directory, synced and renamed into place,
// and the directory is synced, so a reader finds the old file or the whole
// new one, never a short one. Call these on the blocking pool.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/result.h"

namespace tolm_chunk_lib::file_util {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

// Directories that hold chunks are private to the miner's group.
inline constexpr mode_t kDirMode = 0750;

// "[file:line] <step> <path><suffix> failed.err <system error text>", coded
// from the error number (the standard I/O conversion), origin IoError.
HalvoError file_error(int err, std::string_view step, const std::filesystem::path& path,
                      std::string_view suffix, const char* file, int line);
#define TOLM_FILE_ERROR(err, step, path) \
  ::tolm_chunk_lib::file_util::file_error((err), (step), (path), "", __FILE__, __LINE__)
#define TOLM_FILE_ERROR_S(err, step, path, suffix) \
  ::tolm_chunk_lib::file_util::file_error((err), (step), (path), (suffix), __FILE__, __LINE__)

// The same error recoded (the chunk operations report Failed).
HalvoError recode(HalvoError e, HalvoErrorCode code);

// Lossy UTF-8 text of a path: invalid sequences become U+FFFD.
std::string lossy_text(const std::filesystem::path& path);
std::string lossy_utf8(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

// Creates the directory and its missing parents with the given mode. A new
// directory is durable only once its entry in its parent is: without a sync
// of the parent, a crash can take the folder away together with every file
// that was synced and renamed into it. Without `made`, the parent of each
// directory made is synced before the call returns; with it, the directories
// made are listed there (outermost first) and the caller syncs them with
// sync_parents once its own file is in place, where one journal commit
// covers them all.
HalvoResult<void> create_dirs(const std::filesystem::path& dir, mode_t mode = kDirMode,
                              std::vector<std::filesystem::path>* made = nullptr);
HalvoResult<void> sync_parents(const std::vector<std::filesystem::path>& made);
// Parent syncs done in this process (for tests).
uint64_t dir_syncs();

// A name beside the target, hidden (leading "."), unique in this process and
// across processes (pid), ending in ".tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// fsync of a directory, so a rename or a new entry in it is durable.
HalvoResult<void> sync_dir(const std::filesystem::path& dir);

// Tests use these to stop a write part way, as a crash would.
struct AtomicWriteOptions {
  size_t max_write = 0;                          // bytes per write call; 0: all at once
  std::function<void(uint64_t written)> after_write;  // called after every write call
};

// Writes the whole data to a temporary file, fsyncs it, renames it over path
// and fsyncs the directory. On failure the temporary file is removed and the
// previous file at path is untouched. Errors are file_error() texts with the
// step "open", "write", "sync" or "rename".
HalvoResult<void> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                                    const AtomicWriteOptions& options = {});

// Reads a whole file; "open" / "read" errors as above.
HalvoResult<std::vector<uint8_t>> read_file(const std::filesystem::path& path);

}  // namespace tolm_chunk_lib::file_util
