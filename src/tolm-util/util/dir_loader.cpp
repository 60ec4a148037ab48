#include "tolm_util/util/dir_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_util::util {
namespace {

constexpr std::string_view kTarget = "tolm_util::util::dir_loader";
namespace fs = std::filesystem;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

std::string io_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

std::string io_text(const HalvoError& e) { return e.msg(); }

// The entry's own type; a symbolic link is reported as one, never followed.
// The target's type is then asked for only when the entry is no directory.
struct EntryKind {
  bool directory = false;
  bool regular = false;  // the entry or, for a link, its target
};

EntryKind entry_kind(const fs::directory_entry& e) {
  std::error_code ec;
  const fs::file_status own = e.symlink_status(ec);
  if (ec) return {};
  if (fs::is_directory(own)) return {true, false};
  if (fs::is_regular_file(own)) return {false, true};
  if (!fs::is_symlink(own)) return {};
  const fs::file_status target = fs::status(e.path(), ec);
  return {false, !ec && fs::is_regular_file(target)};
}

}  // namespace

bool is_desc_file_name(const fs::path& path) { return path.extension() == ".desc"; }

HalvoResult<std::vector<uint8_t>> read_small_file(const fs::path& path, uint64_t max_size) {
  // Non-blocking open: a FIFO put where a device file belongs must not hang
  // the reader; the type is then checked on what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return HalvoError::from_errno(errno, fmt::format("open {}", path.string()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return HalvoError::from_errno(errno, fmt::format("stat {}", path.string()));
  if (!S_ISREG(st.st_mode)) {
    return HalvoError(HalvoErrorCode::InvalidInput, fmt::format("not a regular file: {}", path.string()));
  }
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    return HalvoError(HalvoErrorCode::OutOfLimit,
                      fmt::format("file too large: {}, size={}, limit={}", path.string(), st.st_size, max_size));
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(st.st_size));
  // Read to the end, but never past the limit, should the file grow meanwhile.
  uint8_t block[16384];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return HalvoError::from_errno(errno, fmt::format("read {}", path.string()));
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_size) {
      return HalvoError(HalvoErrorCode::OutOfLimit,
                        fmt::format("file too large: {}, limit={}", path.string(), max_size));
    }
    out.insert(out.end(), block, block + n);
  }
  return out;
}

void DirLoader::load() {
  // By index: roots grows while the walk runs.
  for (size_t i = 0; i < roots.size(); ++i) {
    const fs::path dir = roots[i];
    std::error_code ec;
    // A root handed in may be a link to a directory; the directories met
    // below it never are (entry_kind does not follow them).
    if (!fs::is_directory(fs::status(dir, ec))) continue;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      TOLM_ERROR(kTarget, "read object dir failed! dir={}, {}", dir.string(), io_text(ec));
      continue;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      const EntryKind kind = entry_kind(*it);
      if (kind.directory) {
        roots.push_back(path);
      } else if (kind.regular) {
        if (!is_desc_file_name(path)) {
          TOLM_DEBUG(kTarget, "not desc file: {}", path.string());
          continue;
        }
        auto content = read_small_file(path);
        if (!content) {
          TOLM_ERROR(kTarget, "load object from file failed! file={}, {}", path.string(), io_text(content.error()));
          continue;
        }
        files.emplace_back(path, std::move(*content));
      } else {
        TOLM_WARN(kTarget, "path is not file: {}", path.string());
      }
    }
    if (ec) TOLM_ERROR(kTarget, "read entry error: {}", io_text(ec));
  }
}

std::vector<fs::path> walk_desc_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::file_status top = fs::status(dir, ec);
  if (ec) return out;
  if (is_desc_file_name(dir)) out.push_back(dir);
  if (!fs::is_directory(top)) return out;
  // One open iterator per directory on the way down: an entry is taken when
  // met, and a directory is entered right after it.
  std::vector<fs::directory_iterator> stack;
  stack.emplace_back(dir, ec);
  if (ec) return out;
  while (!stack.empty()) {
    auto& it = stack.back();
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    const fs::directory_entry entry = *it;
    it.increment(ec);
    if (ec) {
      // The rest of this directory cannot be read; go on with its parent.
      stack.pop_back();
      ec.clear();
    }
    if (is_desc_file_name(entry.path())) out.push_back(entry.path());
    std::error_code tec;
    if (fs::is_directory(entry.symlink_status(tec)) && !tec) {
      fs::directory_iterator sub(entry.path(), tec);
      if (!tec) stack.push_back(std::move(sub));
    }
  }
  return out;
}

}  // namespace tolm_util::util
