// zel-road-daemon: the daemon as a process of its own over a folder of the
// caller's, for the end-to-end tests and the road benchmark that kill it, restart it
// or weigh its memory. It runs the daemon's process run with the given
// conf.toml and stack root (the daemon's own takes both from /tolm) and its
// HTTP server on 127.0.0.1 on a port of the kernel's, which it prints
// ("listening <port>") once it serves; log records go to the standard error
// output. The stack root is the process's root too: a failed start-up
// leaves its panic log under its log/panic/, as the daemon's does under
// /tolm, and it locks that root as the daemon locks /tolm (a second start
// on it ends with status 2). SIGTERM or SIGINT stops it as they stop the
// daemon. A third argument bounds each exchange with the chain, in seconds.
//
//   zel-road-daemon <conf.toml> <stack root> [chain call limit]

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "local_zel_revev/main/process_entry.h"
#include "tolm_base/log/log.h"
#include "tolm_debug/panic/manager.h"
#include "tolm_util/util/path_util.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: zel-road-daemon <conf.toml> <stack root> [chain call limit]\n");
    return 2;
  }
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Info);
  if (auto rooted = tolm_util::util::set_root_for_test(argv[2]); !rooted.ok()) {
    std::fprintf(stderr, "zel-road-daemon: %s\n", rooted.error().to_string().c_str());
    return 2;
  }
  const std::string service(tolm_util::util::kRevevServiceName);
  tolm_debug::panic::PanicBuilder panic_builder(service, service);
  panic_builder.exit_on_panic(true);
  auto panic = std::move(panic_builder).build();
  panic->start();
  OPENSSL_init_ssl(0, nullptr);

  local_zel_revev::main::StartupOptions options;
  options.config_path = argv[1];
  options.stack_root = argv[2];
  options.http_address = "127.0.0.1";
  options.http_port = 0;
  if (argc == 4) options.chain_call_limit = std::chrono::seconds(std::strtoul(argv[3], nullptr, 10));
  options.on_listening = [](uint16_t port) {
    std::printf("listening %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  };
  const int status = local_zel_revev::main::run_daemon_process(std::move(options));
  std::fflush(stderr);
  // What the start-up left running ends with the process.
  std::_Exit(status);
}
