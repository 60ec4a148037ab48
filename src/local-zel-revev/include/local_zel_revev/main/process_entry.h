#pragma once
// The daemon process's run after logging and the panic hook are set up,
// shared by the daemon's entry and the test daemon: SIGINT and SIGTERM ask
// for a stop, and the start-up runs on the executor's threads until it
// returns.
//
//   run_daemon_process(StartupOptions{});  // returns after a stop
//   TOLM_INFO(kTarget, "zel-revev stopped");

#include "local_zel_revev/main/startup.h"

namespace local_zel_revev::main {

// Returns when the daemon stopped, during its start-up or after it. A
// start-up that failed ends the process through the panic hook, whose panic
// log names the error.
void run_daemon_process(StartupOptions options);

}  // namespace local_zel_revev::main
