#include "local_zel_revev/main/daemon_clock.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_base/base/time.h"

namespace local_zel_revev::main {

namespace asio = boost::asio;

namespace {
// A sleeping task looks at the stop this often: a timer cannot be cancelled
// safely from another thread of a multi-threaded executor, and a slice this
// short costs nothing.
constexpr std::chrono::milliseconds kSlice{200};
}  // namespace

struct DaemonClock::State {
  std::atomic<bool> stopped{false};
};

DaemonClock::DaemonClock() : state_(std::make_shared<State>()) {}
DaemonClock::~DaemonClock() = default;

asio::awaitable<void> DaemonClock::sleep(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!state_->stopped.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(until - now, kSlice));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

uint64_t DaemonClock::now() const { return tolm_base::halvo_time_now(); }

bool DaemonClock::stopped() const { return state_->stopped.load(); }

void DaemonClock::stop() { state_->stopped.store(true); }

}  // namespace local_zel_revev::main
