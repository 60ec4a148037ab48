#pragma once
// The chunks whose bytes on disk were found not to give their stored merkle
// data (a challenged leaf read back and checked before it was answered). A
// marked chunk is proved to nobody, served to no reader and fetched again
// from the owner of the contract that found it; the mark goes once the
// chunk is stored and indexed again. Memory only: after a restart a damaged
// chunk is found again when a challenge reaches it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/object_id.h"

namespace zel_revev::local_store {

class DamagedChunks {
 public:
  struct Entry {
    tolm_base::ChunkId chunk;
    // The chunk size its stored tree was built for, and the contract whose
    // owner serves the chunk again.
    uint32_t chunk_size = 0;
    tolm_base::ObjectId contract;
  };

  // True when the chunk was not marked before; a chunk marked already keeps
  // its first entry.
  bool mark(const Entry& entry);
  void clear(const tolm_base::ChunkId& chunk);
  // No lock is taken while nothing is marked: the serving path asks this for
  // every chunk it sends.
  bool contains(const tolm_base::ChunkId& chunk) const;
  std::vector<Entry> list() const;

 private:
  std::atomic<size_t> count_{0};
  mutable std::mutex mu_;
  std::unordered_map<tolm_base::ChunkId, Entry> marked_;
};

}  // namespace zel_revev::local_store
