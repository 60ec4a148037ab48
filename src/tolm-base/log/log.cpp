#include "tolm_base/log/log.h"

#include <cstdio>

namespace tolm_base::log {
namespace {

// Until a process logger is installed, records go to stderr as plain lines.
class StderrSink : public Sink {
 public:
  bool enabled(LogLevel, std::string_view) const override { return true; }
  void write(const Record& r) override {
    std::string line = fmt::format("[{}] [{}] {}\n", level_name(r.level), r.target, r.message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

std::mutex g_sink_mu;
std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

}  // namespace

namespace detail {
std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(LogLevel::Warn)};

void dispatch(LogLevel level, std::string_view target, const char* file, uint32_t line,
              std::string_view message) {
  std::shared_ptr<Sink> sink = current_sink();
  if (!sink || !sink->enabled(level, target)) return;
  sink->write(Record{level, target, file ? std::string_view(file) : std::string_view(), line,
                     message});
}
}  // namespace detail

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Off: return "off";
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  return "off";
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mu);
  sink_slot() = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mu);
  return sink_slot();
}

void set_max_level(LogLevel level) {
  detail::g_max_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}

LogLevel max_level() {
  return static_cast<LogLevel>(detail::g_max_level.load(std::memory_order_relaxed));
}

void CaptureSink::write(const Record& r) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{r.level, std::string(r.target), std::string(r.file), r.line,
                           std::string(r.message)});
}

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

bool CaptureSink::contains(LogLevel level, std::string_view target, std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.level == level && e.target == target && e.message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool CaptureSink::contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CaptureSink>()), previous_(current_sink()), previous_level_(max_level()) {
  set_sink(sink_);
  set_max_level(LogLevel::Trace);
}

ScopedCapture::~ScopedCapture() {
  set_sink(previous_);
  set_max_level(previous_level_);
}

}  // namespace tolm_base::log
