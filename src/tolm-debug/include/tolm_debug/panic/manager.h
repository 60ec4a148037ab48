#pragma once
// The panic manager: the process-wide hook that turns every panic (TOLM_PANIC,
// a failed TOLM_ASSERT, an uncaught exception, std::terminate) into a panic
// log file, panic reports and, with exit-on-panic, the end of the process with
// status 255. Fatal signals are left to the system: nothing here is
// async-signal-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolm_base/base/result.h"
#include "tolm_debug/panic/event.h"
#include "tolm_debug/panic/panic.h"

namespace tolm_debug::panic {

struct TolmPanicInfo {
  std::string msg;              // panic text with the bare-address stack
  std::string msg_with_symbol;  // panic text with the resolved stack
  std::string hash;             // 32 lowercase hex digits naming the stack

  // The panic text of `payload` raised on `thread_name` (empty: "unnamed"),
  // with the stack texts given; logs the three info records.
  static TolmPanicInfo create(std::string_view thread_name, std::string_view payload,
                              const std::optional<PanicLocation>& location,
                              std::span<const uintptr_t> symbol_addresses,
                              std::string_view symbol_stack_text);

  // {"msg":..,"msg_with_symbol":..,"hash":..}
  std::string to_json() const;
  // TolmPanicInfo { msg: "..", msg_with_symbol: "..", hash: ".." }
  std::string debug_string() const;
};

// One line per frame, "N: 0x" + 16 hex digits, joined by line breaks.
std::string format_bare_stack(std::span<const uintptr_t> symbol_addresses);
// First 32 hex digits of SHA-256 over "N:0x<hex>" lines joined by line breaks.
std::string stack_hash(std::span<const uintptr_t> symbol_addresses);

class BugReportHandler {
 public:
  virtual ~BugReportHandler() = default;
  [[nodiscard]] virtual tolm_base::HalvoResult<void> notify(std::string_view product_name,
                                                            std::string_view service_name,
                                                            const TolmPanicInfo& info) = 0;
};

class PanicManager;

class PanicBuilder {
 public:
  // Both names must be non-empty (a programming error otherwise). The log
  // directory is <root>/log/panic/<product_name>; nothing is created yet.
  PanicBuilder(std::string product_name, std::string service_name);

  PanicBuilder& exit_on_panic(bool exit) { exit_on_panic_ = exit; return *this; }
  PanicBuilder& log_to_file(bool on) { log_to_file_ = on; return *this; }
  PanicBuilder& bug_reporter(std::unique_ptr<BugReportHandler> reporter) {
    bug_reporter_ = std::move(reporter);
    return *this;
  }
  // How long the reports of one panic may take in all before the panic
  // thread goes on without them (a stalled endpoint must not keep a panicked
  // process alive).
  PanicBuilder& report_deadline(std::chrono::milliseconds deadline) {
    report_deadline_ = deadline;
    return *this;
  }
  // The robot webhook reported to on the nightly channel when nothing else
  // is configured; unset by default, so nothing is sent.
  PanicBuilder& builtin_webhook(std::string host, std::string token) {
    webhook_host_ = std::move(host);
    webhook_token_ = std::move(token);
    return *this;
  }
  PanicBuilder& log_dir_for_test(std::filesystem::path dir) { log_dir_ = std::move(dir); return *this; }
  PanicBuilder& exit_pause_for_test(std::chrono::milliseconds pause) {
    exit_pause_ = pause;
    return *this;
  }

  const std::filesystem::path& log_dir() const { return log_dir_; }

  // Without a reporter of its own the manager takes the default set built
  // from the debug configuration.
  std::shared_ptr<PanicManager> build() &&;

 private:
  friend class PanicManager;
  std::string product_name_;
  std::string service_name_;
  std::filesystem::path log_dir_;
  std::unique_ptr<BugReportHandler> bug_reporter_;
  bool log_to_file_ = true;
  bool exit_on_panic_ = false;
  std::chrono::milliseconds report_deadline_{std::chrono::seconds(30)};
  std::chrono::milliseconds exit_pause_{std::chrono::seconds(3)};
  std::string webhook_host_;
  std::string webhook_token_;
};

class PanicManager : public std::enable_shared_from_this<PanicManager> {
 public:
  explicit PanicManager(PanicBuilder&& builder);

  // Installs the process-wide hook (replacing an earlier one) and the
  // terminate handler; the hook keeps its own share of the manager.
  void start();

  // Handles one panic; runs on a detached thread of its own.
  void on_panic(const TolmPanicInfo& info);

  const std::string& product_name() const { return product_name_; }
  const std::string& service_name() const { return service_name_; }
  const std::filesystem::path& log_dir() const { return log_dir_; }
  bool exit_on_panic() const { return exit_on_panic_; }
  bool log_to_file() const { return log_to_file_; }
  const std::shared_ptr<EventListeners<TolmPanicInfo>>& panic_event() const { return panic_event_; }

  // Path of the panic log of a stack hash.
  std::filesystem::path panic_log_path(std::string_view hash) const;

 private:
  void write_panic_log(const TolmPanicInfo& info) const;
  void run_reports(const TolmPanicInfo& info);

  std::string product_name_;
  std::string service_name_;
  std::filesystem::path log_dir_;
  std::shared_ptr<BugReportHandler> bug_reporter_;
  bool log_to_file_;
  bool exit_on_panic_;
  std::chrono::milliseconds report_deadline_;
  std::chrono::milliseconds exit_pause_;
  std::shared_ptr<EventListeners<TolmPanicInfo>> panic_event_;
};

// The local time as "%Y_%m_%d %H:%M:%S.%f" with nine fraction digits.
std::string format_panic_time(std::chrono::system_clock::time_point t);

}  // namespace tolm_debug::panic
