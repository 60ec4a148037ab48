/*
 * Finds, reads and parses the debug configuration, and keeps secrets out of what it logs when
 * parsing fails. The process-wide instance gathers the possible places, takes the first existing
 * file and loads it once. A failure is stored as the outcome instead of being thrown, and lookups
 * then give null, so callers can go on with defaults. The redaction helpers work on raw text,
 * because they are needed just when the text is not valid TOML.
 */
#include "tolm_debug/debug_config.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tolm_base/log/log.h"
#include "tolm_debug/log/log_print.h"
#include "tolm_util/util/path_util.h"
#include "tolm_util/util/toml_helper.h"

namespace tolm_debug {
namespace {

constexpr std::string_view kTarget = "tolm_debug::debug_config";
namespace fs = std::filesystem;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

std::string io_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Whole file as text; the errno on failure.
int read_file(const fs::path& path, std::string& out) {
  // Opening a directory read-only succeeds on Linux; the error then comes from the first read, as
  // EISDIR. O_CLOEXEC keeps the descriptor from programs started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace

// Matches parts of words without regard to case, so Access_Token and zel_key both count. It leans
// towards hiding: a key such as monkey is masked too, because it contains key.
bool names_secret(std::string_view key) {
  std::string k(key);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view w : {"token", "secret", "password", "passwd", "key", "dingtalk",
                             "webhook"}) {
    if (k.find(w) != std::string::npos) return true;
  }
  return false;
}

namespace {

bool url_char(char c) {
  return c != '"' && c != '\'' && c != ' ' && c != '\t' && c != ',' && c != ']' && c != '}';
}

// Replaces user info and query values of every URL in one line.
std::string redact_urls(std::string_view line) {
  // Everything before pos has already been handled; each round copies the text up to and including
  // the scheme separator, then the masked URL, and moves pos to the URL's end.
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t scheme = line.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + 3;
    size_t end = start;
    while (end < line.size() && url_char(line[end])) ++end;
    std::string_view url = line.substr(start, end - start);
    out.append(line.substr(pos, start - pos));
    size_t at = url.find('@');
    size_t slash = url.find_first_of("/?#");
    if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
      out += "***@";
      url.remove_prefix(at + 1);
    }
    // Searched after the user info is cut off, so that q is an offset into the shortened view.
    size_t q = url.find('?');
    out.append(url.substr(0, q == std::string_view::npos ? url.size() : q + 1));
    if (q != std::string_view::npos) {
      std::string_view query = url.substr(q + 1);
      bool in_value = false;
      // Names stay and values become ***. For a=b=c&d#e the first = starts a value, the second is
      // swallowed with it, and & ends it, giving a=***&d#e.
      for (char c : query) {
        if (c == '&' || c == '#') {
          in_value = false;
          out += c;
        } else if (c == '=' && !in_value) {
          in_value = true;
          out += "=***";
        } else if (!in_value) {
          out += c;
        }
      }
    }
    pos = end;
  }
  out.append(line.substr(pos));
  return out;
}

}  // namespace

// Works line by line and keeps the line count, so a line number in a parse error still fits the
// redacted text. A line whose key names a secret loses its whole value; other lines only have
// their URLs masked.
std::string redact_config_text(std::string_view text) {
  std::string out;
  size_t pos = 0;
  // The <= lets empty text, or the empty piece after a final newline, take one round; the break
  // below ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    size_t eq = line.find('=');
    size_t quote = line.find_first_of("\"'");
    bool is_key_line = eq != std::string_view::npos && (quote == std::string_view::npos || eq < quote);
    if (is_key_line && names_secret(line.substr(0, eq))) {
      // The rest of the line goes, trailing comment included, and a space is always put in:
      // key="v" becomes key= "***".
      out.append(line.substr(0, eq + 1));
      out += " \"***\"";
    } else {
      out += redact_urls(line);
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

DebugConfig::SearchPlaces DebugConfig::process_places() {
  // NotInit is only a starting value: both results are overwritten below, by a path or by the
  // system error.
  SearchPlaces p{HalvoError(HalvoErrorCode::NotInit), HalvoError(HalvoErrorCode::NotInit),
                 tolm_util::util::get_tolm_root()};
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    p.exe = HalvoError::from_io(ec, "current_exe");
  } else {
    p.exe = std::move(exe);
  }
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    p.cwd = HalvoError::from_io(ec, "current_dir");
  } else {
    p.cwd = std::move(cwd);
  }
  return p;
}

