#include "tolm_util/util/dir_loader.h"

#include <system_error>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_base/objects/object_file.h"

namespace tolm_util::util {
namespace {

constexpr std::string_view kTarget = "tolm_util::util::dir_loader";
namespace fs = std::filesystem;

std::string io_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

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
        std::vector<uint8_t> content;
        if (auto read = tolm_base::objects::object_file::read_file_into(path.native(), content); !read) {
          TOLM_ERROR(kTarget, "load object from file failed! file={}, {}", path.string(), read.error().msg());
          continue;
        }
        files.emplace_back(path, std::move(content));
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
