/*
 * Turns one panic into text, a log file, reports and, when so set, the end of the process.
 * PanicBuilder gathers the settings, and start() hands the finished manager to the hook. On a
 * panic the hook calls TolmPanicInfo::create on the panicking thread, then on_panic on a detached
 * one. on_panic writes the file first, so a reporter that fails or stalls cannot cost the log.
 * Reports follow under a deadline, then the listeners, then the exit with status 255.
 */
#include "tolm_debug/panic/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "check/local_time.h"
#include "panic/hook.h"
#include "tolm_base/base/error.h"
#include "tolm_base/log/log.h"
#include "tolm_debug/bug_report/manager.h"
#include "tolm_util/util/path_util.h"

namespace tolm_debug::panic {
namespace {

constexpr std::string_view kPanicTarget = "tolm_debug::panic::panic";
constexpr std::string_view kManagerTarget = "tolm_debug::panic::manager";

std::string io_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Both forms end in a line break, so a stack text can be appended directly and its first frame
// starts a line of its own.
std::string panic_head(std::string_view thread_name, std::string_view payload,
                       const std::optional<PanicLocation>& location) {
  std::string_view name = thread_name.empty() ? std::string_view("unnamed") : thread_name;
  if (location) {
    return fmt::format("thread '{}' panicked at '{}': {}:{}\n", name, payload, location->file,
                       location->line);
  }
  return fmt::format("thread '{}' panicked at '{}'\n", name, payload);
}

}  // namespace

std::string format_bare_stack(std::span<const uintptr_t> symbol_addresses) {
  std::string out;
  for (size_t i = 0; i < symbol_addresses.size(); ++i) {
    if (i > 0) out += '\n';
    // The width of 18 counts the "0x" prefix and leaves 16 digits: frame 0 at 0x1000 prints as "0:
    // 0x0000000000001000".
    fmt::format_to(std::back_inserter(out), "{}: {:#018x}", i, symbol_addresses[i]);
  }
  return out;
}

// Hashes its own form of the stack, without the space and the zero padding of format_bare_stack:
// "0:0x1000". The message is no part of it, so panics with different texts on one call path share
// a hash, and with it a log file. A change to this format renames the logs.
std::string stack_hash(std::span<const uintptr_t> symbol_addresses) {
  std::string text;
  for (size_t i = 0; i < symbol_addresses.size(); ++i) {
    if (i > 0) text += '\n';
    fmt::format_to(std::back_inserter(text), "{}:{:#x}", i, symbol_addresses[i]);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The loop below reads 16 bytes, so a shorter digest must take the fallback too.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    // SHA-256 from the default provider does not fail; keep a usable name all the same.
    return std::string(32, '0');
  }
  std::string hex;
  // Half of the 32-byte digest gives 32 hex digits, the same length as the fallback name. The "02"
  // keeps a byte such as 0x0a at two digits.
  for (unsigned int i = 0; i < 16; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

TolmPanicInfo TolmPanicInfo::create(std::string_view thread_name, std::string_view payload,
                                    const std::optional<PanicLocation>& location,
                                    std::span<const uintptr_t> symbol_addresses,
                                    std::string_view symbol_stack_text) {
  std::string head = panic_head(thread_name, payload, location);
  TolmPanicInfo info;
  info.msg = head + format_bare_stack(symbol_addresses);
  info.msg_with_symbol = head + std::string(symbol_stack_text);
  info.hash = stack_hash(symbol_addresses);
  // In the hook this runs before the handling thread starts, so the texts are logged even if the
  // file or the reports fail later.
  TOLM_INFO(kPanicTarget, "stack_hash=\n{}", info.hash);
  TOLM_INFO(kPanicTarget, "{}", info.msg);
  TOLM_INFO(kPanicTarget, "{}", info.msg_with_symbol);
  return info;
}

std::string TolmPanicInfo::to_json() const {
  boost::json::object o;
  o["msg"] = msg;
  o["msg_with_symbol"] = msg_with_symbol;
  o["hash"] = hash;
  return boost::json::serialize(o);
}

std::string TolmPanicInfo::debug_string() const {
  using tolm_base::base::error::quote_debug;
  return fmt::format("TolmPanicInfo {{ msg: {}, msg_with_symbol: {}, hash: {} }}", quote_debug(msg),
                     quote_debug(msg_with_symbol), quote_debug(hash));
}

std::string format_panic_time(std::chrono::system_clock::time_point t) {
  // tm_year counts from 1900 and tm_mon from 0, hence the additions below: 126 and 0 print as
  // 2026_01. The nanoseconds are padded to nine digits, so 5000 prints as .000005000.
  auto [tm_local, nanos] = ::tolm_debug::detail::split_local_time(t);
  return fmt::format("{:04}_{:02}_{:02} {:02}:{:02}:{:02}.{:09}", tm_local.tm_year + 1900,
                     tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min,
                     tm_local.tm_sec, nanos);
}

PanicBuilder::PanicBuilder(std::string product_name, std::string service_name)
    : product_name_(std::move(product_name)), service_name_(std::move(service_name)) {
  // While no manager is installed, panic_at prints this to stderr and aborts; it does not return
  // to the constructor.
  if (product_name_.empty()) {
    panic_at({__FILE__, __LINE__}, "assertion failed: !product_name.is_empty()");
  }
  if (service_name_.empty()) {
    panic_at({__FILE__, __LINE__}, "assertion failed: !service_name.is_empty()");
  }
  // Reads the member, because the parameter has been moved from by now.
  log_dir_ = tolm_util::util::get_tolm_root() / "log" / "panic" / product_name_;
}

// Uses up the builder, whose names and reporter move into the manager. The manager must be owned
// by a shared_ptr, since start() and run_reports() call shared_from_this().
std::shared_ptr<PanicManager> PanicBuilder::build() && {
  return std::make_shared<PanicManager>(std::move(*this));
}

PanicManager::PanicManager(PanicBuilder&& b)
    : product_name_(std::move(b.product_name_)),
      service_name_(std::move(b.service_name_)),
      log_dir_(std::move(b.log_dir_)),
      bug_reporter_(b.bug_reporter_ ? std::move(b.bug_reporter_)
                                    : bug_report::BugReportManager::from_process(
                                          {b.webhook_host_, b.webhook_token_})),
      log_to_file_(b.log_to_file_),
      exit_on_panic_(b.exit_on_panic_),
      report_deadline_(b.report_deadline_),
      exit_pause_(b.exit_pause_),
      panic_event_(EventListeners<TolmPanicInfo>::create()) {}

// The hook keeps this shared pointer, so the manager lives on when the caller drops its own. A
// later start() of another manager replaces it.
void PanicManager::start() { detail::install_manager(shared_from_this()); }

std::filesystem::path PanicManager::panic_log_path(std::string_view hash) const {
  return log_dir_ / fmt::format("{}_panic_{}.log", service_name_, hash);
}

namespace {

// Panic logs hold code addresses, which help whoever attacks the process:
// their folders are the owner's and the group's (0750), the files 0640.
constexpr mode_t kPanicDirMode = 0750;
// The umask can only take bits away from this mode. It counts when open() creates the file; a file
// that exists keeps the mode it has.
constexpr mode_t kPanicFileMode = 0640;

// Creates the missing folders of `dir`, each with kPanicDirMode; folders that
// exist stay as they are. 0 or the errno of the step that failed.
int create_panic_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), kPanicDirMode) == 0 || errno == EEXIST) continue;
    return errno;
  }
  // EEXIST above also comes back for a plain file. One in the middle of the path makes the next
  // mkdir fail, but one at the very end shows only here, as ENOTDIR.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

