#include "tolm_chunk_lib/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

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

HalvoError recode(HalvoError e, HalvoErrorCode code) { return HalvoError(code, e.msg()); }

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_seq(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string lossy_text(const fs::path& path) { return lossy_utf8(path.native()); }

HalvoResult<void> create_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  // The usual case, a directory that is there, costs one call.
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    HALVO_CHECK(create_dirs(dir.parent_path(), mode));
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    err = errno;
  }
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return TOLM_FILE_ERROR(ENOTDIR, "create dir", dir);
  }
  return TOLM_FILE_ERROR(err, "create dir", dir);
}

fs::path temp_path_for(const fs::path& target) {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string name = fmt::format(".{}.{}.{}.tmp", target.filename().native(), ::getpid(), n);
  return target.parent_path() / name;
}

HalvoResult<void> sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return TOLM_FILE_ERROR(errno, "open dir", dir);
  int rc = ::fsync(fd);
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
  uint64_t done = 0;
  while (done < data.size()) {
    size_t want = data.size() - done;
    if (options.max_write > 0 && want > options.max_write) want = options.max_write;
    ssize_t n = ::write(fd, data.data() + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, "write", tmp);
    if (n == 0) return fail(EIO, "write", tmp);  // a write that takes nothing
    done += static_cast<uint64_t>(n);
    if (options.after_write) options.after_write(done);
  }
  if (::fsync(fd) != 0) return fail(errno, "sync", tmp);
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
  size_t expect = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // Read straight into the result; a file that grew meanwhile is read on.
  std::vector<uint8_t> out(expect + 1);
  size_t done = 0;
  for (;;) {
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
  out.resize(done);
  return out;
}

}  // namespace tolm_chunk_lib::file_util
