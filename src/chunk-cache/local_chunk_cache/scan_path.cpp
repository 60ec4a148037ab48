#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_cache/single_disk_chunk_cache.h"
#include "tolm_base/log/log.h"
#include "tolm_chunk_lib/file_util.h"

namespace chunk_cache::local_chunk_cache {

namespace {

constexpr std::string_view kTarget = "chunk_cache::local_chunk_cache";
namespace fs = std::filesystem;

// Hidden entries, backups and editor files are not the cache's content.
bool skipped_name(std::string_view n) {
  if (n.empty()) return false;
  if (n.front() == '.') return true;
  if (n.back() == '~') return true;
  if (n.size() >= 4 && n.substr(n.size() - 4) == ".bak") return true;
  return n.front() == '#' && n.back() == '#';
}

// Roughly when this process started: a temporary file of our own pid that is
// older was left by an earlier process that had the same pid (a container
// restarting its daemon as the same pid, or a recycled pid).
const auto kProcessStart = fs::file_time_type::clock::now();

// The writer's pid when the name is exactly that of our staged writes,
// ".<target>.<pid>.<counter>.tmp", with a non-empty target.
std::optional<pid_t> temp_file_pid(std::string_view n) {
  constexpr std::string_view kSuffix = ".tmp";
  if (n.size() <= 1 + kSuffix.size() || n.front() != '.' || n.substr(n.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  std::string_view rest = n.substr(1, n.size() - 1 - kSuffix.size());
  auto number_at_end = [&rest]() -> std::optional<uint64_t> {
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == rest.size()) return std::nullopt;
    const std::string_view digits = rest.substr(dot + 1);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+') return std::nullopt;
    rest = rest.substr(0, dot);
    return v;
  };
  if (!number_at_end()) return std::nullopt;  // the counter
  auto pid = number_at_end();
  if (!pid || *pid == 0 || *pid > static_cast<uint64_t>(INT32_MAX) || rest.empty()) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// A temporary file nobody can still be writing: its writer is gone, or it is
// ours by pid but older than this process.
bool temp_file_is_stale(pid_t pid, const fs::path& path) {
  if (pid == ::getpid()) {
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    return !ec && t < kProcessStart;
  }
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// One directory of the walk, open while the directories below it are walked
// (the next ones open relative to it), with the names of its subdirectories
// still to enter.
struct Frame {
  DIR* dir = nullptr;
  std::string name;  // its name in its parent; the start path for the first
  std::vector<std::string> subdirs;
};

// Directories deeper than this are entered later by their full path, so the
// walk holds a bounded number of descriptors.
constexpr size_t kMaxOpenDepth = 48;

class Walk {
 public:
  uint64_t total = 0;
  size_t errors = 0;

  void run(const fs::path& start) {
    std::vector<fs::path> later{start};
    while (!later.empty()) {
      fs::path base = std::move(later.back());
      later.pop_back();
      base_ = base;
      DIR* d = ::opendir(base.c_str());
      if (d == nullptr) {
        ++errors;
        continue;
      }
      stack_.push_back(Frame{d, {}, {}});
      list(stack_.back());
      while (!stack_.empty()) {
        Frame& f = stack_.back();
        if (f.subdirs.empty()) {
          ::closedir(f.dir);
          stack_.pop_back();
          continue;
        }
        std::string name = std::move(f.subdirs.back());
        f.subdirs.pop_back();
        if (stack_.size() >= kMaxOpenDepth) {
          later.push_back(path_of(name));
          continue;
        }
        const int fd = ::openat(::dirfd(f.dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* sub = fd < 0 ? nullptr : ::fdopendir(fd);
        if (sub == nullptr) {
          if (fd >= 0) ::close(fd);
          ++errors;
          continue;
        }
        stack_.push_back(Frame{sub, std::move(name), {}});
        list(stack_.back());
      }
    }
  }

 private:
  // The full path of an entry of the innermost open directory.
  fs::path path_of(std::string_view name) const {
    fs::path p = base_;
    for (size_t i = 1; i < stack_.size(); ++i) p /= stack_[i].name;
    return p / name;
  }

  // Counts the files of the directory and keeps its subdirectories for later.
  void list(Frame& f) {
    const int fd = ::dirfd(f.dir);
    while (true) {
      errno = 0;
      const dirent* e = ::readdir(f.dir);
      if (e == nullptr) {
        if (errno != 0) ++errors;
        return;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (!tolm_chunk_lib::file_util::valid_utf8(name)) {
        ++errors;
        continue;
      }
      if (skipped_name(name)) {
        remove_if_stale_temp(fd, e->d_name);
        continue;
      }
      // The entry's own type: a symbolic link is counted, never followed.
      struct stat st {};
      bool have_stat = false;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          ++errors;
          continue;
        }
        have_stat = true;
        is_dir = S_ISDIR(st.st_mode);
      }
      if (is_dir) {
        f.subdirs.emplace_back(name);
        continue;
      }
      if (have_stat || ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        total += static_cast<uint64_t>(st.st_size);
      }
    }
  }

  // Removes a staged write that a crash left behind; anything else with a
  // hidden name is left alone.
  void remove_if_stale_temp(int fd, const char* name) const {
    auto pid = temp_file_pid(name);
    if (!pid) return;
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    const fs::path path = path_of(name);
    if (!temp_file_is_stale(*pid, path)) return;
    const auto text = tolm_chunk_lib::file_util::lossy_text(path);
    if (::unlinkat(fd, name, 0) == 0) {
      TOLM_INFO(kTarget, "removed stale temporary chunk file {}", text);
    } else if (errno != ENOENT) {
      TOLM_WARN(kTarget, "remove stale temporary chunk file {} failed: {}", text, std::strerror(errno));
    }
  }

  fs::path base_;
  std::vector<Frame> stack_;
};

}  // namespace

HalvoResult<uint64_t> SingleDiskChunkCache::scan_path_sync(const fs::path& path) {
  // Relative to the open directory, an entry costs one fstatat and no path.
  Walk walk;
  walk.run(path);
  if (walk.errors > 0) {
    std::string msg = fmt::format("scan path {} err", tolm_chunk_lib::file_util::lossy_text(path));
    TOLM_ERROR(kTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::Failed, std::move(msg));
  }
  return walk.total;
}

}  // namespace chunk_cache::local_chunk_cache
