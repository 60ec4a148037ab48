#pragma once
// The daemon's start-up: every long-lived object built in a fixed order, the
// long-running tasks started, then HTTP served until a stop is asked for.
// A step that fails ends the start-up with its error; nothing is retried.
//
//   StartupOptions opts;                  // the daemon's own defaults
//   auto r = co_await run_daemon(opts);   // returns after stop() or an error

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"

namespace tolm_mini::stack {
struct SharedTolmStackParam;
}

namespace local_zel_revev::main {

class RootLock;

inline constexpr std::string_view kTarget = "local_zel_revev::main";

// Lets a caller end a running daemon from any thread (a signal, a test).
class StopHandle {
 public:
  StopHandle();
  // Asks the daemon to stop: the step of the start-up under way is left,
  // or the HTTP server closes; run_daemon returns.
  void stop();
  bool stop_requested() const;
  // `f` is called once the stop is asked for, on the thread that asks (at
  // once, here, when it was asked for already); the id lets it go unless it
  // ran.
  uint64_t on_stop(std::function<void()> f);
  void forget(uint64_t id);

  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct StartupOptions {
  // conf.toml; empty: the one in the service's app-data directory.
  std::filesystem::path config_path;
  std::string http_address = "0.0.0.0";
  uint16_t http_port = 32855;
  StopHandle stop;
  // Called once the HTTP server listens, with its port.
  std::function<void(uint16_t)> on_listening;

  // The root whose etc/gateway/gateway.toml, etc/desc and etc/known_peers
  // the object stack reads; empty: the process root.
  std::filesystem::path stack_root;
  // Changes the object stack's parameters before it opens (tests: no
  // meta-chain service, a short online wait).
  std::function<void(tolm_mini::stack::SharedTolmStackParam&)> adjust_stack;
  // How long a stop waits for the miner's loops to end.
  std::chrono::milliseconds loop_stop_wait{std::chrono::seconds(10)};
  // How often a database step that waits for its server says so.
  std::chrono::milliseconds database_wait_note{std::chrono::minutes(1)};
  // The limit of one exchange with the chain; none: the HTTP client's own.
  std::optional<std::chrono::milliseconds> chain_call_limit;
  // The lock on the root, when the caller took it; none: the start-up takes
  // it before anything else.
  std::shared_ptr<RootLock> root_lock;
};

// The root the daemon locks and whose object stack it opens: stack_root, or
// the process root.
std::filesystem::path daemon_root(const StartupOptions& options);

// Steps 3 onwards of the start-up (logging and the panic hook are the
// process entry's), after the lock on the root (Conflict when another
// daemon holds it), then serves until stop. The error of the first step
// that fails; its message says what to fix. A stop asked for during the
// start-up leaves the step under way and ends as a stop after it does:
// what was built is closed, and the result is a success.
boost::asio::awaitable<tolm_base::HalvoResult<void>> run_daemon(StartupOptions options);

}  // namespace local_zel_revev::main
