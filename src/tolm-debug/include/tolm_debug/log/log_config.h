#pragma once
// The log configuration the process logger is built from: per-module levels,
// files and rotation, set in code and adjusted by the `log` node of
// debug.toml and by TOLM_CONSOLE_LOG_LEVEL / TOLM_FILE_LOG_LEVEL.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "tolm_base/base/result.h"
#include "tolm_base/log/log.h"

namespace tolm_debug::log {

using tolm_base::log::LogLevel;

inline constexpr std::string_view kConsoleLevelEnv = "TOLM_CONSOLE_LOG_LEVEL";
inline constexpr std::string_view kFileLevelEnv = "TOLM_FILE_LOG_LEVEL";
inline constexpr uint64_t kDefaultFileMaxSize = 10485760;
inline constexpr uint32_t kDefaultFileMaxCount = 10;

// The six lower-case texts "off" .. "trace". Never fails: any other text
// (upper case included) is printed as "invalid log level: <text>" and reads
// as Off.
[[nodiscard]] tolm_base::HalvoResult<LogLevel> log_level_from_str(std::string_view text);
// "off" .. "trace".
std::string_view log_level_text(LogLevel level);

struct LogModuleConfig {
  explicit LogModuleConfig(std::string module_name);
  // The defaults, then each given level text parsed into level and console,
  // then the file name.
  static LogModuleConfig new_with(std::string module_name, std::string file_name,
                                  std::optional<std::string_view> level,
                                  std::optional<std::string_view> console);

  void set_level(std::string_view text);
  void set_console(std::string_view text);
  // Applies one module table of the `log` node, then the two environment
  // variables. Bad keys are reported and skipped; nothing here fails.
  void load(const toml::table& table);

  std::string name;  // "global", or the first segment of a log target
  LogLevel level = LogLevel::Info;    // file level and gate of the module
  LogLevel console = LogLevel::Info;  // copied to standard output up to here
  std::optional<std::string> file_name;  // own writer and file when present
  uint64_t file_max_size = kDefaultFileMaxSize;
  uint32_t file_max_count = kDefaultFileMaxCount;
  bool file = true;
};

struct LogConfig {
  explicit LogConfig(std::filesystem::path dir);

  // Applies the `log` node: one table per module, "global" for the global one.
  [[nodiscard]] tolm_base::HalvoResult<void> load(const toml::node& node);
  // Inserts by name; an entry of the same name is replaced (and printed).
  void add_mod(LogModuleConfig config);
  // Adds a module sharing the global writer, unless one of that name exists.
  void add_mod_default(std::string_view module_name, LogLevel level);

  std::filesystem::path log_dir;
  LogModuleConfig global;
  std::map<std::string, LogModuleConfig, std::less<>> modules;
};

}  // namespace tolm_debug::log