// The order of the candidates is their priority. An unknown place is logged and skipped, while the
// root is tried in every case.
std::optional<fs::path> DebugConfig::search(const SearchPlaces& places) {
  std::vector<fs::path> candidates;
  if (places.exe.ok()) {
    candidates.push_back(places.exe->parent_path() / kFileName);
  } else {
    TOLM_ERROR(kTarget, "get current_exe error: {}", places.exe.error().to_string());
  }
  if (places.cwd.ok()) {
    // The last component replaced: the file in the parent of the working dir.
    candidates.push_back(places.cwd->parent_path() / kFileName);
  } else {
    TOLM_ERROR(kTarget, "get current_dir error: {}", places.cwd.error().to_string());
  }
  candidates.push_back(places.root / "etc" / kFileName);

  for (const auto& c : candidates) {
    std::error_code ec;
    // With an error code exists does not throw; a place that cannot be examined counts as absent.
    // A directory of this name counts as present and fails later, in load.
    if (fs::exists(c, ec)) {
      TOLM_INFO(kTarget, "config found: {}", c.string());
      log::print_line("will use debug config file: " + c.string());
      return c;
    }
  }
  TOLM_WARN(kTarget, "config not found! now will use default config");
  return std::nullopt;
}

// The error code tells the cases apart: NotFound for no file, IoError for one that cannot be read,
// InvalidFormat for bad TOML. An empty file is a success with an empty table.
tolm_base::HalvoResult<toml::table> DebugConfig::load(const std::optional<fs::path>& file) {
  if (!file) {
    log::print_line("config file not found!");
    return HalvoError(HalvoErrorCode::NotFound, "");
  }
  std::string text;
  if (int err = read_file(*file, text); err != 0) {
    std::string msg = fmt::format("load log config failed! file={}, err={}", file->string(),
                                  io_text(err));
    TOLM_ERROR(kTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::IoError, std::move(msg));
  }
  // The file may hold report addresses with tokens: the text in messages has
  // them blanked.
  try {
    toml::table t = toml::parse(text, file->string());
    return t;
  } catch (const toml::parse_error& e) {
    // The reader's description quotes the source where it stopped, which may
    // be a piece of a token: that quote is cut, as the conf.toml reader does.
    std::string err = fmt::format("{} (line {}, column {})",
                                  tolm_util::util::masked_toml_description(e.description()),
                                  e.source().begin.line, e.source().begin.column);
    std::string msg = fmt::format("parse log config failed! file={}, content={}, err={}",
                                  file->string(), redact_config_text(text), err);
    TOLM_ERROR(kTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::InvalidFormat, std::move(msg));
  }
}

DebugConfig DebugConfig::from_search(const SearchPlaces& places) {
  return from_file(search(places));
}

DebugConfig DebugConfig::from_file(std::optional<fs::path> file) {
  // Must come before the move below, because load reads the path through a reference.
  auto r = load(file);
  return DebugConfig(std::move(file), std::move(r));
}

const DebugConfig& DebugConfig::global() {
  // Built on the first call, with concurrent callers waiting for it. Later changes to the file or
  // the working directory are not noticed.
  static const DebugConfig config = from_search(process_places());
  return config;
}

// Looks up one top-level key. The node belongs to this object's table, so the pointer must not
// outlive the DebugConfig.
const toml::node* DebugConfig::get_config(std::string_view node) const {
  if (!outcome_.ok() || outcome_->empty()) return nullptr;
  return outcome_->get(node);
}

}  // namespace tolm_debug
