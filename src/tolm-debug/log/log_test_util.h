#pragma once
// Test-only helpers of the logging tests.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>

namespace tolm_debug::test {

// Runs a check in a forked child, so that what it changes in the process
// (environment, installed logger, facade level) stays there. The check
// returns "" when all is well, else what went wrong.
inline std::string run_in_child(const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string problem = check();
    size_t off = 0;
    while (off < problem.size()) {
      ssize_t n = ::write(fds[1], problem.data() + off, problem.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(problem.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child did not exit normally: " + out;
  if (WEXITSTATUS(status) != 0 && out.empty()) return "child failed without a word";
  return out;
}

// The whole file, "" when it cannot be read.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tolm_debug::test
