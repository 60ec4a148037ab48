#include "tolm_base/objects/object_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/core.h>

namespace tolm_base::objects::object_file {

namespace {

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

}  // namespace

HalvoResult<void> read_file_into(std::string_view path, std::vector<uint8_t>& buffer, size_t max_size) {
  if (path.find('\0') != std::string_view::npos) {
    return HalvoError(HalvoErrorCode::InvalidInput, "io_error: file name contained an unexpected NUL byte");
  }
  const std::string p(path);
  int raw_fd;
  // Non-blocking, so that a FIFO in the file's place cannot hold the open
  // until a writer comes; a regular file reads the same either way.
  do {
    raw_fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw_fd < 0 && errno == EINTR);
  if (raw_fd < 0) return HalvoError::from_errno(errno);
  Fd fd(raw_fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return HalvoError::from_errno(errno);
  if (S_ISDIR(st.st_mode)) return HalvoError::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return HalvoError(HalvoErrorCode::InvalidInput, fmt::format("load_from_file: not a regular file: {}", path));
  }
  const auto too_large = [&](uint64_t size) {
    return HalvoError(HalvoErrorCode::OutOfLimit,
                      fmt::format("load_from_file: file too large: {}, size={}, max={}", path, size, max_size));
  };
  if (static_cast<uint64_t>(st.st_size) > max_size) return too_large(static_cast<uint64_t>(st.st_size));
  // Read straight into the buffer; one byte beyond the stated size finds
  // a file that grew meanwhile. The cap holds for what is actually read.
  const size_t begin = buffer.size();
  size_t filled = begin;
  buffer.resize(begin + static_cast<size_t>(st.st_size) + 1);
  for (;;) {
    if (filled == buffer.size()) {
      if (filled - begin > max_size) {
        buffer.resize(filled);
        return too_large(filled - begin);
      }
      buffer.resize(begin + std::min(max_size + 1, 2 * (filled - begin) + 4096));
    }
    const ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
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

}  // namespace tolm_base::objects::object_file
