/*
 * Reads whole regular files into a caller's buffer, after any bytes it already holds and up to a
 * size limit. The three public functions take a path, an open descriptor, or a path that must
 * first pass checks on its folder and permissions; all end in object_file_read_open. Checks are
 * made on open descriptors and not on paths, so the file that was checked is the file that is
 * read. Descriptors opened here belong to Fd, which closes them on every return.
 */
#include "tolm_base/objects/object_file.h"
#include "tolm_base/objects/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include <fmt/core.h>

namespace tolm_base::objects::object_file {

namespace {

// Owns one descriptor. Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The open file's bytes after what buffer holds: a regular file of at most
// max_size bytes, `path` naming it in the errors.
HalvoResult<void> object_file_read_open(int fd, std::string_view path, std::vector<uint8_t>& buffer,
                                        size_t max_size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return HalvoError::from_errno(errno);
  // A directory can be opened read-only, so it has to be refused here and not at the open.
  if (S_ISDIR(st.st_mode)) return HalvoError::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return HalvoError(HalvoErrorCode::InvalidInput, fmt::format("load_from_file: not a regular file: {}", path));
  }
  const auto too_large = [&](uint64_t size) {
    return HalvoError(HalvoErrorCode::OutOfLimit,
                      fmt::format("load_from_file: file too large: {}, size={}, max={}", path, size, max_size));
  };
  // Checking the stated size first refuses a large file before memory is reserved and leaves the
  // buffer as it was.
  if (static_cast<uint64_t>(st.st_size) > max_size) return too_large(static_cast<uint64_t>(st.st_size));
  // Read straight into the buffer; one byte beyond the stated size finds
  // a file that grew meanwhile. The cap holds for what is actually read.
  const size_t begin = buffer.size();
  size_t filled = begin;
  // A 10-byte file gets 11 bytes of room: the first read can fill 10, and the next returns 0 and
  // ends the loop. If all 11 fill up, the file has grown.
  buffer.resize(begin + static_cast<size_t>(st.st_size) + 1);
  for (;;) {
    if (filled == buffer.size()) {
      if (filled - begin > max_size) {
        buffer.resize(filled);
        return too_large(filled - begin);
      }
      // With 11 bytes read, the room becomes 2 * 11 + 4096 = 4118, unless max_size + 1 is less.
      // The one byte over the limit lets an oversized file be noticed.
      buffer.resize(begin + std::min(max_size + 1, 2 * (filled - begin) + 4096));
    }
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // On failure the bytes read so far stay in the buffer; only the unused room is cut off.
      buffer.resize(filled);
      return HalvoError::from_errno(err);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  buffer.resize(filled);
  if (filled - begin > max_size) return too_large(filled - begin);
  return {};
}

// Non-blocking, so that a FIFO in the file's place cannot hold the open
// until a writer comes; a regular file reads the same either way.
constexpr int kObjectFileReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A negative dir means a plain open; otherwise name is resolved within that folder. On failure
// errno is left for the caller to read.
int object_file_open(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = dir < 0 ? ::open(name, flags) : ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

HalvoError trusted_file_refused(std::string_view label, std::string_view what, std::string_view path, unsigned mode,
                        unsigned forbidden_bits) {
  // The mode suggested is 0666 without the forbidden bits: forbidding 0022 gives 0644.
  return HalvoError(HalvoErrorCode::PermissionDenied,
                    fmt::format("{} is {} by others! file={}, mode={:04o}, need {:04o}", label, what, path, mode,
                                0666U & ~forbidden_bits));
}

}  // namespace

HalvoResult<void> read_file_into(std::string_view path, std::vector<uint8_t>& buffer, size_t max_size) {
  // c_str() would end at the NUL, and a different, shorter path would be opened.
  if (path.find('\0') != std::string_view::npos) {
    return HalvoError(HalvoErrorCode::InvalidInput, "io_error: file name contained an unexpected NUL byte");
  }
  const std::string p(path);
  const int raw_fd = object_file_open(-1, p.c_str(), kObjectFileReadFlags);
  if (raw_fd < 0) return HalvoError::from_errno(errno);
  const Fd fd(raw_fd);
  return object_file_read_open(fd.get(), path, buffer, max_size);
}

// The descriptor stays the caller's to close, and reading starts at its current offset.
HalvoResult<void> read_open_file_into(int fd, std::string_view path, std::vector<uint8_t>& buffer, size_t max_size) {
  return object_file_read_open(fd, path, buffer, max_size);
}

HalvoResult<void> read_trusted_file_into(std::string_view path, std::string_view label, unsigned forbidden_bits,
                                         std::vector<uint8_t>& buffer, size_t max_size) {
  if (path.find('\0') != std::string_view::npos) {
    return HalvoError(HalvoErrorCode::InvalidInput, "io_error: file name contained an unexpected NUL byte");
  }
  const std::filesystem::path p{std::string(path)};
  // A bare name such as "f" has no parent part, so the current folder is the one checked.
  const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  const std::string name = p.filename().string();
  // The folder the file is opened in is the folder checked.
  const int raw_dir = object_file_open(-1, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw_dir < 0) return HalvoError::from_errno(errno);
  const Fd folder(raw_dir);
  struct stat dst {};
  if (::fstat(folder.get(), &dst) != 0) return HalvoError::from_errno(errno);
  // Only the group and other write bits count, so a sticky folder with mode 1777 is refused as
  // well.
  if ((dst.st_mode & 0022) != 0) {
    return HalvoError(HalvoErrorCode::PermissionDenied,
                      fmt::format("{}'s folder is writable by others! file={}, folder={}, mode={:04o}, need no group "
                                  "or other write bit",
                                  label, path, dir.string(), dst.st_mode & 07777));
  }
  // The name is opened relative to the checked folder's descriptor, so replacing the folder's path
  // in between has no effect. O_NOFOLLOW makes a symlink fail with ELOOP.
  const int raw_fd = object_file_open(folder.get(), name.c_str(), kObjectFileReadFlags | O_NOFOLLOW);
  if (raw_fd < 0) {
    if (errno == ELOOP) {
      return HalvoError(HalvoErrorCode::PermissionDenied,
                        fmt::format("{} is a symlink! file={}, need the file itself", label, path));
    }
    return HalvoError::from_errno(errno);
  }
  const Fd fd(raw_fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return HalvoError::from_errno(errno);
  const unsigned mode = st.st_mode & 07777;
  // Other file types skip this test, because the read below refuses them with its own error.
  if (S_ISREG(st.st_mode) && (mode & forbidden_bits) != 0) {
    const unsigned bad = mode & forbidden_bits;
    // One word is reported, reading before writing before executing: mode 0622 with 0077 forbidden
    // leaves 0022, hence "writable".
    const char* how = (bad & 0044) != 0 ? "readable" : (bad & 0022) != 0 ? "writable" : "executable";
    return trusted_file_refused(label, how, path, mode, forbidden_bits);
  }
  return object_file_read_open(fd.get(), path, buffer, max_size);
}

}  // namespace tolm_base::objects::object_file
