/*
 * Spreads chunks over several directories by a weighted score of chunk id and directory path hash,
 * so no table of placements is kept. Reads ask the directory that the current layout picks; on
 * NotFound they search the earlier generations, newest first, and move the chunk to its current
 * place. Writes go to the current place, and a removal deletes an earlier copy without moving it.
 * The disk list and the history each have their own lock, released before a coroutine suspends:
 * callers work on shared pointers and copies.
 */
#include "chunk_cache/local_chunk_cache.h"

#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"
#include "weighted.h"

namespace chunk_cache::local_chunk_cache {

namespace {

constexpr std::string_view kTarget = "chunk_cache::local_chunk_cache";
namespace fs = std::filesystem;

// Paths compared component by component, so "a//b" and "a/b/" equal "a/b".
bool same_path(const fs::path& a, const fs::path& b) {
  // A trailing slash gives std::filesystem an empty last component; stepping over it lets "a/b/"
  // match "a/b".
  auto next = [](fs::path::const_iterator it, fs::path::const_iterator end) {
    while (it != end && it->empty()) ++it;
    return it;
  };
  auto ia = next(a.begin(), a.end()), ib = next(b.begin(), b.end());
  while (ia != a.end() && ib != b.end()) {
    if (*ia != *ib) return false;
    ia = next(++ia, a.end());
    ib = next(++ib, b.end());
  }
  // Both must end together, or "a" would equal "a/b".
  return ia == a.end() && ib == b.end();
}

// The choice within an earlier generation: directories built afresh from the
// recorded texts; no shortcut for a single entry.
std::shared_ptr<SingleDiskChunkCache> choose_in(const CacheMetaItem& gen, const ChunkId& id) {
  const std::pair<std::string, uint32_t>* best = nullptr;
  double best_score = kNoScore;
  for (const auto& entry : gen.paths) {
    std::string_view text = entry.first;
    // The same hash of the root's text that a live directory carries as its path_hash, so an old
    // generation picks the directory it picked when it was current.
    auto key = tolm_chunk_lib::hash_data({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    double s = placement_score(id, key, entry.second);
    if (s > best_score) {
      best_score = s;
      best = &entry;
    }
  }
  if (best == nullptr) return nullptr;
  return std::make_shared<SingleDiskChunkCache>(fs::path(best->first));
}

}  // namespace

std::shared_ptr<SingleDiskChunkCache> LocalChunkCache::get_disk_by_path(const fs::path& path) const {
  std::shared_lock lock(disks_mu_);
  for (const auto& [disk, weight] : disks_) {
    if (same_path(disk->root(), path)) return disk;
  }
  return nullptr;
}

HalvoResult<std::shared_ptr<SingleDiskChunkCache>> LocalChunkCache::choose(const ChunkId& id,
                                                                          const char* none_msg) const {
  std::shared_lock lock(disks_mu_);
  // A single directory takes each id whatever its weight, so no score is computed.
  if (disks_.size() == 1) return disks_.front().first;
  const std::shared_ptr<SingleDiskChunkCache>* best = nullptr;
  double best_score = kNoScore;
  for (const auto& [disk, weight] : disks_) {
    double s = placement_score(id, disk->path_hash(), weight);
    // On a tie the earlier directory stays, so the order of the list matters there.
    if (s > best_score) {
      best_score = s;
      best = &disk;
    }
  }
  // Reached with no directories, or when no score rises above kNoScore.
  if (best == nullptr) return HalvoError(HalvoErrorCode::NotFound, none_msg);
  return *best;
}

HalvoResult<std::shared_ptr<SingleDiskChunkCache>> LocalChunkCache::find_disk(const ChunkId& id) const {
  return choose(id, "not find chunk cache");
}

HalvoResult<std::shared_ptr<SingleDiskChunkCache>> LocalChunkCache::alloc_disk(const ChunkId& id) const {
  return choose(id, "not alloc chunk cache");
}

std::optional<std::filesystem::path> LocalChunkCache::recorded_place(const ChunkId& id) const {
  // A recorded layout takes precedence over the current one. The answer is where the chunk
  // belongs, not proof that its file is there.
  if (recorded_layout_) {
    auto disk = choose_in(*recorded_layout_, id);
    if (!disk) return std::nullopt;
    return disk->root();
  }
  auto disk = find_disk(id);
  if (!disk.ok()) return std::nullopt;
  return (*disk)->root();
}

DiskList LocalChunkCache::disks() const {
  std::shared_lock lock(disks_mu_);
  return disks_;
}

CacheMeta LocalChunkCache::meta() const {
  std::lock_guard lock(meta_mu_);
  return meta_;
}

Task<void> LocalChunkCache::migrate_chunk(ChunkId id, std::shared_ptr<SingleDiskChunkCache> current) {
  CacheMeta history = meta();
  // The last generation is skipped, as the caller has already asked the current directory. With 4
  // generations g runs 2, 1, 0; with fewer than 2 the body never runs and the result is NotFound.
  for (size_t g = history.len() >= 2 ? history.len() - 1 : 0; g-- > 0;) {
    auto old = choose_in(*history.get(g), id);
    if (!old) continue;
    auto chunk = co_await old->get_chunk(id, ChunkType::MMap);
    // Any failure, not just NotFound, passes on to the next older generation.
    if (!chunk) continue;
    // The new copy must be in place before the old file goes: if the put fails, its error returns
    // here and the chunk stays where it was.
    HALVO_CO_CHECK(co_await current->put_chunk(id, **chunk));
    (*chunk).reset();
    TOLM_INFO(kTarget, "moved chunk {} from {} to {}", tolm_chunk_lib::chunk_id_text(id),
              tolm_chunk_lib::file_util::lossy_text(old->root()),
              tolm_chunk_lib::file_util::lossy_text(current->root()));
    co_return co_await old->remove_chunk(id);
  }
  co_return HalvoError(HalvoErrorCode::NotFound, "not find");
}

Task<std::unique_ptr<Chunk>> LocalChunkCache::get_chunk(ChunkId id, ChunkType type) {
  HALVO_CO_TRY(auto disk, find_disk(id));
  auto r = co_await disk->get_chunk(id, type);
  // Only NotFound starts a search. Other errors, such as InvalidData for a file of the wrong
  // length, go straight to the caller.
  if (r.ok() || r.error().code() != HalvoErrorCode::NotFound) co_return r;
  HALVO_CO_CHECK(co_await migrate_chunk(id, disk));
  // Read again from the current directory, because the migration mapped the old file and the
  // caller may want another type.
  co_return co_await disk->get_chunk(id, type);
}

Task<ChunkSource> LocalChunkCache::open_chunk_source(ChunkId id) {
  HALVO_CO_TRY(auto disk, find_disk(id));
  auto r = disk->open_chunk_source_sync(id);
  if (r.ok() || r.error().code() != HalvoErrorCode::NotFound) co_return r;
  HALVO_CO_CHECK(co_await migrate_chunk(id, disk));
  co_return disk->open_chunk_source_sync(id);
}

Task<ChunkMeta> LocalChunkCache::get_chunk_meta(ChunkId id, ChunkType type) {
  HALVO_CO_TRY(auto disk, find_disk(id));
  auto r = co_await disk->get_chunk_meta(id, type);
  if (r.ok() || r.error().code() != HalvoErrorCode::NotFound) co_return r;
  HALVO_CO_CHECK(co_await migrate_chunk(id, disk));
  co_return co_await disk->get_chunk_meta(id, type);
}

Task<std::unique_ptr<ChunkMut>> LocalChunkCache::new_chunk(ChunkId id) {
  HALVO_CO_TRY(auto disk, alloc_disk(id));
  co_return co_await disk->new_chunk(id);
}

Task<void> LocalChunkCache::put_chunk(ChunkId id, const Chunk& chunk) {
  HALVO_CO_TRY(auto disk, alloc_disk(id));
  co_return co_await disk->put_chunk(id, chunk);
}

boost::asio::awaitable<bool> LocalChunkCache::exist(ChunkId id) {
  auto disk = find_disk(id);
  if (!disk) co_return false;
  if (co_await (*disk)->exist(id)) co_return true;
  // Asking can therefore copy a file, and a failed move reads as false.
  auto moved = co_await migrate_chunk(id, *disk);
  co_return moved.ok();
}

Task<void> LocalChunkCache::remove_chunk(ChunkId id) {
  HALVO_CO_TRY(auto disk, find_disk(id));
  // exist decides here because removing an absent chunk also succeeds, so the result of a remove
  // would not show that an older copy is left.
  if (co_await disk->exist(id)) co_return co_await disk->remove_chunk(id);
  CacheMeta history = meta();
  for (size_t g = history.len() >= 2 ? history.len() - 1 : 0; g-- > 0;) {
    auto old = choose_in(*history.get(g), id);
    if (old && co_await old->exist(id)) co_return co_await old->remove_chunk(id);
  }
  // Nowhere whole: clear a partial file where the chunk belongs, if any.
  co_return co_await disk->remove_chunk(id);
}

}  // namespace chunk_cache::local_chunk_cache
