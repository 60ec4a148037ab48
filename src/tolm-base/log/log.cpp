/*
 * Hands log records to one process-wide sink, keeps the level threshold beside it, makes text
 * printable and stores records for tests. dispatch copies the sink pointer under g_sink_mu and
 * writes with the lock released, so a sink replaced meanwhile stays alive until its write returns.
 * The threshold is a separate atomic that dispatch itself does not consult. ScopedCapture swaps
 * both and puts them back, so nested captures must end in the reverse order of their start.
 */
#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"

#include <cstdio>

namespace tolm_base::log {
namespace {

// Until a process logger is installed, records go to stderr as plain lines.
class StderrSink : public Sink {
 public:
  bool enabled(LogLevel, std::string_view) const override { return true; }
  void write(const Record& r) override {
    // Owns the escaped bytes that message may point at, so it has to live until the line is
    // formatted.
    std::string escaped;
    std::string_view message = r.message;
    if (has_control_bytes(message)) message = escaped = escape_control_bytes(message);
    std::string line = fmt::format("[{}] [{}] {}\n", level_name(r.level), r.target, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

std::mutex g_sink_mu;
// Built on first use, so a record logged during static initialization still finds a sink. Callers
// hold g_sink_mu.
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
  // Null brings back a stderr sink, so the slot is not left empty.
  sink_slot() = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mu);
  return sink_slot();
}

void set_max_level(LogLevel level) {
  // Relaxed order is enough: the level guards no other data, and a thread may see the change a
  // little late.
  detail::g_max_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}

LogLevel max_level() {
  return static_cast<LogLevel>(detail::g_max_level.load(std::memory_order_relaxed));
}

namespace {
// Takes an unsigned value: as a signed char, a UTF-8 byte such as 0xC3 would be negative and count
// as control.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }
}  // namespace

bool has_control_bytes(std::string_view message) {
  for (char c : message) {
    if (is_control(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

std::string escape_control_bytes(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size() + 16);
  for (char c : message) {
    const auto u = static_cast<unsigned char>(c);
    if (!is_control(u)) {
      out.push_back(c);
      continue;
    }
    out += "\\x";
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 0xF]);
  }
  return out;
}

std::string quote_cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  // Back up to the start of a character, so the cut text stays UTF-8 if the
  // input was; at most three continuation bytes.
  for (size_t k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++k) --end;
  // The number is the size of the whole text, not of the part cut off, and the suffix comes on top
  // of limit.
  return fmt::format("{}...(cut, {} bytes)", text.substr(0, end), text.size());
}

void CaptureSink::write(const Record& r) {
  std::lock_guard lock(mu_);
  // The record only views its strings, so the entry copies them to outlast the call.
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
