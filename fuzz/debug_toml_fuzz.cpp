// debug.toml as a process reads it: the file loads or fails (its error text
// redacted), its `log` node configures the log modules and its `report`
// node the panic reporters, whatever the file holds, and reading it never
// posts a report.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_quiet_log.h"
#include "tolm_debug/bug_report/manager.h"
#include "tolm_debug/debug_config.h"
#include "tolm_debug/log/log_config.h"
#include "tolm_debug/log/log_print.h"

using namespace tolm_debug;

namespace {

// The input reaches the reader as a file, as debug.toml does: one in memory
// per process (a memfd, named by its /proc/self/fd path), rewritten for
// every input. A file in the temp folder cost a write to disk per input, the
// most of this target's time (249 inputs a second on a shared disk).
struct InputFile {
  int fd = -1;
  std::filesystem::path path;
  InputFile() {
    fd = memfd_create("debug-toml-fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~InputFile() { close(fd); }
  void hold(const uint8_t* data, size_t size) const {
    if (ftruncate(fd, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
};

const InputFile& input_file() {
  static const InputFile file;
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  // The lines printed while the logger is being configured go nowhere.
  log::ScopedPrintCapture quiet;
  const InputFile& file = input_file();
  file.hold(data, size);
  (void)redact_config_text(std::string_view(reinterpret_cast<const char*>(data), size));
  const DebugConfig config = DebugConfig::from_file(file.path);
  if (const toml::node* node = config.get_config("log")) {
    log::LogConfig logs("/nonexistent/log");
    (void)logs.load(*node);
  }
  const bug_report::HttpPost post = [](const bug_report::HttpPostRequest&)
      -> tolm_base::HalvoResult<bug_report::HttpPostResponse> { std::abort(); };
  bug_report::ReportContext context{"fuzz", "x86_64", "0.0.0", "nightly"};
  auto reporters = bug_report::BugReportManager::from_config(config.get_config("report"), context,
                                                             bug_report::BuiltinWebhook{}, post);
  (void)reporters;
  return 0;
}
