#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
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
bool temp_file_is_stale(pid_t pid, const fs::directory_entry& entry) {
  if (pid == ::getpid()) {
    std::error_code ec;
    auto t = entry.last_write_time(ec);
    return !ec && t < kProcessStart;
  }
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes a staged write that a crash left behind; anything else with a
// hidden name is left alone.
void remove_if_stale_temp(const fs::directory_entry& entry, std::string_view name) {
  auto pid = temp_file_pid(name);
  if (!pid) return;
  std::error_code ec;
  if (!fs::is_regular_file(entry.symlink_status(ec)) || ec) return;
  if (!temp_file_is_stale(*pid, entry)) return;
  const auto text = tolm_chunk_lib::file_util::lossy_text(entry.path());
  if (::unlink(entry.path().c_str()) == 0) {
    TOLM_INFO(kTarget, "removed stale temporary chunk file {}", text);
  } else if (errno != ENOENT) {
    TOLM_WARN(kTarget, "remove stale temporary chunk file {} failed: {}", text, std::strerror(errno));
  }
}

}  // namespace

HalvoResult<uint64_t> SingleDiskChunkCache::scan_path_sync(const fs::path& path) {
  uint64_t total = 0;
  size_t errors = 0;
  std::vector<fs::path> pending{path};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
      ++errors;
      continue;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      const std::string name = p.filename().native();
      if (!tolm_chunk_lib::file_util::valid_utf8(name)) {
        ++errors;
        continue;
      }
      if (skipped_name(name)) {
        remove_if_stale_temp(*it, name);
        continue;
      }
      std::error_code tec;
      // The entry's own type: a symbolic link is counted, never followed.
      auto st = it->symlink_status(tec);
      if (tec) {
        ++errors;
        continue;
      }
      if (fs::is_directory(st)) {
        pending.push_back(p);
        continue;
      }
      struct stat own {};
      if (::lstat(p.c_str(), &own) == 0) total += static_cast<uint64_t>(own.st_size);
    }
    if (ec) ++errors;
  }
  if (errors > 0) {
    std::string msg = fmt::format("scan path {} err", tolm_chunk_lib::file_util::lossy_text(path));
    TOLM_ERROR(kTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::Failed, std::move(msg));
  }
  return total;
}

}  // namespace chunk_cache::local_chunk_cache
