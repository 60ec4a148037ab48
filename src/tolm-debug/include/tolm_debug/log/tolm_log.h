#pragma once
// The process logger. TolmLogger collects the log configuration of a service
// (code settings, the `log` node of debug.toml, the environment), builds one
// writer per module with a file of its own and installs a LogDispatcher as
// the sink of the logging facade. Records are dispatched on the first
// segment of their target.
//
//   auto logger = TolmLogger(kRevevServiceName).level("debug").console("info")
//                     .enable_yro_log("info", "info").load_config();
//   if (!logger.ok()) ...;            // the global writer could not be built
//   TolmLogger::start(*logger);

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/log/log.h"
#include "tolm_debug/log/log_config.h"

namespace tolm_debug {
class DebugConfig;
}

namespace tolm_debug::log {

class LogWriter;

// What an extra sink receives: an owned copy of the record.
struct OwnedRecord {
  LogLevel level;
  std::string target;
  uint64_t time;  // microseconds since 1601-01-01 UTC
  std::string message;
  std::optional<std::string> file;
  std::optional<uint32_t> line;
};
using ExtraSink = std::function<void(const OwnedRecord&)>;

struct ModuleLogger {
  LogModuleConfig config;  // after every adjustment; its level gates the module
  std::shared_ptr<LogWriter> writer;
};

class LogDispatcher final : public tolm_base::log::Sink {
 public:
  LogDispatcher(ModuleLogger global, std::vector<ModuleLogger> modules,
                std::vector<ExtraSink> extra_sinks);

  bool enabled(LogLevel level, std::string_view target) const override;
  void write(const tolm_base::log::Record& record) override;
  void flush() override;

  LogLevel max_level() const { return max_level_; }
  // The module a target goes to: its first segment's entry, else global.
  const ModuleLogger& module_for(std::string_view target) const;
  const ModuleLogger& global() const { return global_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  ModuleLogger global_;
  std::unordered_map<std::string, ModuleLogger, Hash, std::equal_to<>> modules_;
  LogLevel max_level_;
  std::vector<ExtraSink> extra_sinks_;
};

// Log targets of outside components whose output is too chatty; they share
// the global writer, gated at Warn.
inline constexpr std::string_view kQuietPlatformModules[] = {
    "boost_asio", "boost_asio_reactor", "boost_asio_epoll",
    "boost_beast_websocket", "boost_beast_websocket_stream", "boost_beast_http",
};

class TolmLogger {
 public:
  // Logs of the service go to <root>/log/app/<service_name>. An empty name is
  // a programming error and stops the process.
  explicit TolmLogger(std::string_view service_name);

  TolmLogger& level(std::string_view text);
  TolmLogger& console(std::string_view text);
  // The transport's module "tolm_yro" with its own file "yro".
  TolmLogger& enable_yro_log(std::optional<std::string_view> level,
                             std::optional<std::string_view> console);
  TolmLogger& add_extra_sink(ExtraSink sink);

  LogConfig& config() { return config_; }

  // Completes the configuration from the process-wide debug.toml and builds
  // the writers. Fails (code Unknown) only when the global writer cannot be
  // built.
  [[nodiscard]] tolm_base::HalvoResult<std::shared_ptr<LogDispatcher>> load_config();
  // The same with a given debug configuration (nullptr: none).
  [[nodiscard]] tolm_base::HalvoResult<std::shared_ptr<LogDispatcher>> load_config_with(
      const DebugConfig* debug);

  // Sets the facade's maximum level, installs the dispatcher (unless a
  // process logger was installed before) and writes the start lines.
  static void start(const std::shared_ptr<LogDispatcher>& dispatcher);

 private:
  LogConfig config_;
  std::vector<ExtraSink> extra_sinks_;
};

// The program's file stem used in log file names: the first process argument
// without directories and extension, "tolm" when there is none.
std::string program_file_stem();

}  // namespace tolm_debug::log
