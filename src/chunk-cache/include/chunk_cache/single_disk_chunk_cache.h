#pragma once
// Chunks as plain files under one directory, the root. There is no index:
// every operation derives the file's path from the chunk id and asks the file
// system, so the cache is whatever the disk holds.
//
// The file of a chunk whose id text is t (n characters) is
// root/t[n-2..n]/t[n-4..n-2]/t[n-6..n-4]/t[0..n-6]. It holds exactly the
// chunk's bytes; a file of another length is not the chunk (a put replaces
// it, reads refuse it). Files are written under a temporary name and renamed
// into place, so a crash never leaves a short chunk file behind.

#include <filesystem>

#include "chunk_cache/chunk_cache.h"

namespace chunk_cache::local_chunk_cache {

using tolm_chunk_lib::HashValue;

class SingleDiskChunkCache final : public ChunkCache {
 public:
  explicit SingleDiskChunkCache(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // SHA-256 of the root's (lossy UTF-8) text: the directory's key in the
  // weighted choice.
  const HashValue& path_hash() const { return path_hash_; }

  std::filesystem::path chunk_file_path(const ChunkId& id) const;

  Task<std::unique_ptr<Chunk>> get_chunk(ChunkId id, ChunkType type) override;
  Task<std::unique_ptr<ChunkMut>> new_chunk(ChunkId id) override;
  Task<void> remove_chunk(ChunkId id) override;
  Task<void> put_chunk(ChunkId id, const Chunk& chunk) override;
  boost::asio::awaitable<bool> exist(ChunkId id) override;
  Task<ChunkMeta> get_chunk_meta(ChunkId id, ChunkType type) override;
  // The chunk's file, opened on the calling thread: a path lookup and an
  // open, no read (the caller reads the bytes as it sends them).
  Task<ChunkSource> open_chunk_source(ChunkId id) override;

  // The same operations as blocking calls, for the blocking pool.
  HalvoResult<std::unique_ptr<Chunk>> get_chunk_sync(const ChunkId& id, ChunkType type) const;
  HalvoResult<std::unique_ptr<ChunkMut>> new_chunk_sync(const ChunkId& id) const;
  HalvoResult<void> remove_chunk_sync(const ChunkId& id) const;
  HalvoResult<void> put_chunk_sync(const ChunkId& id, const Chunk& chunk) const;
  bool exist_sync(const ChunkId& id) const;
  HalvoResult<ChunkMeta> get_chunk_meta_sync(const ChunkId& id, ChunkType type) const;
  // get_chunk's checks and errors: NotFound without the file, InvalidData
  // for a file of another length.
  HalvoResult<ChunkSource> open_chunk_source_sync(const ChunkId& id) const;

  // Bytes held below a directory, subdirectories included; hidden, backup
  // and editor files ("."-names, "~", ".bak", "#...#") are left out.
  // Temporary files of staged writes that a crash left behind (regular files
  // named as the writers name them, whose writing process is gone, or which
  // predate this process) are removed on the way.
  // Blocking; any walk error fails it.
  static HalvoResult<uint64_t> scan_path_sync(const std::filesystem::path& path);
  static Task<uint64_t> scan_path(std::filesystem::path path);

 private:
  std::filesystem::path root_;
  HashValue path_hash_;
};

}  // namespace chunk_cache::local_chunk_cache

namespace chunk_cache {
using local_chunk_cache::SingleDiskChunkCache;
}  // namespace chunk_cache
