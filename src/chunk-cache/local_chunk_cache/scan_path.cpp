#include <sys/stat.h>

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
      if (skipped_name(name)) continue;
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
