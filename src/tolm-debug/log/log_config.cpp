/*
 * Builds the log settings of each module from code, a toml node and two environment variables.
 * LogConfig::load walks the top-level tables and hands each to LogModuleConfig::load; the global
 * settings are adjusted in place, the others are stored through add_mod. A module load applies the
 * table first and the environment last, so a set variable wins. A value that does not decode
 * leaves its setting as it was, while an unknown level text reads as Off.
 */
#include "tolm_debug/log/log_config.h"

#include <cstdlib>
#include <utility>

#include "tolm_debug/log/log_print.h"
#include "tolm_util/util/toml_helper.h"

namespace tolm_debug::log {
namespace {

constexpr std::string_view kTarget = "tolm_debug::log::log_config";
using tolm_util::util::TomlHelper;

// An unset variable gives nullopt, a set but empty one still gives a text. The view points into
// the environment itself, so use it before the variable changes.
std::optional<std::string_view> env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// Dereferences without a check, which holds only while log_level_from_str returns a level for
// every text.
LogLevel parse_level(std::string_view text) { return *log_level_from_str(text); }

}  // namespace

tolm_base::HalvoResult<LogLevel> log_level_from_str(std::string_view text) {
  static constexpr LogLevel kLevels[] = {LogLevel::Off,  LogLevel::Error, LogLevel::Warn,
                                         LogLevel::Info, LogLevel::Debug, LogLevel::Trace};
  for (LogLevel l : kLevels) {
    if (text == log_level_text(l)) return l;
  }
  print_line(fmt::format("invalid log level: {}", text));
  return LogLevel::Off;
}

std::string_view log_level_text(LogLevel level) { return tolm_base::log::level_name(level); }

// file_name copies the member name, not the parameter, which is moved from by then. This relies on
// name being declared before file_name.
LogModuleConfig::LogModuleConfig(std::string module_name)
    : name(std::move(module_name)), file_name(name) {}

// A level given alone leaves console at its default: "debug" without a console text gives Debug
// and Info. In load a lone level sets the console too.
LogModuleConfig LogModuleConfig::new_with(std::string module_name, std::string file_name,
                                          std::optional<std::string_view> level,
                                          std::optional<std::string_view> console) {
  LogModuleConfig c(std::move(module_name));
  if (level) c.set_level(*level);
  if (console) c.set_console(*console);
  c.file_name = std::move(file_name);
  return c;
}

void LogModuleConfig::set_level(std::string_view text) { level = parse_level(text); }
void LogModuleConfig::set_console(std::string_view text) { console = parse_level(text); }

void LogModuleConfig::load(const toml::table& table) {
  // Levels are gathered first and applied after the loop, so the outcome does not depend on which
  // key comes first.
  std::optional<LogLevel> new_level;
  std::optional<LogLevel> new_console;
  for (const auto& [key, value] : table) {
    std::string_view k = key.str();
    if (k == "file") {
      auto s = TomlHelper::decode_string_field(value);
      if (!s.ok()) continue;
      if (*s == "off") {
        file = false;
        file_name.reset();
      } else {
        file = true;
        file_name = std::move(*s);
      }
    } else if (k == "level" || k == "console") {
      auto l = TomlHelper::decode_from_str<LogLevel>(value, log_level_from_str);
      // Taken for a value that yields no level, such as level = 3; a misspelled text decodes to
      // Off and is applied.
      if (!l.ok()) continue;
      (k == "level" ? new_level : new_console) = *l;
    } else if (k == "file_max_size") {
      auto v = TomlHelper::decode_to_int<uint64_t>(value);
      if (v.ok()) {
        file_max_size = *v;
      } else {
        print_line("decode log.toml file_max_size field error! " + v.error().to_string());
      }
    } else if (k == "file_max_count") {
      auto v = TomlHelper::decode_to_int<uint32_t>(value);
      if (v.ok()) {
        file_max_count = *v;
      } else {
        print_line("decode log.toml file_max_count field error! " + v.error().to_string());
      }
    } else {
      print_line(fmt::format("unknown module config field: {}", k));
    }
  }
  if (new_level) level = *new_level;
  if (new_console) {
    console = *new_console;
  } else if (new_level) {
    // Starting from Warn and Error, a table with just level = "debug" ends with Debug for both.
    console = *new_level;
  }

  // Runs on each load after the table, so the old value printed is the one the table left.
  if (auto text = env_text(kConsoleLevelEnv)) {
    LogLevel l = parse_level(*text);
    print_line(fmt::format("load module console level from env: mod={}, level={}, old={}", name,
                           log_level_text(l), log_level_text(console)));
    console = l;
  }
  if (auto text = env_text(kFileLevelEnv)) {
    LogLevel l = parse_level(*text);
    print_line(fmt::format("load module file level from env: mod={}, level={}, old={}", name,
                           log_level_text(l), log_level_text(level)));
    level = l;
  }
}

LogConfig::LogConfig(std::filesystem::path dir) : log_dir(std::move(dir)), global("global") {}

tolm_base::HalvoResult<void> LogConfig::load(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    std::string msg = "invalid log config format! content=" + tolm_util::util::toml_text(node);
    TOLM_ERROR(kTarget, "{}", msg);
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidFormat, std::move(msg));
  }
  // toml++ keeps a table's keys sorted, so modules apply in name order.
  for (const auto& [key, value] : *table) {
    const toml::table* mod = value.as_table();
    if (mod == nullptr) {
      TOLM_ERROR(kTarget, "invalid config node format: {}", tolm_util::util::toml_text(value));
      continue;
    }
    if (key.str() == "global") {
      global.load(*mod);
    } else {
      // Starts from the defaults, not from a module of that name set in code. As add_mod replaces
      // the whole entry, a table holding just level also puts the file name back to the module
      // name.
      LogModuleConfig c{std::string(key.str())};
      c.load(*mod);
      add_mod(std::move(c));
    }
  }
  return {};
}

void LogConfig::add_mod(LogModuleConfig config) {
  auto it = modules.find(config.name);
  if (it != modules.end()) {
    print_line(fmt::format("replace old log module: {}={}", it->second.name,
                           log_level_text(it->second.level)));
    it->second = std::move(config);
    return;
  }
  // Copied before the call below moves config away, name included.
  std::string key = config.name;
  modules.emplace(std::move(key), std::move(config));
}

void LogConfig::add_mod_default(std::string_view module_name, LogLevel level) {
  if (modules.find(module_name) != modules.end()) {
    print_line(fmt::format("module already in config: name={}", module_name));
    return;
  }
  LogModuleConfig c{std::string(module_name)};
  c.level = level;
  c.console = level;
  c.file_name.reset();
  modules.emplace(std::string(module_name), std::move(c));
}

}  // namespace tolm_debug::log
