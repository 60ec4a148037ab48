#pragma once
// cache.meta: the history of the cache's directory sets, one generation per
// change, each naming every directory's root text and weight (GiB) and
// chained to the one before by its hash. A chunk stored under an earlier set
// is found through it. The file is the raw encoding of the generation list:
//   count prefix, then per generation: hash flag (1 = present), [32-byte
//   hash], pair count prefix, pairs of (u16 length + UTF-8 root text, u32).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_chunk_lib/file_util.h"
#include "tolm_chunk_lib/ids.h"

namespace chunk_cache::local_chunk_cache {

using tolm_base::HalvoResult;
using tolm_chunk_lib::HashValue;

using CachePathPairs = std::vector<std::pair<std::string, uint32_t>>;

struct CacheMetaItem {
  std::optional<HashValue> prev_hash;
  CachePathPairs paths;
  HALVO_RAW_FIELDS(prev_hash, paths)

  // SHA-256 of this generation's bytes as the file holds them.
  HashValue hash() const;
  friend bool operator==(const CacheMetaItem&, const CacheMetaItem&) = default;
};

class CacheMeta {
 public:
  static constexpr std::string_view kFileName = "cache.meta";

  CacheMeta() = default;

  // Reads dir/cache.meta; no file is an empty history. A file that cannot be
  // read or decoded is an error (and the caller stops: nothing is guessed).
  static HalvoResult<CacheMeta> load(const std::filesystem::path& dir);
  // Replaces dir/cache.meta atomically: an interrupted save leaves the
  // previous file whole.
  HalvoResult<void> save(const std::filesystem::path& dir,
                         const tolm_chunk_lib::file_util::AtomicWriteOptions& options = {}) const;

  // Appends a generation chained to the current last one.
  void push(CachePathPairs pairs);
  // The last generation holds exactly these pairs (in any order).
  bool is_same_as_last(const CachePathPairs& pairs) const;
  std::optional<uint32_t> weight_in_last(std::string_view path_text) const;

  size_t len() const { return items_.size(); }
  const CacheMetaItem* get(size_t index) const { return index < items_.size() ? &items_[index] : nullptr; }
  const std::vector<CacheMetaItem>& items() const { return items_; }

  HalvoResult<std::vector<uint8_t>> encode() const;
  static HalvoResult<CacheMeta> decode(std::span<const uint8_t> bytes);

 private:
  std::vector<CacheMetaItem> items_;
};

}  // namespace chunk_cache::local_chunk_cache

namespace chunk_cache {
using local_chunk_cache::CacheMeta;
using local_chunk_cache::CacheMetaItem;
}  // namespace chunk_cache
