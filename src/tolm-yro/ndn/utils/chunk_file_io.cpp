/*
 * Wraps the file system calls in overridable methods and builds full-length positioned reads and
 * writes on them. read_at and write_at go through the ChunkFileIo they are given, so a substitute
 * sees each call, and repeat it until the length is done, the file ends or an error comes.
 */
#include "tolm_yro/ndn/utils/chunk_file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace tolm_yro::ndn::utils {

// O_CLOEXEC is added to the caller's flags so that the descriptor does not leak into programs
// started by exec.
int ChunkFileIo::open(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }
ssize_t ChunkFileIo::pread(int fd, void* buf, size_t len, off_t offset) { return ::pread(fd, buf, len, offset); }
ssize_t ChunkFileIo::pwrite(int fd, const void* buf, size_t len, off_t offset) {
  return ::pwrite(fd, buf, len, offset);
}
int ChunkFileIo::ftruncate(int fd, off_t len) { return ::ftruncate(fd, len); }
int ChunkFileIo::fsync(int fd) { return ::fsync(fd); }
int ChunkFileIo::rename(const char* from, const char* to) { return std::rename(from, to); }
int ChunkFileIo::unlink(const char* path) { return ::unlink(path); }
int ChunkFileIo::close(int fd) { return ::close(fd); }

std::shared_ptr<ChunkFileIo> ChunkFileIo::system() {
  static const auto kSystem = std::make_shared<ChunkFileIo>();
  return kSystem;
}

// Returns the bytes read, fewer than len only at the end of the file, or -1 with errno set, even
// if some bytes were already read. If 4 of 10 bytes arrive, the next call asks for 6 at offset +
// 4.
ssize_t read_at(ChunkFileIo& io, int fd, void* buf, size_t len, off_t offset) {
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (done < len) {
    const ssize_t n = io.pread(fd, p + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int write_at(ChunkFileIo& io, int fd, const void* buf, size_t len, off_t offset) {
  size_t done = 0;
  const auto* p = static_cast<const uint8_t*>(buf);
  while (done < len) {
    const ssize_t n = io.pwrite(fd, p + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      // A write of 0 bytes sets no errno, so one is supplied for the caller; retrying instead
      // could loop forever.
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace tolm_yro::ndn::utils
