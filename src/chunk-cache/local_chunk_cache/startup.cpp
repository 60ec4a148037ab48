#include <sys/stat.h>

#include <openssl/crypto.h>

#include <cmath>

#include "chunk_cache/local_chunk_cache.h"
#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"

namespace chunk_cache::local_chunk_cache {

namespace {

constexpr std::string_view kTarget = "chunk_cache::local_chunk_cache";
namespace fs = std::filesystem;
using tolm_chunk_lib::file_util::lossy_text;

uint32_t clamp_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

}  // namespace

HalvoResult<CachePathConfig> cache_path_from_config(fs::path dir, uint64_t n) {
  if (n > (UINT64_MAX >> 31)) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("LocalChunkCache::cache_path_from_config/size error: {} for {} is too large",
                                  n, lossy_text(dir)));
  }
  return CachePathConfig{std::move(dir), n << 31};
}

HalvoResult<uint32_t> reconcile_weight(uint32_t c, std::optional<uint32_t> recorded,
                                       const std::function<HalvoResult<uint64_t>()>& scan) {
  if (!recorded) return c;
  const uint32_t r = *recorded;
  if (c > r) {
    // Grown: take the new figure only when it is well above the old one.
    HALVO_TRY(uint64_t bytes, scan());
    uint64_t grown = (bytes >> 30) + c;
    uint64_t diff = grown - r;
    if (diff >= 50 && static_cast<float>(diff) / static_cast<float>(r) >= 0.2f) return clamp_u32(grown);
    return r;
  }
  // Shrunk: the placement of the chunks already stored stays unless the
  // configured size is a tenth of the record or less and the content
  // disagrees with the record.
  if (c > 10) return r;
  if (static_cast<float>(c) / static_cast<float>(r) > 0.1f) return r;
  HALVO_TRY(uint64_t bytes, scan());
  uint64_t u = bytes >> 30;
  // (r - u) is only formed when it cannot wrap.
  if (u <= r && std::fabs(1.0f - static_cast<float>(r - u) / static_cast<float>(c)) < 0.15f) return r;
  uint64_t sum = u + c;
  uint64_t gap = sum > r ? sum - r : r - sum;
  if (gap < 5) return r;
  return clamp_u32(sum);
}

HalvoResult<void> LocalChunkCache::load_sync() {
  DiskList list;
  std::optional<CacheMeta> best;
  int64_t best_count = -1;
  for (const auto& cfg : paths_) {
    TOLM_INFO(kTarget, "read cache path {} {}", lossy_text(cfg.path), cfg.size);
    fs::path root = cfg.path / name_;
    struct stat st {};
    const bool missing = ::stat(root.c_str(), &st) != 0;
    if (missing) {
      // Not fatal here: the file operations on this root report it.
      if (auto made = tolm_chunk_lib::file_util::create_dirs(root); !made) {
        TOLM_WARN(kTarget, "{}", made.error().msg());
      }
    }
    auto disk = get_disk_by_path(root);
    if (!disk) disk = std::make_shared<SingleDiskChunkCache>(root);
    HALVO_TRY(CacheMeta m, CacheMeta::load(root));
    if (static_cast<int64_t>(m.len()) > best_count) {
      best_count = static_cast<int64_t>(m.len());
      best = std::move(m);
    }
    uint32_t c = static_cast<uint32_t>(cfg.size >> 30);
    if (c >= 2) {
      if (missing) missing_at_open_.push_back(root);
      list.emplace_back(std::move(disk), c);
    }
  }
  if (!best) return {};
  if (const CacheMetaItem* last = best->get(best->len() - 1)) recorded_layout_ = *last;

  CachePathPairs pairs;
  for (auto& entry : list) {
    const fs::path& root = entry.first->root();
    uint32_t& weight = entry.second;
    std::string text = lossy_text(root);
    // The walk costs about as much as du of the directory, so the start
    // makes it only where the weight rules need the figure.
    auto scan = [&root] { return SingleDiskChunkCache::scan_path_sync(root); };
    HALVO_TRY(weight, reconcile_weight(weight, best->weight_in_last(text), scan));
    TOLM_INFO(kTarget, "cache path {} weight {}", text, weight);
    pairs.emplace_back(std::move(text), weight);
  }
  if (!best->is_same_as_last(pairs)) {
    best->push(std::move(pairs));
    TOLM_INFO(kTarget, "chunk cache change.item count {}", best->len());
    for (const auto& entry : list) HALVO_CHECK(best->save(entry.first->root()));
  }
  {
    std::lock_guard lock(meta_mu_);
    meta_ = std::move(*best);
  }
  std::unique_lock lock(disks_mu_);
  disks_ = std::move(list);
  return {};
}

HalvoResult<std::shared_ptr<LocalChunkCache>> LocalChunkCache::create_sync(std::string name,
                                                                          std::vector<CachePathConfig> paths) {
  if (name.empty()) name = "default";
  std::shared_ptr<LocalChunkCache> cache(new LocalChunkCache(std::move(name), std::move(paths)));
  HALVO_CHECK(cache->load_sync());
  return cache;
}

HalvoResult<uint64_t> LocalChunkCache::sweep_stale_temporaries_sync() const {
  uint64_t held = 0;
  for (const auto& entry : disks()) {
    HALVO_TRY(uint64_t bytes, SingleDiskChunkCache::scan_path_sync(entry.first->root()));
    held += bytes;
  }
  return held;
}

Task<uint64_t> LocalChunkCache::sweep_stale_temporaries() const {
  const auto* self = this;
  auto fn = [self] {
    auto r = self->sweep_stale_temporaries_sync();
    OPENSSL_thread_stop();
    return r;
  };
  co_return co_await tolm_asio::run_blocking(std::move(fn));
}

Task<std::shared_ptr<LocalChunkCache>> LocalChunkCache::create(std::string name, std::vector<CachePathConfig> paths) {
  auto* n = &name;
  auto* p = &paths;
  auto fn = [n, p] {
    auto r = create_sync(std::move(*n), std::move(*p));
    // The start-up hashes on a pool thread once; give back OpenSSL's state of
    // that thread now, not at an exit where OpenSSL may be gone first.
    OPENSSL_thread_stop();
    return r;
  };
  co_return co_await tolm_asio::run_blocking(std::move(fn));
}

}  // namespace chunk_cache::local_chunk_cache
