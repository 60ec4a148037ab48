#include "local_zel_revev/main/root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/core.h>

#include "tolm_util/util/path_util.h"

namespace local_zel_revev::main {

namespace fs = std::filesystem;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

// The pid the holder wrote, as text; "unknown" while it has not written it
// yet (it locks first, then writes) or when the file holds something else.
std::string root_lock_holder(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "unknown";
  long pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0 || end == buf) return "unknown";
  return std::to_string(pid);
}

}  // namespace

fs::path RootLock::path_under(const fs::path& root) {
  return root / "data" / "app" / tolm_util::util::kRevevServiceName / "zel-revev.lock";
}

tolm_base::HalvoResult<std::unique_ptr<RootLock>> RootLock::take(const fs::path& root) {
  fs::path path = path_under(root);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return HalvoError::from_io(ec, fmt::format("create {}", path.parent_path().string()));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return HalvoError::from_errno(errno, fmt::format("open {}", path.string()));
  // flock, not fcntl: a lock of the open file, so that a second start in
  // this process (a test's) conflicts too, and no other descriptor of the
  // file closed elsewhere in the process lets it go.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      std::string holder = root_lock_holder(fd);
      ::close(fd);
      return HalvoError(HalvoErrorCode::Conflict,
                        fmt::format("another zel-revev runs on this root: {} is locked by pid {}; this start ends",
                                    path.string(), holder));
    }
    ::close(fd);
    return HalvoError::from_errno(err, fmt::format("lock {}", path.string()));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno ? errno : EIO;
    ::close(fd);
    return HalvoError::from_errno(err, fmt::format("write {}", path.string()));
  }
  return std::unique_ptr<RootLock>(new RootLock(fd, std::move(path)));
}

RootLock::~RootLock() {
  // The pid stays in the file: it is read only while the file is locked.
  ::close(fd_);
}

}  // namespace local_zel_revev::main
