/*
 * Builds the log output of one module and writes its records. Building lets the filter text
 * override the levels in the caller's config, then opens the sinks and gives them formatters with
 * custom flags for level, source and module. A write drops what lies above the threshold, escapes
 * control bytes once, and sends one message to the file sink and, if the console level admits it,
 * another to the console sink. Levels grow from Off to Trace, so a larger value means a more
 * detailed record. Exceptions from the sinks become an error result while building and a line on
 * standard error afterwards.
 */
#include "log/log_writer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "log/rolling_file_sink.h"
#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"
#include "tolm_debug/log/log_print.h"

namespace tolm_debug::log {
namespace {

std::string_view level_caps(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::trace: return "TRACE";
    default: return "OFF";
  }
}

spdlog::level::level_enum to_spdlog(LogLevel l) {
  switch (l) {
    case LogLevel::Off: return spdlog::level::off;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Trace: return spdlog::level::trace;
  }
  return spdlog::level::off;
}

void append(spdlog::memory_buf_t& dest, std::string_view s) { dest.append(s.data(), s.data() + s.size()); }

// %U: the level in capitals.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    append(dest, level_caps(msg.level));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The file line carries the source file in the name slot of the message and
// the console line the module path; either may be missing.
std::string_view name_or_unnamed(const spdlog::details::log_msg& msg) {
  std::string_view n(msg.logger_name.data(), msg.logger_name.size());
  return n.empty() ? std::string_view("<unnamed>") : n;
}

// %Q: source file and line.
class SourceFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    append(dest, name_or_unnamed(msg));
    dest.push_back(':');
    fmt::format_to(std::back_inserter(dest), "{}", msg.source.line);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SourceFlag>(); }
};

