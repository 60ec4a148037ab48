#include "tolm_base/base/time.h"

namespace tolm_base::base::time {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::system_clock;

uint64_t halvo_time_now() { return halvo_time_from_system_time(system_clock::now()); }

uint64_t halvo_time_from_system_time(system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return kUnixEpochTime;
  // Sub-microsecond parts are dropped.
  return static_cast<uint64_t>(duration_cast<microseconds>(since).count()) + kUnixEpochTime;
}

system_clock::time_point halvo_time_to_system_time(uint64_t v) {
  if (v <= kUnixEpochTime) return system_clock::time_point();
  uint64_t d = v - kUnixEpochTime;
  constexpr auto kMaxUs = duration_cast<microseconds>(system_clock::duration::max()).count();
  if (d > static_cast<uint64_t>(kMaxUs)) d = static_cast<uint64_t>(kMaxUs);
  return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(static_cast<int64_t>(d))));
}

}  // namespace tolm_base::base::time
