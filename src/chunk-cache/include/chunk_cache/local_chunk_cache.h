#pragma once
// The chunk cache over weighted directories. Each chunk id belongs to one
// directory, picked by a weighted hash of the id and the directory, so a
// directory's share of chunks follows its weight and the placement is stable
// while the set stays the same. Earlier sets are kept in cache.meta; a chunk
// missing where the current set puts it is looked for where earlier sets put
// it, and moved over.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "chunk_cache/cache_meta.h"
#include "chunk_cache/single_disk_chunk_cache.h"

namespace chunk_cache::local_chunk_cache {

// One configured directory and its size in bytes (the weight is the size in
// whole GiB).
struct CachePathConfig {
  std::filesystem::path path;
  uint64_t size = 0;
};

// A chunk_path_list entry (directory, n) of the configuration: n * 2^31
// bytes, so the directory's weight is 2n. An n too large for 64 bits is
// refused with InvalidParam.
HalvoResult<CachePathConfig> cache_path_from_config(std::filesystem::path dir, uint64_t n);

using DiskList = std::vector<std::pair<std::shared_ptr<SingleDiskChunkCache>, uint32_t>>;

class LocalChunkCache final : public ChunkCache {
 public:
  // The start-up: makes <path>/<name> for every configured path, loads the
  // cache.meta histories, reconciles the configured weights with the last
  // recorded ones (scanning a directory where the rules ask for it), appends
  // a generation when the set changed and writes it to every directory. An
  // empty name is "default". Runs its file work on the blocking pool.
  static Task<std::shared_ptr<LocalChunkCache>> create(std::string name, std::vector<CachePathConfig> paths);
  // The same, blocking.
  static HalvoResult<std::shared_ptr<LocalChunkCache>> create_sync(std::string name,
                                                                  std::vector<CachePathConfig> paths);

  // Walks every directory once and removes the temporary files of staged
  // writes that a crash left behind; returns the bytes the directories hold.
  // As slow as du of the whole cache, so the daemon runs it in the
  // background after start-up rather than in the start-up itself; safe
  // beside writes in progress. Any walk error fails it.
  Task<uint64_t> sweep_stale_temporaries() const;
  HalvoResult<uint64_t> sweep_stale_temporaries_sync() const;

  Task<std::unique_ptr<Chunk>> get_chunk(ChunkId id, ChunkType type) override;
  Task<std::unique_ptr<ChunkMut>> new_chunk(ChunkId id) override;
  Task<void> remove_chunk(ChunkId id) override;
  Task<void> put_chunk(ChunkId id, const Chunk& chunk) override;
  boost::asio::awaitable<bool> exist(ChunkId id) override;
  Task<ChunkMeta> get_chunk_meta(ChunkId id, ChunkType type) override;
  Task<ChunkSource> open_chunk_source(ChunkId id) override;

  // The first directory whose root equals path component by component.
  std::shared_ptr<SingleDiskChunkCache> get_disk_by_path(const std::filesystem::path& path) const;
  // The weighted choice, for reading and for writing (only the error differs).
  HalvoResult<std::shared_ptr<SingleDiskChunkCache>> find_disk(const ChunkId& id) const;
  HalvoResult<std::shared_ptr<SingleDiskChunkCache>> alloc_disk(const ChunkId& id) const;
  // Moves a chunk from where the newest earlier generation that holds it put
  // it into current.
  Task<void> migrate_chunk(ChunkId id, std::shared_ptr<SingleDiskChunkCache> current);

  DiskList disks() const;
  CacheMeta meta() const;
  const std::string& name() const { return name_; }

  // The directories (<path>/<name>) that take chunks and did not exist when
  // the cache was opened: made then, empty (a disk not mounted, or a new
  // one).
  const std::vector<std::filesystem::path>& missing_at_open() const { return missing_at_open_; }
  // The directory where the layout recorded before this open put `id`, so
  // where a stored chunk lies; the current placement when none was
  // recorded; none without a directory.
  std::optional<std::filesystem::path> recorded_place(const ChunkId& id) const;

 private:
  LocalChunkCache(std::string name, std::vector<CachePathConfig> paths)
      : name_(std::move(name)), paths_(std::move(paths)) {}
  HalvoResult<void> load_sync();
  HalvoResult<std::shared_ptr<SingleDiskChunkCache>> choose(const ChunkId& id, const char* none_msg) const;

  mutable std::shared_mutex disks_mu_;
  DiskList disks_;
  mutable std::mutex meta_mu_;
  CacheMeta meta_;
  std::string name_;
  std::vector<CachePathConfig> paths_;
  std::vector<std::filesystem::path> missing_at_open_;
  std::optional<CacheMetaItem> recorded_layout_;
};

// The weight the start-up gives a directory configured with weight c (GiB)
// whose last recorded weight is r; scan() gives the bytes the directory holds
// and runs only where the rules need it. Exposed for tests.
HalvoResult<uint32_t> reconcile_weight(uint32_t c, std::optional<uint32_t> r,
                                       const std::function<HalvoResult<uint64_t>()>& scan);

}  // namespace chunk_cache::local_chunk_cache

namespace chunk_cache {
using local_chunk_cache::CachePathConfig;
using local_chunk_cache::LocalChunkCache;
}  // namespace chunk_cache
