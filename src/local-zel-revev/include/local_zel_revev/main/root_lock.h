#pragma once
// One daemon per root: an exclusive lock on <root>/data/app/zel-revev/
// zel-revev.lock, beside conf.toml, held until the daemon ends (the kernel
// lets it go with the process, however it ends). The holder writes its pid
// into the file, so that a second start can name it.
//
//   auto lock = RootLock::take(root);  // Conflict: another daemon holds it
//   if (!lock.ok()) ...;               // the message names the file and the pid

#include <filesystem>
#include <memory>

#include "tolm_base/base/result.h"

namespace local_zel_revev::main {

class RootLock {
 public:
  static std::filesystem::path path_under(const std::filesystem::path& root);

  // Conflict naming the file and the holder's pid when another process (or
  // another lock of this one) holds it; the I/O error when the file cannot
  // be made or locked.
  [[nodiscard]] static tolm_base::HalvoResult<std::unique_ptr<RootLock>> take(const std::filesystem::path& root);

  ~RootLock();
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  RootLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

}  // namespace local_zel_revev::main
