// debug.toml as a process reads it: the file loads or fails (its error text
// redacted), its `log` node configures the log modules and its `report`
// node the panic reporters, whatever the file holds, and reading it never
// posts a report.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_quiet_log.h"
#include "tolm_debug/bug_report/manager.h"
#include "tolm_debug/debug_config.h"
#include "tolm_debug/log/log_config.h"
#include "tolm_debug/log/log_print.h"

using namespace tolm_debug;

namespace {

// One file per process, rewritten for every input and removed at exit, so
// that replays in CI leave nothing behind on a machine that runs them often.
struct InputFile {
  std::filesystem::path path;
  InputFile() {
    std::string p = (std::filesystem::temp_directory_path() / "debug-toml-fuzz-XXXXXX").string();
    const int fd = mkstemp(p.data());
    if (fd < 0) std::abort();
    close(fd);
    path = p;
  }
  ~InputFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

const std::filesystem::path& input_file() {
  static const InputFile file;
  return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  // The lines printed while the logger is being configured go nowhere.
  log::ScopedPrintCapture quiet;
  const auto& file = input_file();
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  (void)redact_config_text(std::string_view(reinterpret_cast<const char*>(data), size));
  const DebugConfig config = DebugConfig::from_file(file);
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
