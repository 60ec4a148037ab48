#pragma once
// One module's output: an optional size-rotated file and a copy to standard
// output up to the console level, each with its own line format.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "tolm_base/base/result.h"
#include "tolm_debug/log/log_config.h"
#include "tolm_debug/log/thread_number.h"

namespace tolm_debug::log {

class RollingFileSink;

// Where and how the writers of one process write.
struct WriterPlace {
  std::string file_stem;  // the program's file stem
  uint32_t pid = 0;
};

// spdlog pattern of the file line: local time with UTC offset, level in
// capitals, thread number, source file and line, message.
inline constexpr std::string_view kFilePattern = "[%Y-%m-%d %H:%M:%S.%f %z] %U [ThreadId(%t)] [%Q] %v";
// The console line: no offset, the module path in place of file and line.
inline constexpr std::string_view kConsolePattern = "[%Y-%m-%d %H:%M:%S.%f] %U [ThreadId(%t)] [%W] %v";

class LogWriter {
 public:
  // Prints the build lines, applies the per-module filter variable to
  // `config`, and opens the file. Fails with Unknown when the file cannot be
  // opened.
  [[nodiscard]] static tolm_base::HalvoResult<std::shared_ptr<LogWriter>> build(
      const std::filesystem::path& dir, LogModuleConfig& config, const WriterPlace& place);
  // The same with the filter variable's text given (nullptr: unset).
  [[nodiscard]] static tolm_base::HalvoResult<std::shared_ptr<LogWriter>> build_with_filter(
      const std::filesystem::path& dir, LogModuleConfig& config, const WriterPlace& place,
      const char* filter);

  LogLevel threshold() const { return threshold_; }
  // Writes one record (dropped above the threshold). Never throws.
  void write(LogLevel level, std::string_view target, std::string_view file, uint32_t line,
             std::string_view message, std::chrono::system_clock::time_point time);
  void flush();

  // The current file, empty when the writer writes none.
  std::filesystem::path current_file() const;

  // Tests and the console copy swap standard output for another sink.
  void set_console_sink_for_test(std::shared_ptr<spdlog::sinks::sink> sink);

 private:
  LogLevel threshold_ = LogLevel::Off;
  LogLevel console_ = LogLevel::Off;
  std::shared_ptr<RollingFileSink> file_;
  std::shared_ptr<spdlog::sinks::sink> console_sink_;
};

// "name=level" / "level" directives, comma separated; nothing on a bad text.
struct FilterDirective {
  std::string module;  // empty for a bare level
  LogLevel level;
};
std::optional<std::vector<FilterDirective>> parse_log_filter(std::string_view text);

inline constexpr std::string_view kLogFilterEnv = "TOLM_LOG_FILTER";

}  // namespace tolm_debug::log