// %W: module path.
class ModuleFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    append(dest, name_or_unnamed(msg));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ModuleFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(std::string_view pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  // The flags are registered before set_pattern(), which compiles the pattern and looks them up at
  // that moment; a flag added later would not be found.
  f->add_flag<LevelFlag>('U').add_flag<SourceFlag>('Q').add_flag<ModuleFlag>('W');
  f->set_pattern(std::string(pattern));
  return f;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<LogLevel> strict_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (LogLevel l : {LogLevel::Off, LogLevel::Error, LogLevel::Warn, LogLevel::Info,
                     LogLevel::Debug, LogLevel::Trace}) {
    if (lower == log_level_text(l)) return l;
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

uint64_t take_thread_number() {
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough, since the counter only has to hand out distinct numbers and publishes
  // no other data.
  t_thread_number = next.fetch_add(1, std::memory_order_relaxed);
  return t_thread_number;
}

}  // namespace detail

// `tolm_yro=debug, error` splits at the comma at index 14 into {tolm_yro, Debug} and, after
// trimming, {empty, Error}. Empty pieces are skipped, so a trailing comma is valid, and an empty
// text yields an empty list, not a failure.
std::optional<std::vector<FilterDirective>> parse_log_filter(std::string_view text) {
  std::vector<FilterDirective> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view d = trim(text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos));
    if (!d.empty()) {
      size_t eq = d.find('=');
      std::string_view module = eq == std::string_view::npos ? std::string_view() : trim(d.substr(0, eq));
      std::string_view level = eq == std::string_view::npos ? d : trim(d.substr(eq + 1));
      // `=debug` is refused here; otherwise its empty module would be taken for a bare level.
      if (eq != std::string_view::npos && module.empty()) return std::nullopt;
      auto l = strict_level(level);
      // One bad level discards the directives already collected, so a filter is accepted as a
      // whole or not at all.
      if (!l) return std::nullopt;
      out.push_back({std::string(module), *l});
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

tolm_base::HalvoResult<std::shared_ptr<LogWriter>> LogWriter::build(
    const std::filesystem::path& dir, LogModuleConfig& config, const WriterPlace& place) {
  return build_with_filter(dir, config, place, std::getenv(std::string(kLogFilterEnv).c_str()));
}

tolm_base::HalvoResult<std::shared_ptr<LogWriter>> LogWriter::build_with_filter(
    const std::filesystem::path& dir, LogModuleConfig& config, const WriterPlace& place,
    const char* filter) {
  print_line(fmt::format("new logger: dir={}, name={}, level={}, console={}", dir.string(),
                         config.name, log_level_text(config.level), log_level_text(config.console)));
  // With pid 4242 the global module gets `4242` and a module with the file name `yro` gets
  // `yro_4242`, which keeps the files of modules and processes apart.
  std::string disc = config.name == "global"
                         ? fmt::format("{}", place.pid)
                         : fmt::format("{}_{}", config.file_name.value_or(config.name), place.pid);
  if (filter != nullptr) {
    auto directives = parse_log_filter(filter);
    if (directives) {
      for (const auto& d : *directives) {
        // A bare level concerns the global module alone. The first directive that applies ends the
        // loop, so `net=ERROR,net=trace` leaves net at Error.
        bool applies = d.module.empty() ? config.name == "global" : d.module == config.name;
        if (!applies) continue;
        print_line(fmt::format("use {} env for module: {} = {}", kLogFilterEnv, config.name,
                               log_level_text(d.level)));
        config.level = d.level;
        config.console = d.level;
        break;
      }
    } else {
      // A filter that does not parse is reported but does not fail the build; the configured
      // levels stay in force.
      print_line(fmt::format("parse {} env failed! module={}, spec={}", kLogFilterEnv,
                             config.name, filter));
    }
  }
  auto w = std::make_shared<LogWriter>();
  // The more detailed of the two levels decides what write() lets through, and the file gets all
  // of that: with level info and console debug, debug records reach the file too.
  w->threshold_ = std::max(config.level, config.console);
  w->console_ = config.console;
  print_line(fmt::format("new logger: mod={}, level={}", config.name, log_level_text(w->threshold_)));
  try {
    if (config.file) {
      w->file_ = std::make_shared<RollingFileSink>(dir, place.file_stem + "_" + disc,
                                                   config.file_max_size, config.file_max_count);
      w->file_->set_formatter(make_formatter(kFilePattern));
      w->file_->set_level(to_spdlog(w->threshold_));
    }
    if (config.console != LogLevel::Off) {
      // Goes through the setter to get the console formatter and level; the setter reads
      // `console_`, which therefore has to be set before this point.
      w->set_console_sink_for_test(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    }
  } catch (const std::exception& e) {
    std::string msg = fmt::format("init logger failed! {}", e.what());
    print_line(msg);
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::Unknown, std::move(msg));
  }
  return w;
}

void LogWriter::set_console_sink_for_test(std::shared_ptr<spdlog::sinks::sink> sink) {
  console_sink_ = std::move(sink);
  if (console_sink_) {
    console_sink_->set_formatter(make_formatter(kConsolePattern));
    console_sink_->set_level(to_spdlog(console_));
  }
}

void LogWriter::write(LogLevel level, std::string_view target, std::string_view file,
                      uint32_t line, std::string_view message,
                      std::chrono::system_clock::time_point time) {
  // Off is the lowest value and would pass the threshold comparison, so it is refused by name.
  if (level == LogLevel::Off || level > threshold_) return;
  // One record, one line: control bytes in the message are shown, not
  // written (file and console alike).
  std::string escaped;
  if (tolm_base::log::has_control_bytes(message)) {
    escaped = tolm_base::log::escape_control_bytes(message);
    // `message` now views `escaped`, which is declared outside this block so that it lives until
    // both sinks have written.
    message = escaped;
  }
  auto sl = to_spdlog(level);
  uint64_t thread = current_thread_number();
  try {
    if (file_) {
      spdlog::details::log_msg m(time, spdlog::source_loc{nullptr, static_cast<int>(line), nullptr},
                                 spdlog::string_view_t(file.data(), file.size()), sl,
                                 spdlog::string_view_t(message.data(), message.size()));
      // Replaces the system thread id that spdlog fills in, so that `%t` prints the number handed
      // out by this process.
      m.thread_id = thread;
      file_->log(m);
    }
    // Compared here because a spdlog sink's log() does not check the sink's level; in spdlog the
    // logger does that, and none is used here.
    if (console_sink_ && level <= console_) {
      spdlog::details::log_msg m(time, spdlog::source_loc{},
                                 spdlog::string_view_t(target.data(), target.size()), sl,
                                 spdlog::string_view_t(message.data(), message.size()));
      m.thread_id = thread;
      console_sink_->log(m);
    }
  } catch (const std::exception& e) {
    // A full disk or a vanished directory must not take the caller down.
    std::fprintf(stderr, "write log failed! %s\n", e.what());
  }
}

void LogWriter::flush() {
  try {
    if (file_) file_->flush();
    if (console_sink_) console_sink_->flush();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "flush log failed! %s\n", e.what());
  }
}

std::filesystem::path LogWriter::current_file() const {
  return file_ ? file_->current_path() : std::filesystem::path();
}

}  // namespace tolm_debug::log
