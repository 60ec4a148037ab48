#pragma once
// The contracts one kind of the miner's work (a sync, a proof) runs on in
// this process: one task per contract at most, a cap on the tasks at once,
// and after a failed run a wait before the contract's next one, doubling
// from one loop period up to a cap, that its first good run ends. An owner
// gone for good then costs a try per capped wait instead of one per pass.
// Memory only; safe from any thread, its lock held for one look-up or
// change.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "tolm_base/objects/object_id.h"

namespace zel_rivo_revev::revev_challenge {

class ContractRuns {
 public:
  // Waits in seconds; `max_wait_s` below `first_wait_s` counts as it.
  ContractRuns(size_t cap, uint64_t first_wait_s, uint64_t max_wait_s);

  // Takes the contract in (true) unless its task runs, the cap is reached,
  // or its wait after a failed run lasts beyond `now` (a time value, µs).
  bool try_add(const tolm_base::ObjectId& id, uint64_t now);
  // Its task ended: a failed run doubles its wait, a good one drops it.
  void remove(const tolm_base::ObjectId& id, bool succeeded, uint64_t now);
  bool contains(const tolm_base::ObjectId& id) const;
  // Drops the contract's wait (its cause went away); true when it had one.
  bool clear_backoff(const tolm_base::ObjectId& id);

 private:
  struct Backoff {
    uint64_t next_at = 0;  // time value
    uint64_t wait_s = 0;
  };
  const size_t cap_;
  const uint64_t first_wait_s_;
  const uint64_t max_wait_s_;
  mutable std::mutex mu_;
  std::unordered_set<tolm_base::ObjectId> running_;
  std::unordered_map<tolm_base::ObjectId, Backoff> backoff_;
};

}  // namespace zel_rivo_revev::revev_challenge
