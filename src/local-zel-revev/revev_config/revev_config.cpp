/*
 * Turns the text of conf.toml into a RevevConfig or an error. load picks the path, load_from
 * writes the template when no regular file is there, then reads the file and checks its encoding,
 * and parse maps the text. parse takes [zel], [db], the optional [mycat] and chunk_path_list in
 * that order and returns the first failure. Keys that name no setting do not fail the load; they
 * are gathered with their line numbers once the rest has been read.
 */
#include "local_zel_revev/revev_config/revev_config.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tolm_base/base/text_codec.h"
#include "tolm_util/util/path_util.h"
#include "tolm_util/util/toml_helper.h"

namespace local_zel_revev::revev_config {
namespace {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

// There is no chunk_path_list here, and parse requires one. A freshly written template therefore
// reads up to that point, as empty strings are accepted, and then fails with that key's name until
// the operator adds it.
constexpr std::string_view kTemplate =
    "\n"
    "[zel]\n"
    "zel_account = \"\"\n"
    "zel_key = \"\"\n"
    "zel_server = \"\"\n"
    "zel_tracker_server = \"\"\n"
    "http_domain = \"\"\n"
    "\n"
    "[db]\n"
    "host = \"\"\n"
    "username = \"\"\n"
    "password = \"\"\n"
    "db_name = \"\"\n"
    "\n"
    "[mycat]\n"
    "host = \"\"\n"
    "username = \"\"\n"
    "password = \"\"\n"
    "db_name = \"\"\n"
    "\n";

// Texts name the key, never its value: the file holds the chain key and the
// database passwords.
HalvoError bad(std::string msg) { return HalvoError(HalvoErrorCode::Unknown, std::move(msg)); }

// Takes the full dotted path, such as zel.zel_key, so that the operator can tell which table lacks
// the key.
HalvoError missing(std::string_view key) { return bad(fmt::format("missing field `{}` in conf.toml", key)); }

// An absent optional table is a success that holds a null pointer, so the caller must test it
// before use. A key that is present but is no table fails even when it is optional. The pointer
// leads into parent and is good only while parent lives.
HalvoResult<const toml::table*> table_at(const toml::table& parent, std::string_view key, std::string_view path,
                                         bool required) {
  const toml::node* n = parent.get(key);
  if (!n) {
    if (required) return missing(path);
    return static_cast<const toml::table*>(nullptr);
  }
  const toml::table* t = n->as_table();
  if (!t) return bad(fmt::format("invalid type for `{}` in conf.toml: expected a table", path));
  return t;
}

// An empty string is a valid value here; only an absent key or another type is an error. The
// section is used for the error text alone, since t is already that section's table.
HalvoResult<std::string> string_at(const toml::table& t, std::string_view section, std::string_view key) {
  std::string path = fmt::format("{}.{}", section, key);
  const toml::node* n = t.get(key);
  if (!n) return missing(path);
  const auto* s = n->as_string();
  if (!s) return bad(fmt::format("invalid type for `{}` in conf.toml: expected a string", path));
  return s->get();
}

// TOML integers are signed, so the sign is tested before the cast: -5 would otherwise become a
// huge interval or weight. Values such as 1.5 or a quoted "60" are not integer nodes and end in
// the same error.
HalvoResult<uint64_t> unsigned_of(const toml::node& n, std::string_view path) {
  const auto* i = n.as_integer();
  if (!i || i->get() < 0) {
    return bad(fmt::format("invalid type for `{}` in conf.toml: expected an unsigned integer", path));
  }
  return static_cast<uint64_t>(i->get());
}

// The keys each table of the file may hold.
constexpr std::string_view kRootKeys[] = {"zel", "db", "mycat", "chunk_path_list"};
// Must be kept in step with the keys zel_at reads: a key read there but absent here would take
// effect and still be reported as unknown.
constexpr std::string_view kZelKeys[] = {"zel_account",        "zel_key",     "zel_server",
                                         "zel_tracker_server", "http_domain", "challenge_check_interval",
                                         "rivo_service_owner", "ca_file"};
// Serves both [db] and [mycat], as db_at reads both.
constexpr std::string_view kDbKeys[] = {"host", "username", "password", "db_name",
                                        "ssl",  "ssl_ca",   "read_timeout", "write_timeout"};

// A key as a log line may show it: a quoted TOML key can hold any
// character.
std::string printable_key(std::string_view key) {
  // Works byte by byte: a key of a, U+0001 and b becomes a\x01b. The backslash is escaped as well
  // (\x5c), so a key that spells out \x01 cannot be taken for one that holds the control
  // character. Bytes from 0x80 up pass unchanged, which keeps UTF-8 letters whole.
  std::string out;
  for (char ch : key) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f || b == '\\') {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Looks at one level only: an unknown table is listed once by its own name, and the keys inside it
// are not. The table is walked in key order, not file order, so parse sorts the list by line
// afterwards.
template <size_t N>
void note_unknown_keys(const toml::table& t, const std::string_view (&known)[N], std::string_view prefix,
                       std::vector<UnknownKey>& out) {
  for (const auto& [k, v] : t) {
    if (std::find(std::begin(known), std::end(known), k.str()) != std::end(known)) continue;
    std::string key = printable_key(k.str());
    if (!prefix.empty()) key = fmt::format("{}.{}", prefix, key);
    out.push_back(UnknownKey{std::move(key), k.source().begin.line});
  }
}

// All four connection keys must be present, though they may be empty. Optional keys that are
// absent keep the defaults of DbConfig, which parse relies on when it compares a [mycat] table
// with an empty DbConfig.
HalvoResult<DbConfig> db_at(const toml::table& t, std::string_view section) {
  DbConfig c;
  HALVO_TRY(c.host, string_at(t, section, "host"));
  HALVO_TRY(c.username, string_at(t, section, "username"));
  HALVO_TRY(c.password, string_at(t, section, "password"));
  HALVO_TRY(c.db_name, string_at(t, section, "db_name"));
  // Optional: TLS and the connection time-outs.
  if (t.get("ssl")) {
    HALVO_TRY(std::string mode, string_at(t, section, "ssl"));
    auto m = zel_revev::db_helper::parse_ssl_mode(mode, "ssl");
    if (!m.ok()) {
      // Replaces the parser's own error so that the text names the key with its section, db.ssl or
      // mycat.ssl.
      return HalvoError(HalvoErrorCode::InvalidParam,
                        fmt::format("invalid value for `{}.ssl` in conf.toml: \"off\" or \"required\"", section));
    }
    c.ssl = *m;
  }
  if (t.get("ssl_ca")) {
    HALVO_TRY(c.ssl_ca, string_at(t, section, "ssl_ca"));
  }
  // Pairs each key with the address of its field in c, so both time-outs share one range check.
  // The upper bound, 86400 seconds, is one day.
  for (auto [key, field] : {std::pair{"read_timeout", &c.read_timeout}, std::pair{"write_timeout", &c.write_timeout}}) {
    const toml::node* n = t.get(key);
    if (!n) continue;
    std::string path = fmt::format("{}.{}", section, key);
    HALVO_TRY(uint64_t v, unsigned_of(*n, path));
    // 0 would mean no time-out at all in the client library.
    if (v == 0 || v > 86400) {
      return HalvoError(HalvoErrorCode::InvalidParam,
                        fmt::format("invalid value for `{}` in conf.toml: seconds from 1 to 86400", path));
    }
    *field = std::chrono::seconds(v);
  }
  return c;
}

// The five plain strings are required. An absent interval or service owner stays unset in z, so
// that later code can tell "not given" from a given value.
HalvoResult<ZelConfig> zel_at(const toml::table& t) {
  ZelConfig z;
  HALVO_TRY(z.zel_account, string_at(t, "zel", "zel_account"));
  HALVO_TRY(z.zel_key, string_at(t, "zel", "zel_key"));
  HALVO_TRY(z.zel_server, string_at(t, "zel", "zel_server"));
  HALVO_TRY(z.zel_tracker_server, string_at(t, "zel", "zel_tracker_server"));
  HALVO_TRY(z.http_domain, string_at(t, "zel", "http_domain"));
  if (const toml::node* n = t.get("challenge_check_interval")) {
    HALVO_TRY(uint64_t v, unsigned_of(*n, "zel.challenge_check_interval"));
    // 0 would check the chain in a loop without pause.
    if (v == 0) {
      return HalvoError(HalvoErrorCode::InvalidParam,
                        "invalid value for `zel.challenge_check_interval` in conf.toml: must be at least 1 second");
    }
    z.challenge_check_interval = v;
  }
  if (const toml::node* n = t.get("rivo_service_owner")) {
    const auto* s = n->as_string();
    if (!s) return bad("invalid type for `zel.rivo_service_owner` in conf.toml: expected a string");
    // A string that is no id gives InvalidParam, whereas a value of another type gives Unknown
    // above; the numeric settings draw the same line.
    auto id = tolm_base::ObjectId::from_str(s->get());
    if (!id.ok()) {
      return HalvoError(HalvoErrorCode::InvalidParam,
                        fmt::format("invalid value for `zel.rivo_service_owner` in conf.toml: \"{}\" is not an "
                                    "object id: {}",
                                    s->get(), id.error().msg()));
    }
    z.rivo_service_owner = *id;
  }
  if (t.get("ca_file")) {
    HALVO_TRY(z.ca_file, string_at(t, "zel", "ca_file"));
  }
  return z;
}

// Keeps the order of the file. An empty list and a weight of 0 are both accepted: [["/data/a", 3],
// ["/data/b", 0]] gives two entries. Errors point at the exact element, so a bad weight in the
// first pair is reported as chunk_path_list[0][1].
HalvoResult<std::vector<ChunkPath>> chunk_paths_at(const toml::table& root) {
  const toml::node* n = root.get("chunk_path_list");
  if (!n) return missing("chunk_path_list");
  const toml::array* list = n->as_array();
  if (!list) {
    return bad("invalid type for `chunk_path_list` in conf.toml: expected an array of [path, weight] pairs");
  }
  std::vector<ChunkPath> out;
  for (size_t i = 0; i < list->size(); ++i) {
    std::string path = fmt::format("chunk_path_list[{}]", i);
    // Null when the element is no array, as with [[chunk_path_list]], where the list is an array
    // but its elements are tables.
    const toml::array* pair = list->get(i)->as_array();
    if (!pair || pair->size() != 2) {
      return bad(fmt::format("invalid type for `{}` in conf.toml: expected [path, weight]", path));
    }
    const auto* dir = pair->get(0)->as_string();
    if (!dir) return bad(fmt::format("invalid type for `{}[0]` in conf.toml: expected a string", path));
    HALVO_TRY(uint64_t weight, unsigned_of(*pair->get(1), path + "[1]"));
    out.push_back(ChunkPath{dir->get(), weight});
  }
  return out;
}

// Called only when load_from finds no regular file. The directory is made private before the file
// is created in it, and this also applies to a directory that was already there.
HalvoResult<void> write_template(const std::filesystem::path& file) {
  std::error_code ec;
  auto dir = file.parent_path();
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return HalvoError::from_io(ec, fmt::format("create {}", dir.string()));
  }
  // The file will hold the chain key and database passwords.
  if (::chmod(dir.c_str(), 0700) != 0) return HalvoError::from_errno(errno, fmt::format("chmod {}", dir.string()));
  // O_EXCL makes this fail if anything already has the name, so a file that appears after
  // load_from's check is not overwritten. The mode is given at creation, so the file never has
  // wider permissions, not even briefly.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return HalvoError::from_errno(errno, fmt::format("create {}", file.string()));
  size_t done = 0;
  // write may take fewer bytes than asked for, so the loop goes on from done; an interrupted call
  // is simply repeated.
  while (done < kTemplate.size()) {
    ssize_t w = ::write(fd, kTemplate.data() + done, kTemplate.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // errno is saved first because close and unlink may change it; a write that returns 0 sets
      // none, hence EIO. The partial file is removed, or the next start would read it as the
      // operator's own.
      int err = w < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(file.c_str());
      return HalvoError::from_errno(err, fmt::format("write {}", file.string()));
    }
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return HalvoError::from_errno(errno, fmt::format("close {}", file.string()));
  return {};
}

}  // namespace

std::string_view conf_template() { return kTemplate; }

// The table pointers below lead into root, so root must stay alive until the unknown keys have
// been noted.
HalvoResult<RevevConfig> RevevConfig::parse(std::string_view text) {
  toml::table root;
  try {
    // The name is only a label for the parser's messages; no file is opened here.
    root = toml::parse(text, std::string_view("conf.toml"));
  } catch (const toml::parse_error& e) {
    // The reader's description names the key and position; the source line
    // itself is not repeated, as it may hold a secret.
    return bad(fmt::format("{} (conf.toml line {}, column {})", tolm_util::util::masked_toml_description(e.description()),
                           e.source().begin.line, e.source().begin.column));
  }
  RevevConfig c;
  HALVO_TRY(const toml::table* zel, table_at(root, "zel", "zel", true));
  HALVO_TRY(c.zel, zel_at(*zel));
  HALVO_TRY(const toml::table* db, table_at(root, "db", "db", true));
  HALVO_TRY(c.db, db_at(*db, "db"));
  HALVO_TRY(const toml::table* mycat, table_at(root, "mycat", "mycat", false));
  if (mycat) {
    HALVO_TRY(DbConfig m, db_at(*mycat, "mycat"));
    // The template writes a [mycat] table with every field empty: that, like
    // no table at all, is no second pool, rather than one to open with empty
    // settings.
    if (m != DbConfig{}) c.mycat = std::move(m);
  }
  HALVO_TRY(c.chunk_path_list, chunk_paths_at(root));
  note_unknown_keys(root, kRootKeys, "", c.unknown_keys);
  note_unknown_keys(*zel, kZelKeys, "zel", c.unknown_keys);
  note_unknown_keys(*db, kDbKeys, "db", c.unknown_keys);
  if (mycat) note_unknown_keys(*mycat, kDbKeys, "mycat", c.unknown_keys);
  // Keys that share a line keep the order in which they were noted.
  std::stable_sort(c.unknown_keys.begin(), c.unknown_keys.end(),
                   [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
  return c;
}

HalvoResult<RevevConfig> RevevConfig::load_from(const std::filesystem::path& file) {
  std::error_code ec;
  // The form with ec does not throw: any failure to look at the path counts as "no regular file"
  // and surfaces as write_template's error. After a successful write the function goes on to read
  // the template, so the first run ends with parse's error about chunk_path_list.
  if (!std::filesystem::is_regular_file(file, ec)) HALVO_CHECK(write_template(file));
  std::ifstream in(file, std::ios::binary);
  // The stream is not bound to set errno, so EIO stands in when it is 0.
  if (!in) return HalvoError::from_errno(errno ? errno : EIO, fmt::format("open {}", file.string()));
  std::ostringstream ss;
  // An empty file is no read error: it leaves the text empty, and parse then reports that zel is
  // missing.
  ss << in.rdbuf();
  if (in.bad()) return HalvoError::from_errno(EIO, fmt::format("read {}", file.string()));
  std::string text = ss.str();
  // Checked before parsing so that a wrongly encoded file is reported as an I/O error with its
  // path, not as a syntax error.
  if (!tolm_base::base::text::is_valid_utf8(text)) {
    return HalvoError::from_io(std::make_error_code(std::errc::illegal_byte_sequence),
                               fmt::format("read {}: not UTF-8 text", file.string()));
  }
  return parse(text);
}

HalvoResult<RevevConfig> RevevConfig::load() {
  auto dir = tolm_util::util::get_app_data_dir(kAppDataName);
  return load_from(dir / "conf.toml");
}

}  // namespace local_zel_revev::revev_config
