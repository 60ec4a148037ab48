// The zel-revev daemon's process entry: logging and the panic hook, then the
// start-up on the executor's threads until SIGTERM or SIGINT asks for a stop.
// It reads no options.

#include <openssl/ssl.h>

#include <cstdio>

#include "local_zel_revev/main/process_entry.h"
#include "tolm_base/log/log.h"
#include "tolm_debug/log/tolm_log.h"
#include "tolm_debug/panic/manager.h"
#include "tolm_util/util/path_util.h"

int main() {
  using local_zel_revev::main::kTarget;
  const std::string service(tolm_util::util::kRevevServiceName);

  auto logger = tolm_debug::log::TolmLogger(service).level("debug").console("info").enable_yro_log("info", "info")
                    .load_config();
  if (!logger.ok()) {
    std::fprintf(stderr, "zel-revev: logging cannot be set up: %s\n", logger.error().to_string().c_str());
    return 1;
  }
  tolm_debug::log::TolmLogger::start(*logger);
  tolm_debug::panic::PanicBuilder panic_builder(service, service);
  panic_builder.exit_on_panic(true);
  auto panic = std::move(panic_builder).build();
  panic->start();

  // OpenSSL set up on the main thread, before any pool thread touches it.
  OPENSSL_init_ssl(0, nullptr);

  const int status = local_zel_revev::main::run_daemon_process(local_zel_revev::main::StartupOptions{});
  if (status == 0) TOLM_INFO(kTarget, "zel-revev stopped");
  if (auto sink = tolm_base::log::current_sink()) sink->flush();
  return status;
}
