/*
 * Turns the logger settings made in code and in the debug configuration into a dispatcher, and
 * installs that as the process-wide log sink. TolmLogger gathers the settings, load_config_with
 * builds the writers and the LogDispatcher, and start connects it to the logging facade and logs
 * the start lines. From then on a record's target selects a module by its first segment, and that
 * module's level and writer decide where it goes. Modules without a file of their own share the
 * global writer but keep their own level.
 */
#include "tolm_debug/log/tolm_log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "log/log_writer.h"
#include "tolm_base/base/channel.h"
#include "tolm_base/base/error.h"
#include "tolm_debug/debug_config.h"
#include "tolm_debug/log/log_print.h"
#include "tolm_util/util/path_util.h"

extern char** environ;

namespace tolm_debug::log {
namespace {

constexpr std::string_view kTarget = "tolm_debug::log::tolm_log";
// Offset in microseconds added to Unix time: one second after the Unix epoch becomes
// 11644473601000000.
constexpr uint64_t kUnixEpochInHalvoTime = 11644473600000000ULL;

std::atomic<bool> g_installed{false};

// "tolm_yro::tunnel" gives "tolm_yro"; a target without "::" is returned whole. The view points
// into the argument.
std::string_view first_segment(std::string_view target) {
  size_t p = target.find("::");
  return p == std::string_view::npos ? target : target.substr(0, p);
}

// Arguments are separated by NUL bytes, and empty ones are kept: "a", NUL, NUL, "b", NUL gives
// "a", "" and "b". An unreadable file gives an empty list.
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

uint64_t halvo_time(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return kUnixEpochInHalvoTime + static_cast<uint64_t>(us);
}

}  // namespace

// The log file names begin with this stem. run_still_going in the rolling sink derives the stem
// from argv[0] in the same way to recognise a running process, so the two must change together.
std::string program_file_stem() {
  auto args = process_args();
  if (args.empty()) return "tolm";
  std::string stem = std::filesystem::path(args[0]).stem().string();
  if (stem.empty() || stem == "." || stem == "..") return "tolm";
  return stem;
}

// max_level_ reads the member global_ because the parameter has been moved from by then, which
// requires global_ to be declared first. It ends as the most verbose level of the global logger
// and the modules: debug with one module at trace gives trace.
LogDispatcher::LogDispatcher(ModuleLogger global, std::vector<ModuleLogger> modules,
                             std::vector<ExtraSink> extra_sinks)
    : global_(std::move(global)), max_level_(global_.config.level),
      extra_sinks_(std::move(extra_sinks)) {
  for (auto& m : modules) {
    max_level_ = std::max(max_level_, m.config.level);
    // Copied before m is moved into the map, since the name is part of m.
    std::string key = m.config.name;
    modules_.emplace(std::move(key), std::move(m));
  }
}

const ModuleLogger& LogDispatcher::module_for(std::string_view target) const {
  auto it = modules_.find(first_segment(target));
  return it == modules_.end() ? global_ : it->second;
}

bool LogDispatcher::enabled(LogLevel level, std::string_view target) const {
  return level != LogLevel::Off && level <= module_for(target).config.level;
}

// Checks the level again, so a caller that skips enabled() cannot get past the gate. One time
// stamp serves the writer and the extra sinks. The sinks run on the calling thread with no lock
// taken here, so they need their own if several threads log.
void LogDispatcher::write(const tolm_base::log::Record& r) {
  const ModuleLogger& m = module_for(r.target);
  if (r.level == LogLevel::Off || r.level > m.config.level) return;
  auto now = std::chrono::system_clock::now();
  m.writer->write(r.level, r.target, r.file, r.line, r.message, now);
  if (extra_sinks_.empty()) return;
  OwnedRecord owned{r.level,
                    std::string(r.target),
                    halvo_time(now),
                    std::string(r.message),
                    r.file.empty() ? std::nullopt : std::optional<std::string>(r.file),
                    r.line == 0 ? std::nullopt : std::optional<uint32_t>(r.line)};
  for (const auto& sink : extra_sinks_) sink(owned);
}

void LogDispatcher::flush() {
  global_.writer->flush();
  // Modules that share the global writer flush it again.
  for (auto& [name, m] : modules_) m.writer->flush();
}

TolmLogger::TolmLogger(std::string_view service_name)
    : config_(tolm_util::util::get_tolm_root() / "log" / "app" /
              std::filesystem::path(std::string(service_name))) {
  // With an empty name the log directory would be log/app/ itself, so the process stops instead.
  if (service_name.empty()) {
    std::fputs("assertion failed: !name.is_empty()\n", stderr);
    std::abort();
  }
}

TolmLogger& TolmLogger::level(std::string_view text) {
  config_.global.set_level(text);
  return *this;
}

TolmLogger& TolmLogger::console(std::string_view text) {
  config_.global.set_console(text);
  return *this;
}

TolmLogger& TolmLogger::enable_yro_log(std::optional<std::string_view> level,
                                       std::optional<std::string_view> console) {
  // "tolm_yro" is matched against the first segment of a target; "yro" goes into the name of the
  // module's own file.
  config_.add_mod(LogModuleConfig::new_with("tolm_yro", "yro", level, console));
  return *this;
}

TolmLogger& TolmLogger::add_extra_sink(ExtraSink sink) {
  extra_sinks_.push_back(std::move(sink));
  return *this;
}

tolm_base::HalvoResult<std::shared_ptr<LogDispatcher>> TolmLogger::load_config() {
  return load_config_with(&DebugConfig::global());
}

// Fails only when the global writer cannot be built. A bad log node is printed and the settings
// made in code stay; a module whose own file cannot be opened is left out.
tolm_base::HalvoResult<std::shared_ptr<LogDispatcher>> TolmLogger::load_config_with(
    const DebugConfig* debug) {
  for (std::string_view m : kQuietPlatformModules) config_.add_mod_default(m, LogLevel::Warn);

  if (const toml::node* node = debug ? debug->get_config("log") : nullptr) {
    auto r = config_.load(*node);
    if (!r.ok()) print_line("load log config error! " + r.error().to_string());
  }

  WriterPlace place{program_file_stem(), static_cast<uint32_t>(::getpid())};
  HALVO_TRY(auto global_writer, LogWriter::build(config_.log_dir, config_.global, place));
  ModuleLogger global{config_.global, global_writer};

  std::vector<ModuleLogger> modules;
  for (auto& [name, cfg] : config_.modules) {
    if (cfg.file_name) {
      auto w = LogWriter::build(config_.log_dir, cfg, place);
      // With no entry in the dispatcher, module_for returns the global logger, whose level then
      // applies as well.
      if (!w.ok()) continue;  // its records fall to the global module
      print_line(fmt::format("new logger mod with isolate file: {} {}", name,
                             log_level_text(cfg.level)));
      modules.push_back(ModuleLogger{cfg, *w});
    } else {
      print_line(fmt::format("new logger mod clone from global: {} {}", name,
                             log_level_text(cfg.level)));
      modules.push_back(ModuleLogger{cfg, global_writer});
    }
  }
  // The extra sinks are moved out, so a second load from the same logger would have none.
  return std::make_shared<LogDispatcher>(std::move(global), std::move(modules),
                                         std::move(extra_sinks_));
}

// Only the first call in a process installs its dispatcher. The start lines go through the facade,
// so they must come after set_sink.
void TolmLogger::start(const std::shared_ptr<LogDispatcher>& dispatcher) {
  print_line(fmt::format("log max level: {}", log_level_text(dispatcher->max_level())));
  tolm_base::log::set_max_level(dispatcher->max_level());
  if (g_installed.exchange(true)) {
    print_line("install logger failed! a process logger is already installed");
  } else {
    tolm_base::log::set_sink(dispatcher);
  }

  for (const auto& a : process_args()) TOLM_INFO(kTarget, "arg: {}", a);
  std::error_code ec;
  // The error_code form does not throw when the working directory has been deleted.
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    TOLM_INFO(kTarget, "current dir: Err({} (os error {}))", ec.message(), ec.value());
  } else {
    TOLM_INFO(kTarget, "current dir: Ok({})", tolm_base::base::error::quote_debug(cwd.string()));
  }
  TOLM_INFO(kTarget, "current version: {}", tolm_base::get_version());
  // Only names are logged, because values may hold secrets: "PATH=/usr/bin" gives "env: PATH". The
  // null test covers an environment emptied by clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    TOLM_INFO(kTarget, "env: {}", entry.substr(0, entry.find('=')));
  }
}

}  // namespace tolm_debug::log
