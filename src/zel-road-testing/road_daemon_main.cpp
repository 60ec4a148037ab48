// zel-road-daemon: the daemon as a process of its own over a folder of the
// caller's, for the end-to-end tests and the road benchmark that kill it, restart it
// or weigh its memory. It runs the daemon's start-up with the given
// conf.toml and stack root (the daemon's own takes both from /tolm) and its
// HTTP server on 127.0.0.1 on a port of the kernel's, which it prints
// ("listening <port>") once it serves; log records go to the standard error
// output. SIGTERM or SIGINT stops it as they stop the daemon.
//
//   zel-road-daemon <conf.toml> <stack root>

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

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  if (argc != 3) {
    std::fprintf(stderr, "usage: zel-road-daemon <conf.toml> <stack root>\n");
    return 2;
  }
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Info);
  OPENSSL_init_ssl(0, nullptr);
  asio::io_context ioc;
  local_zel_revev::main::StartupOptions options;
  options.config_path = argv[1];
  options.stack_root = argv[2];
  options.http_address = "127.0.0.1";
  options.http_port = 0;
  options.on_listening = [](uint16_t port) {
    std::printf("listening %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  };
  auto stop = options.stop;
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([stop](const boost::system::error_code& ec, int) mutable {
    if (!ec) stop.stop();
  });
  int rc = 1;
  asio::co_spawn(ioc, local_zel_revev::main::run_daemon(std::move(options)),
                 [&](std::exception_ptr e, tolm_base::HalvoResult<void> r) {
                   if (e) {
                     std::fprintf(stderr, "zel-road-daemon: the start-up threw\n");
                   } else if (!r.ok()) {
                     std::fprintf(stderr, "zel-road-daemon: %s\n", r.error().to_string().c_str());
                   } else {
                     rc = 0;
                   }
                   ioc.stop();
                 });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < tolm_asio::executor_threads(); ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  std::fflush(stderr);
  // What the start-up left running ends with the process.
  std::_Exit(rc);
}
