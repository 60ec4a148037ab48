#pragma once
// The file calls of the local chunk store and writers, behind one small
// interface so that a test can make any one of them fail (EIO, a full disk).
// Each call is the POSIX one: -1 and errno on failure. They block: callers
// run them on the blocking pool.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tolm_yro::ndn::utils {

class ChunkFileIo {
 public:
  virtual ~ChunkFileIo() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t pread(int fd, void* buf, size_t len, off_t offset);
  virtual ssize_t pwrite(int fd, const void* buf, size_t len, off_t offset);
  virtual int ftruncate(int fd, off_t len);
  virtual int fsync(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int close(int fd);

  // The plain system calls, shared.
  static std::shared_ptr<ChunkFileIo> system();
};

// Whole-buffer forms over the calls above, retrying EINTR and short
// transfers. read_at answers the bytes read, fewer than len only at the end
// of the file; -1 and errno on failure.
ssize_t read_at(ChunkFileIo& io, int fd, void* buf, size_t len, off_t offset);
// 0, or -1 and errno.
int write_at(ChunkFileIo& io, int fd, const void* buf, size_t len, off_t offset);

// The errno text of the system, as " (os error N)" after the message.
std::string errno_text(int err);

}  // namespace tolm_yro::ndn::utils
