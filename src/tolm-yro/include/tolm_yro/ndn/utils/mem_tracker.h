#pragma once
// MemTracker: the named-data cache and the tracker of a transport opened
// without stores of its own, one table of chunks kept in memory. It answers
// the same contract as the object stack's MySQL stores; where it cannot (it
// keeps no files, directions, flags or times) it answers empty.
//
// The table is bounded: past `max_entries` records a new chunk is refused
// with OutOfLimit. Nothing is evicted, so a chunk with positions is never
// lost to make room.

#include <cstddef>
#include <memory>

#include "tolm_util/cache/ndc_store.h"
#include "tolm_util/cache/tracker_cache.h"

namespace tolm_yro::ndn::utils {

struct MemTrackerSettings {
  // The stack's ndn.mem_tracker.max_entries.
  uint64_t max_entries = 0;
};

class MemTracker {
 public:
  explicit MemTracker(MemTrackerSettings settings);

  // Handles to the same table, as cache and as tracker.
  std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> clone_as_ndc() const;
  std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> clone_as_tracker() const;

  size_t size() const;

  struct Table;

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace tolm_yro::ndn::utils
