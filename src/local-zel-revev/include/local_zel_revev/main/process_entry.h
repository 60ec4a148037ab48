#pragma once
// The daemon process's run after logging and the panic hook are set up,
// shared by the daemon's entry and the test daemon: SIGINT and SIGTERM ask
// for a stop, SIGHUP is logged and ignored, and the start-up runs on the
// executor's threads until it returns.
//
//   int status = run_daemon_process(StartupOptions{});  // after a stop: 0
//   return status;

#include "local_zel_revev/main/startup.h"

namespace local_zel_revev::main {

// The exit status once the daemon stopped, during its start-up or after it:
// 0; or 2, after one line naming the lock and its holder, when another
// daemon holds the root (nothing else was touched). A start-up that failed
// ends the process through the panic hook, whose panic log names the error.
inline constexpr int kRootHeldStatus = 2;
int run_daemon_process(StartupOptions options);

}  // namespace local_zel_revev::main
