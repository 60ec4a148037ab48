#pragma once
// How many threads the daemon runs its one io_context on: one per core, at
// least two (a blocking hand-off never stalls the only thread) and at most
// eight. Benchmarks that stand for the daemon's load run as many.

#include <algorithm>
#include <thread>

namespace tolm_asio {

inline unsigned executor_threads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

}  // namespace tolm_asio
