#pragma once
// Test-only: runs a body in a forked child with a panic manager installed,
// so panic paths can end that process while the test binary goes on.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log_test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_debug/panic/manager.h"
#include "tolm_test/temp_dir.h"
#include "tolm_util/util/path_util.h"

namespace tolm_debug::panic::testing {

using tolm_debug::test::read_all;

// Adds a line to a marker file each time it is called.
class MarkerReporter : public BugReportHandler {
 public:
  explicit MarkerReporter(std::filesystem::path marker) : marker_(std::move(marker)) {}
  tolm_base::HalvoResult<void> notify(std::string_view product, std::string_view service,
                                      const TolmPanicInfo& info) override {
    std::ofstream(marker_, std::ios::app) << product << "/" << service << "/" << info.hash << "\n";
    return {};
  }

 private:
  std::filesystem::path marker_;
};

// Never returns: an endpoint that never answers.
class StalledReporter : public BugReportHandler {
 public:
  tolm_base::HalvoResult<void> notify(std::string_view, std::string_view,
                                      const TolmPanicInfo&) override {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
};

class PanicChild {
  tolm_test::TestTempDir temp_;  // first: the paths below are made from it

 public:
  PanicChild() : panic_dir(temp_.path() / "log" / "panic" / "zel-revev") {}

  const std::filesystem::path& dir() const { return temp_.path(); }
  std::filesystem::path marker() const { return dir() / "reported"; }
  std::string stderr_text() const { return read_all(dir() / "stderr"); }

  // Options for the manager of the child.
  bool exit_on_panic = true;
  bool log_to_file = true;
  bool stalled_reporter = false;
  // Makes the child's reporter in place of the marker (when set).
  std::function<std::unique_ptr<BugReportHandler>()> reporter_factory;
  std::chrono::milliseconds report_deadline{std::chrono::seconds(30)};
  std::filesystem::path panic_dir;  // where the child's manager writes

  // Exit status of the child (128 + signal when killed by one).
  int run(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = ::open((dir() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, 2);
      tolm_base::log::set_sink(nullptr);
      (void)tolm_util::util::set_root_for_test(dir() / "root");
      tolm_base::log::set_max_level(tolm_base::log::LogLevel::Info);
      std::unique_ptr<BugReportHandler> reporter;
      if (reporter_factory) reporter = reporter_factory();
      else if (stalled_reporter) reporter = std::make_unique<StalledReporter>();
      else reporter = std::make_unique<MarkerReporter>(marker());
      PanicBuilder b("zel-miner", "zel-revev");
      b.exit_on_panic(exit_on_panic)
          .log_to_file(log_to_file)
          .bug_reporter(std::move(reporter))
          .report_deadline(report_deadline)
          .log_dir_for_test(panic_dir)
          .exit_pause_for_test(std::chrono::milliseconds(0));
      std::move(b).build()->start();
      body();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

  std::vector<std::filesystem::path> panic_logs() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(panic_dir, ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      out.push_back(it->path());
    }
    return out;
  }

  // The content of the one panic log ("" when there is not exactly one).
  std::string only_panic_log() const {
    auto logs = panic_logs();
    return logs.size() == 1 ? read_all(logs[0]) : std::string();
  }
};

}  // namespace tolm_debug::panic::testing
