#pragma once
// The clock of the miner's tasks in the daemon: steady timers and the system
// time, and a stop that ends every sleep within a fifth of a second and keeps
// later sleeps from waiting, so the loops see the stop and return.

#include <memory>

#include "zel_rivo_revev/revev_challenge/revev_clock.h"

namespace local_zel_revev::main {

class DaemonClock final : public zel_rivo_revev::revev_challenge::RevevClock {
 public:
  DaemonClock();
  ~DaemonClock() override;

  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override;
  uint64_t now() const override;
  bool stopped() const override;

  // From any thread.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace local_zel_revev::main
