/*
 * Creates directories, and reads and replaces whole files, with errors built from errno. A
 * replacement goes through a temporary file: write, sync, close, rename, then a sync of the
 * directory, and that order is what makes the new content durable before its name is. Directory
 * creation records what it made, so that the parents can be synced at once or later by the caller.
 * The only shared state is two atomic counters, one for temporary names and one for parent syncs.
 */
#include "tolm_chunk_lib/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "tolm_base/base/text_codec.h"

namespace tolm_chunk_lib::file_util {

namespace fs = std::filesystem;

HalvoError file_error(int err, std::string_view step, const fs::path& path, std::string_view suffix,
                      const char* file, int line) {
  std::string sys = fmt::format("{} (os error {})", std::strerror(err), err);
  std::string msg =
      fmt::format("[{}:{}] {} {}{} failed.err {}", file, line, step, lossy_text(path), suffix, sys);
  return HalvoError(tolm_base::base::error::code_from_errno(err), std::move(msg),
                    tolm_base::HalvoOriginError{tolm_base::HalvoOriginError::IoError, sys, err});
}

// Only the code and the message go into the new error; the origin is not carried over.
HalvoError recode(HalvoError e, HalvoErrorCode code) { return HalvoError(code, e.msg()); }

bool valid_utf8(std::string_view s) { return tolm_base::base::text::is_valid_utf8(s); }

std::string lossy_utf8(std::string_view s) { return tolm_base::base::text::lossy_utf8(s); }

std::string lossy_text(const fs::path& path) { return lossy_utf8(path.native()); }

namespace {
// Counts the syncs made through sync_parents only; direct sync_dir calls leave it alone.
std::atomic<uint64_t> g_dir_syncs{0};

// Tries the directory first and climbs only when a parent is missing. Parents are made, and so
// listed, before their children. An empty path, the parent of a plain relative name, counts as
// present.
HalvoResult<void> make_dirs(const fs::path& dir, mode_t mode, std::vector<fs::path>& made) {
  if (dir.empty()) return {};
  // The usual case, a directory that is there, costs one call.
  if (::mkdir(dir.c_str(), mode) == 0) {
    made.push_back(dir);
    return {};
  }
  int err = errno;
  // The checks on the path end the climb at the root, which is its own parent.
  if (err == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    HALVO_CHECK(make_dirs(dir.parent_path(), mode, made));
    if (::mkdir(dir.c_str(), mode) == 0) {
      made.push_back(dir);
      return {};
    }
    err = errno;
  }
  // The name may have been there before or have just been made by another process. stat follows
  // links, so a link to a directory is accepted, while a file in the way becomes ENOTDIR.
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return TOLM_FILE_ERROR(ENOTDIR, "create dir", dir);
  }
  return TOLM_FILE_ERROR(err, "create dir", dir);
}
}  // namespace

uint64_t dir_syncs() { return g_dir_syncs.load(std::memory_order_relaxed); }

HalvoResult<void> sync_parents(const std::vector<fs::path>& made) {
  // Deepest first: a folder's entry is made durable before the entry of the
  // folder that holds it.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    HALVO_CHECK(sync_dir(it->parent_path()));
    g_dir_syncs.fetch_add(1, std::memory_order_relaxed);
  }
  return {};
}

HalvoResult<void> create_dirs(const fs::path& dir, mode_t mode, std::vector<fs::path>* made) {
  std::vector<fs::path> mine;
  std::vector<fs::path>& list = made ? *made : mine;
  // A list reused from an earlier call must not have its old entries synced again.
  list.clear();
  HALVO_CHECK(make_dirs(dir, mode, list));
  if (made) return {};
  return sync_parents(mine);
}

// For target d/x, process 12 and counter 0 the name is d/.x.12.0.tmp. Staying in the same
// directory keeps the later rename within one file system.
fs::path temp_path_for(const fs::path& target) {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string name = fmt::format(".{}.{}.{}.tmp", target.filename().native(), ::getpid(), n);
  return target.parent_path() / name;
}

HalvoResult<void> sync_dir(const fs::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return TOLM_FILE_ERROR(errno, "open dir", dir);
  int rc = ::fsync(fd);
  // Saved here because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return TOLM_FILE_ERROR(err, "sync dir", dir);
  return {};
}

HalvoResult<void> write_file_atomic(const fs::path& path, std::span<const uint8_t> data,
                                    const AtomicWriteOptions& options) {
  fs::path tmp = temp_path_for(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return TOLM_FILE_ERROR(errno, "open", tmp);
  auto fail = [&](int err, std::string_view step, const fs::path& p) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return TOLM_FILE_ERROR(err, step, p);
  };
  // A large file goes in pieces, and each piece is handed to the disk as
  // soon as it is in the page cache: the device writes while the next piece
  // is copied, and the sync at the end waits only for the rest. The sync
  // stays the one that makes the file durable; the hand-over is a hint only.
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  uint64_t done = 0;
  uint64_t handed = 0;
  // With no max_write, 2.5 MiB goes as 1, 1 and 0.5 MiB. The first two pieces are handed over, and
  // the last is left to the fsync.
  while (done < data.size()) {
    size_t want = data.size() - done;
    if (want > kPiece) want = kPiece;
    if (options.max_write > 0 && want > options.max_write) want = options.max_write;
    ssize_t n = ::write(fd, data.data() + done, want);
    // done has not moved, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, "write", tmp);
    if (n == 0) return fail(EIO, "write", tmp);  // a write that takes nothing
    done += static_cast<uint64_t>(n);
    if (options.after_write) options.after_write(done);
    if (done - handed >= kPiece && done < data.size()) {
      (void)::sync_file_range(fd, static_cast<off_t>(handed), static_cast<off_t>(done - handed),
                              SYNC_FILE_RANGE_WRITE);
      handed = done;
    }
  }
  if (::fsync(fd) != 0) return fail(errno, "sync", tmp);
  // The fail helper would close the descriptor a second time, so from here on the cleanup is only
  // the unlink.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return TOLM_FILE_ERROR(err, "close", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return TOLM_FILE_ERROR(err, "rename", path);
  }
  return sync_dir(path.parent_path());
}

HalvoResult<std::vector<uint8_t>> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return TOLM_FILE_ERROR(errno, "open", path);
  struct stat st {};
  // The size is only a first guess, 0 if unknown. The extra byte leaves room for the read that
  // finds the end: 10 bytes get a buffer of 11, and the second read returns 0 without growing it.
  size_t expect = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // Read straight into the result; a file that grew meanwhile is read on.
  std::vector<uint8_t> out(expect + 1);
  size_t done = 0;
  for (;;) {
    // A read into a full buffer would ask for 0 bytes and look like the end of the file.
    if (done == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return TOLM_FILE_ERROR(err, "read", path);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the unused tail, so the result holds just the bytes read.
  out.resize(done);
  return out;
}

}  // namespace tolm_chunk_lib::file_util
