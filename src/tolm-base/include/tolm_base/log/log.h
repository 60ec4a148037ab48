#pragma once
// The logging facade every component writes through. A record has a level, a
// target (the module path, "tolm_base::codec::raw::raw_types"), the source
// file and line, and the message. One sink is installed per process; the
// process logger plugs in as a sink, tests install a CaptureSink.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace tolm_base::log {

enum class LogLevel : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(LogLevel level);  // "off" .. "trace"

struct Record {
  LogLevel level;
  std::string_view target;
  std::string_view file;
  uint32_t line;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(LogLevel level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Installs the process sink (nullptr restores the default stderr sink).
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

// The global maximum level; records above it cost one atomic load, and the
// macros below do not evaluate their arguments for them.
void set_max_level(LogLevel level);
LogLevel max_level();

namespace detail {
extern std::atomic<uint8_t> g_max_level;
void dispatch(LogLevel level, std::string_view target, const char* file, uint32_t line,
              std::string_view message);
}  // namespace detail

inline bool level_enabled(LogLevel level) {
  return static_cast<uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
         level != LogLevel::Off;
}

template <class... Args>
void write(LogLevel level, std::string_view target, const char* file, uint32_t line,
           fmt::format_string<Args...> f, Args&&... args) {
  if (!level_enabled(level)) return;
  detail::dispatch(level, target, file, line, fmt::format(f, std::forward<Args>(args)...));
}

// Records everything written while installed; for tests.
class CaptureSink : public Sink {
 public:
  struct Entry {
    LogLevel level;
    std::string target;
    std::string file;
    uint32_t line;
    std::string message;
  };
  bool enabled(LogLevel, std::string_view) const override { return true; }
  void write(const Record& record) override;
  std::vector<Entry> entries() const;
  // True when a record of that level and target contains the text.
  bool contains(LogLevel level, std::string_view target, std::string_view text) const;
  bool contains(std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Installs a CaptureSink with every level enabled for its lifetime.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
  LogLevel previous_level_;
};

}  // namespace tolm_base::log

// An expression, so it fits wherever a call did. The arguments of a record
// above the maximum level are never evaluated: a log line may build costly
// texts, but must not carry side effects.
#define TOLM_LOG(level, target, ...)                                            \
  (::tolm_base::log::level_enabled(level)                                       \
       ? ::tolm_base::log::write(level, target, __FILE__, __LINE__, __VA_ARGS__) \
       : static_cast<void>(0))
#define TOLM_ERROR(target, ...) TOLM_LOG(::tolm_base::log::LogLevel::Error, target, __VA_ARGS__)
#define TOLM_WARN(target, ...) TOLM_LOG(::tolm_base::log::LogLevel::Warn, target, __VA_ARGS__)
#define TOLM_INFO(target, ...) TOLM_LOG(::tolm_base::log::LogLevel::Info, target, __VA_ARGS__)
#define TOLM_DEBUG(target, ...) TOLM_LOG(::tolm_base::log::LogLevel::Debug, target, __VA_ARGS__)
#define TOLM_TRACE(target, ...) TOLM_LOG(::tolm_base::log::LogLevel::Trace, target, __VA_ARGS__)
