/*
 * Keeps a directory's history of layouts: a list of generations, each a set of path texts with
 * weights plus the hash of the generation before it. load and save move the whole list between
 * memory and one file, push extends it, and the two lookups at the end consult the newest
 * generation alone.
 */
#include "chunk_cache/cache_meta.h"

#include <sys/stat.h>

#include <algorithm>

namespace chunk_cache::local_chunk_cache {

namespace fs = std::filesystem;
namespace raw = tolm_base::codec::raw;

HashValue CacheMetaItem::hash() const {
  // Our own value: measuring and encoding it cannot fail.
  auto bytes = raw::to_vec(*this);
  return tolm_chunk_lib::hash_data(bytes.ok() ? std::span<const uint8_t>(*bytes) : std::span<const uint8_t>());
}

HalvoResult<std::vector<uint8_t>> CacheMeta::encode() const { return raw::to_vec(items_); }

HalvoResult<CacheMeta> CacheMeta::decode(std::span<const uint8_t> bytes) {
  // Bytes after the last generation are left alone.
  HALVO_TRY(auto d, raw::decode<std::vector<CacheMetaItem>>(bytes));
  CacheMeta m;
  m.items_ = std::move(d.first);
  return m;
}

HalvoResult<CacheMeta> CacheMeta::load(const fs::path& dir) {
  fs::path file = dir / kFileName;
  struct stat st {};
  // A file that stat cannot reach counts as an empty history; one that is there but does not
  // decode is an error.
  if (::stat(file.c_str(), &st) != 0) return CacheMeta();
  HALVO_TRY(auto bytes, tolm_chunk_lib::file_util::read_file(file));
  return decode(bytes);
}

HalvoResult<void> CacheMeta::save(const fs::path& dir,
                                  const tolm_chunk_lib::file_util::AtomicWriteOptions& options) const {
  HALVO_TRY(auto bytes, encode());
  return tolm_chunk_lib::file_util::write_file_atomic(dir / kFileName, bytes, options);
}

void CacheMeta::push(CachePathPairs pairs) {
  CacheMetaItem item;
  // Hashed before the push_back below, while back() is still the previous generation. The first
  // generation gets no hash.
  if (!items_.empty()) item.prev_hash = items_.back().hash();
  item.paths = std::move(pairs);
  items_.push_back(std::move(item));
}

bool CacheMeta::is_same_as_last(const CachePathPairs& pairs) const {
  if (items_.empty()) return false;
  const auto& last = items_.back().paths;
  // Without the length check, an added directory would go unnoticed, since the recorded pairs are
  // all still found.
  if (last.size() != pairs.size()) return false;
  return std::all_of(last.begin(), last.end(), [&](const auto& p) {
    return std::find(pairs.begin(), pairs.end(), p) != pairs.end();
  });
}

std::optional<uint32_t> CacheMeta::weight_in_last(std::string_view path_text) const {
  if (items_.empty()) return std::nullopt;
  for (const auto& [text, weight] : items_.back().paths) {
    if (text == path_text) return weight;
  }
  return std::nullopt;
}

}  // namespace chunk_cache::local_chunk_cache
