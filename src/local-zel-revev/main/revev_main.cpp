// The zel-revev daemon's process entry: logging and the panic hook, then the
// start-up on the executor's threads until SIGTERM or SIGINT asks for a stop.
// It reads no options.

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <thread>
#include <vector>

#include "local_zel_revev/main/startup.h"
#include "tolm_asio/executor_threads.h"
#include "tolm_base/log/log.h"
#include "tolm_debug/log/tolm_log.h"
#include "tolm_debug/panic/manager.h"
#include "tolm_util/util/path_util.h"

int main() {
  namespace asio = boost::asio;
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

  asio::io_context ioc;
  local_zel_revev::main::StartupOptions options;
  auto stop = options.stop;
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([stop](const boost::system::error_code& ec, int signo) mutable {
    if (ec) return;
    TOLM_INFO(kTarget, "stop asked for by signal {}", signo);
    stop.stop();
  });

  tolm_base::HalvoResult<void> result;
  bool finished = false;
  asio::co_spawn(ioc, local_zel_revev::main::run_daemon(std::move(options)),
                 [&](std::exception_ptr e, tolm_base::HalvoResult<void> r) {
                   finished = true;
                   result = e ? tolm_base::HalvoResult<void>(tolm_base::HalvoError("start-up threw an exception"))
                              : std::move(r);
                   // The loops and background tasks end with the executor.
                   ioc.stop();
                 });
  const unsigned n = tolm_asio::executor_threads();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();

  if (!finished || !result.ok()) {
    std::string why = finished ? result.error().to_string() : "the executor ended before the start-up";
    TOLM_ERROR(kTarget, "{}", why);
    if (auto sink = tolm_base::log::current_sink()) sink->flush();
    // Writes the panic log and ends the process with a failure status.
    TOLM_PANIC("{}", why);
  }
  TOLM_INFO(kTarget, "zel-revev stopped");
  if (auto sink = tolm_base::log::current_sink()) sink->flush();
  return 0;
}
