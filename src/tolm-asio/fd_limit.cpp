/*
 * Reads and raises the process's soft limit on open descriptors, and derives a connection cap from
 * such a limit.
 */
#include "tolm_asio/fd_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace tolm_asio {

uint64_t open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(r.rlim_cur);
}

uint64_t raise_open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  // Read again, so a refused raise reports the limit still in force.
  return open_file_limit();
}

size_t connection_cap_for(uint64_t limit, size_t ceiling) {
  const uint64_t half = limit / 2;
  // A ceiling under 16 is lifted to 16, since std::clamp needs low <= high: limit 1024 with
  // ceiling 100 gives 100, limit 20 gives 16.
  return static_cast<size_t>(std::clamp<uint64_t>(half, 16, std::max<uint64_t>(ceiling, 16)));
}

}  // namespace tolm_asio
