/*
 * Keeps one entry for each chunk marked as damaged, under a mutex. The number of entries is
 * mirrored in an atomic, updated under the same lock, so that contains can answer without locking
 * while nothing is marked.
 */
#include "zel_revev/local_store/damaged_chunks.h"

namespace zel_revev::local_store {

bool DamagedChunks::mark(const Entry& entry) {
  std::lock_guard lock(mu_);
  // A chunk already marked keeps its first entry, and the result is false.
  const bool fresh = marked_.emplace(entry.chunk, entry).second;
  count_.store(marked_.size(), std::memory_order_release);
  return fresh;
}

void DamagedChunks::clear(const tolm_base::ChunkId& chunk) {
  std::lock_guard lock(mu_);
  marked_.erase(chunk);
  count_.store(marked_.size(), std::memory_order_release);
}

bool DamagedChunks::contains(const tolm_base::ChunkId& chunk) const {
  if (count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mu_);
  return marked_.count(chunk) != 0;
}

std::vector<DamagedChunks::Entry> DamagedChunks::list() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  out.reserve(marked_.size());
  for (const auto& [chunk, entry] : marked_) out.push_back(entry);
  return out;
}

}  // namespace zel_revev::local_store