// Failures are logged and not passed on, so on_panic goes on to the reports and the exit.
void PanicManager::write_panic_log(const TolmPanicInfo& info) const {
  if (int err = create_panic_dirs(log_dir_); err != 0) {
    TOLM_ERROR(kManagerTarget, "create panic dir failed! dir={}, {}", log_dir_.string(), io_error_text(err));
    return;
  }
  std::filesystem::path path = panic_log_path(info.hash);
  std::string content = format_panic_time(std::chrono::system_clock::now());
  content += '\n';
  // Only the bare addresses go to the file; the text with symbols goes to the log records and,
  // within the info, to the reporter.
  content += info.msg;
  // O_TRUNC makes a repeat of the same stack replace its earlier log instead of adding to it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPanicFileMode);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    size_t off = 0;
    while (off < content.size()) {
      // write() may take only a part: if 4096 of 5000 bytes go out, the next round starts at
      // offset 4096. An interrupted call is repeated from the same offset.
      ssize_t n = ::write(fd, content.data() + off, content.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      off += static_cast<size_t>(n);
    }
    // close() can report a write error that was held back. An error from the loop is kept, as it
    // came first.
    if (::close(fd) != 0 && err == 0) err = errno;
  }
  if (err != 0) {
    TOLM_ERROR(kManagerTarget, "write panic log failed! dir={}, {}", path.string(),
               io_error_text(err));
  }
}

void PanicManager::run_reports(const TolmPanicInfo& info) {
  // The reports run on a thread of their own so that the deadline holds even
  // when a reporter blocks where no time-out reaches (name resolution).
  auto done = std::make_shared<detail::PanicCompletion>();
  // The thread owns the manager, a copy of the info and the completion, because it may outlive
  // this call once the deadline has passed.
  std::thread([self = shared_from_this(), info, done] {
    (void)self->bug_reporter_->notify(self->product_name_, self->service_name_, info);
    done->set();
  }).detach();
  if (!done->wait_for(report_deadline_)) {
    TOLM_ERROR(kManagerTarget, "panic reports not done after {}ms, going on without them",
               report_deadline_.count());
  }
}

void PanicManager::on_panic(const TolmPanicInfo& info) {
  if (log_to_file_) write_panic_log(info);
  TOLM_INFO(kManagerTarget, "will report panic......");
  run_reports(info);
  (void)panic_event_->emit(info);
  // Returning lets the hook mark this panic as done, which releases a terminate handler that waits
  // for it.
  if (!exit_on_panic_) return;
  auto sink = tolm_base::log::current_sink();
  if (sink) sink->flush();
  TOLM_ERROR(kManagerTarget, "process will exit on panic......");
  std::this_thread::sleep_for(exit_pause_);
  TOLM_ERROR(kManagerTarget, "process exit on panic......");
  if (sink) sink->flush();
  // _Exit runs no atexit handlers or static destructors while other threads are still running.
  // Nothing flushes the sink after this point, hence the flush just before.
  std::_Exit(255);
}

}  // namespace tolm_debug::panic
