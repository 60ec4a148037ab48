#include "local_zel_revev/main/process_entry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <string>
#include <thread>
#include <vector>

#include "local_zel_revev/main/root_lock.h"
#include "tolm_asio/executor_threads.h"
#include "tolm_base/log/log.h"
#include "tolm_debug/panic/panic.h"

namespace local_zel_revev::main {

namespace asio = boost::asio;

namespace {

// The daemon reads its settings only when it starts and rotates its own log
// files, so a hang-up (a closed terminal, a log tool's reload) is noted and
// changes nothing; its default action would end the daemon without a line.
void note_hangups(asio::signal_set& hangups) {
  hangups.async_wait([&hangups](const boost::system::error_code& ec, int) {
    if (ec) return;
    TOLM_INFO(kTarget, "SIGHUP ignored: the daemon reads its configuration only when it starts and rotates its own log files");
    note_hangups(hangups);
  });
}

}  // namespace

int run_daemon_process(StartupOptions options) {
  // The root is taken before the executor runs: a second start ends here
  // with its one line. Another failure to lock is the start-up's to report.
  if (!options.root_lock) {
    auto lock = RootLock::take(daemon_root(options));
    if (lock.ok()) {
      options.root_lock = std::move(*lock);
    } else if (lock.error().code() == tolm_base::HalvoErrorCode::Conflict) {
      TOLM_ERROR(kTarget, "{}", lock.error().msg());
      if (auto sink = tolm_base::log::current_sink()) sink->flush();
      return kRootHeldStatus;
    }
  }

  // Kept until the process ends: a step or loop a stop left behind may
  // still hand it work from another thread (the blocking pool's), which a
  // destroyed context would not survive.
  static asio::io_context& ioc = *new asio::io_context();
  auto stop = options.stop;
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([stop](const boost::system::error_code& ec, int signo) mutable {
    if (ec) return;
    TOLM_INFO(kTarget, "stop asked for by signal {}", signo);
    stop.stop();
  });
  asio::signal_set hangups(ioc, SIGHUP);
  note_hangups(hangups);

  tolm_base::HalvoResult<void> result;
  bool finished = false;
  asio::co_spawn(ioc, run_daemon(std::move(options)), [&](std::exception_ptr e, tolm_base::HalvoResult<void> r) {
    finished = true;
    result = e ? tolm_base::HalvoResult<void>(tolm_base::HalvoError("start-up threw an exception")) : std::move(r);
    // The loops and background tasks end with the executor.
    ioc.stop();
  });
  const unsigned n = tolm_asio::executor_threads();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();

  if (!finished || !result.ok()) {
    std::string why = finished ? result.error().to_string() : "the executor ended before the start-up";
    TOLM_ERROR(kTarget, "{}", why);
    if (auto sink = tolm_base::log::current_sink()) sink->flush();
    // Writes the panic log and ends the process with a failure status.
    TOLM_PANIC("{}", why);
  }
  return 0;
}

}  // namespace local_zel_revev::main
