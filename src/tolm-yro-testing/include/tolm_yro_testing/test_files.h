#pragma once
// Test helpers of the local chunk store and writers: whole files, and file
// calls that fail on demand.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tolm_yro/ndn/utils/chunk_file_io.h"

namespace tolm_yro::ndn::utils::test {

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::optional<std::vector<uint8_t>> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The system's calls, but each of the set ones fails with its errno.
class FaultyIo final : public ChunkFileIo {
 public:
  int open_errno = 0;
  int pread_errno = 0;
  int pwrite_errno = 0;
  int ftruncate_errno = 0;
  int fsync_errno = 0;
  // Runs before the rename (a crash test kills the process there).
  std::function<void()> before_rename;
  int opens = 0;

  int open(const char* path, int flags, mode_t mode) override {
    ++opens;
    if (open_errno) return fail(open_errno);
    return ChunkFileIo::open(path, flags, mode);
  }
  ssize_t pread(int fd, void* buf, size_t len, off_t offset) override {
    if (pread_errno) return fail(pread_errno);
    return ChunkFileIo::pread(fd, buf, len, offset);
  }
  ssize_t pwrite(int fd, const void* buf, size_t len, off_t offset) override {
    // Half goes through first, as a disk that fills midway.
    if (pwrite_errno) {
      if (len > 1 && !wrote_half_) {
        wrote_half_ = true;
        return ChunkFileIo::pwrite(fd, buf, len / 2, offset);
      }
      return fail(pwrite_errno);
    }
    return ChunkFileIo::pwrite(fd, buf, len, offset);
  }
  int ftruncate(int fd, off_t len) override {
    if (ftruncate_errno) return fail(ftruncate_errno);
    return ChunkFileIo::ftruncate(fd, len);
  }
  int fsync(int fd) override {
    if (fsync_errno) return fail(fsync_errno);
    return ChunkFileIo::fsync(fd);
  }
  int rename(const char* from, const char* to) override {
    if (before_rename) before_rename();
    return ChunkFileIo::rename(from, to);
  }

 private:
  static int fail(int err) {
    errno = err;
    return -1;
  }
  bool wrote_half_ = false;
};

}  // namespace tolm_yro::ndn::utils::test
