/*
 * Stores each chunk as one file under a root directory, at a path derived from the id's text. A
 * file counts as the chunk only when its length equals the length in the id; the content is not
 * hashed here. The _sync methods do the disk work and take no lock, so readers measure again what
 * they opened or read, in case the file changed after the first check. Writers make the folders
 * first, then publish a whole file and sync the new folders into their parents. The coroutine
 * forms run the _sync ones on the blocking pool, except open_chunk_source, which runs in place.
 */
#include "chunk_cache/single_disk_chunk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"
#include "tolm_chunk_lib/file_util.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_chunk_lib/mmap_chunk.h"

namespace chunk_cache::local_chunk_cache {

namespace {

constexpr std::string_view kTarget = "chunk_cache::local_chunk_cache";
namespace fs = std::filesystem;
namespace fu = tolm_chunk_lib::file_util;
using fu::lossy_text;
using tolm_chunk_lib::MemChunk;
using tolm_chunk_lib::MMapChunk;
using tolm_chunk_lib::MMapChunkMut;

// The file's length, or nothing when its metadata cannot be read.
std::optional<uint64_t> file_len(const fs::path& p) {
  struct stat st {};
  // Any failure of stat gives nothing, not only a missing file, so callers treat a file they may
  // not reach as absent.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string pos(const char* file, int line) { return fmt::format("{}:{}", file, line); }
// A macro, so that __FILE__ and __LINE__ are those of the line using it; taken inside the function
// they would name the function itself.
#define TOLM_POS() pos(__FILE__, __LINE__)

// Logs the error as well as building it, so callers return the result without a log line of their
// own. InvalidData tells a file of the wrong length apart from a missing one, and op names the
// calling method in the text.
HalvoError length_mismatch(const ChunkId& id, const fs::path& path, uint64_t got, const char* op) {
  std::string msg = fmt::format(
      "SingleDiskChunkCache::{}/len error: chunk file length differs from the chunk's! chunk={}, file={}, "
      "expect={}, got={}",
      op, tolm_chunk_lib::chunk_id_text(id), lossy_text(path), tolm_chunk_lib::chunk_id_len(id), got);
  TOLM_ERROR(kTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::InvalidData, std::move(msg));
}

}  // namespace

SingleDiskChunkCache::SingleDiskChunkCache(fs::path root)
    : root_(std::move(root)) {
  std::string text = lossy_text(root_);
  // The hash covers the text of the root, not the raw path. Nothing on disk is touched here: the
  // root is made by the first put or new chunk.
  path_hash_ = tolm_chunk_lib::hash_data(
      {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Takes the three folder names from the end of the text, last pair first, and leaves the rest as
// the file name: "abcdefghijkl" gives kl/ij/gh/abcdef. Every method finds its file through this
// path, so another split would hide the chunks already stored.
fs::path SingleDiskChunkCache::chunk_file_path(const ChunkId& id) const {
  std::string t = tolm_chunk_lib::chunk_id_text(id);
  size_t n = t.size();
  // Seven characters is the least that leaves a file name after the three pairs. With six the name
  // would be empty, and with fewer n - 6 would wrap around.
  if (n < 7) return root_ / t;  // only for ids that are not chunk ids at all
  return root_ / t.substr(n - 2, 2) / t.substr(n - 4, 2) / t.substr(n - 6, 2) / t.substr(0, n - 6);
}

HalvoResult<std::unique_ptr<Chunk>> SingleDiskChunkCache::get_chunk_sync(const ChunkId& id,
                                                                        ChunkType type) const {
  std::string id_text = tolm_chunk_lib::chunk_id_text(id);
  TOLM_INFO(kTarget, "SingleDiskChunkCache get_chunk {}", id_text);
  fs::path path = chunk_file_path(id);
  auto size = file_len(path);
  if (!size) {
    std::string msg = fmt::format("get chunk's file but not exist! chunk={}, file={}", id_text, lossy_text(path));
    TOLM_WARN(kTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::NotFound, std::move(msg));
  }
  uint32_t want = tolm_chunk_lib::chunk_id_len(id);
  // Checked before the file is mapped or read, so a file of the wrong size costs one stat and none
  // of its bytes are loaded.
  if (*size != want) return length_mismatch(id, path, *size, "get_chunk");
  if (is_mmap(type)) {
    HALVO_TRY(auto chunk, MMapChunk::open(path, want));
    // The file may have been replaced between the check and the open.
    if (chunk->len() != want) return length_mismatch(id, path, chunk->len(), "get_chunk");
    return std::unique_ptr<Chunk>(std::move(chunk));
  }
  auto bytes = fu::read_file(path);
  if (!bytes) {
    std::string msg = fmt::format("open chunk's file error! chunk={}, file={}, {}", id_text, lossy_text(path),
                                  bytes.error().msg());
    TOLM_ERROR(kTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::IoError, std::move(msg));
  }
  // The read came after the stat, so the bytes themselves are measured too: a file cut or replaced
  // in between is refused here.
  if (bytes->size() != want) return length_mismatch(id, path, bytes->size(), "get_chunk");
  return std::unique_ptr<Chunk>(std::make_unique<MemChunk>(std::move(*bytes)));
}

// Opens first and measures the descriptor, not the path, so the length checked belongs to the very
// file handed out even if the path is replaced meanwhile. That is why, unlike get_chunk_sync, one
// check is enough.
HalvoResult<ChunkSource> SingleDiskChunkCache::open_chunk_source_sync(const ChunkId& id) const {
  // The id's text costs more than the open: made only for a line written.
  if (tolm_base::log::level_enabled(tolm_base::log::LogLevel::Info)) {
    TOLM_INFO(kTarget, "SingleDiskChunkCache get_chunk {}", tolm_chunk_lib::chunk_id_text(id));
  }
  fs::path path = chunk_file_path(id);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Kept at once, since the calls below may overwrite errno.
    int err = errno;
    // ENOTDIR means a part of the path is a plain file, so the chunk cannot be there either; both
    // count as missing, while other errors are reported as Failed.
    if (err == ENOENT || err == ENOTDIR) {
      std::string msg = fmt::format("get chunk's file but not exist! chunk={}, file={}",
                                    tolm_chunk_lib::chunk_id_text(id), lossy_text(path));
      TOLM_WARN(kTarget, "{}", msg);
      return HalvoError(HalvoErrorCode::NotFound, std::move(msg));
    }
    auto e = TOLM_FILE_ERROR(err, "open", path);
    TOLM_ERROR(kTarget, "{}", e.msg());
    return fu::recode(std::move(e), HalvoErrorCode::Failed);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Built before the close, which may change errno.
    auto e = TOLM_FILE_ERROR_S(errno, "get", path, " meta");
    ::close(fd);
    TOLM_ERROR(kTarget, "{}", e.msg());
    return fu::recode(std::move(e), HalvoErrorCode::Failed);
  }
  uint32_t want = tolm_chunk_lib::chunk_id_len(id);
  if (static_cast<uint64_t>(st.st_size) != want) {
    ::close(fd);
    return length_mismatch(id, path, static_cast<uint64_t>(st.st_size), "get_chunk");
  }
  // The failure branches above close the descriptor themselves; from here on it goes with the
  // ChunkSource.
  return ChunkSource::from_file(fd, want);
}

// Hands back a writer rather than a finished file. A whole chunk already in place is an error
// here, whereas put_chunk_sync takes it as success.
HalvoResult<std::unique_ptr<ChunkMut>> SingleDiskChunkCache::new_chunk_sync(const ChunkId& id) const {
  fs::path path = chunk_file_path(id);
  // The folders made here are synced into their parents once the chunk is
  // published (one journal commit with the chunk's own).
  std::vector<fs::path> new_dirs;
  if (auto made = fu::create_dirs(path.parent_path(), fu::kDirMode, &new_dirs); !made) {
    TOLM_ERROR(kTarget, "{}", made.error().msg());
    return fu::recode(std::move(made).error(), HalvoErrorCode::Failed);
  }
  TOLM_INFO(kTarget, "new chunk {}", lossy_text(path));
  // Only a whole chunk counts as present; a file of another length is
  // replaced when the new one is complete.
  if (file_len(path) == std::optional<uint64_t>(tolm_chunk_lib::chunk_id_len(id))) {
    std::string msg = fmt::format("[{}] file {} exist", TOLM_POS(), lossy_text(path));
    TOLM_ERROR(kTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::AlreadyExists, std::move(msg));
  }
  // The list of new folders goes along with the writer, because they may be synced only once it
  // has published the file.
  HALVO_TRY(auto writer, MMapChunkMut::create_staged(path, tolm_chunk_lib::chunk_id_len(id), std::move(new_dirs)));
  return std::unique_ptr<ChunkMut>(std::move(writer));
}

HalvoResult<void> SingleDiskChunkCache::remove_chunk_sync(const ChunkId& id) const {
  fs::path path = chunk_file_path(id);
  // Removing a chunk that is not there succeeds, so a removal can be repeated. The folders stay,
  // even when they become empty.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  // A chunk that stays on disk while its owner thinks it gone is a leak the
  // caller must hear about.
  auto e = TOLM_FILE_ERROR(errno, "remove", path);
  TOLM_ERROR(kTarget, "{}", e.msg());
  return fu::recode(std::move(e), HalvoErrorCode::Failed);
}

HalvoResult<void> SingleDiskChunkCache::put_chunk_sync(const ChunkId& id, const Chunk& chunk) const {
  uint32_t want = tolm_chunk_lib::chunk_id_len(id);
  auto data = chunk.as_slice();
  // Done before any folder is made, so a refused put leaves no trace on disk. The second test
  // keeps first(want) below within the slice.
  if (chunk.len() != want || data.size() < want) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("SingleDiskChunkCache::put_chunk/chunk error: chunk length {} differs from the "
                                  "id's length {}, chunk={}",
                                  chunk.len(), want, tolm_chunk_lib::chunk_id_text(id)));
  }
  fs::path path = chunk_file_path(id);
  std::vector<fs::path> new_dirs;
  if (auto made = fu::create_dirs(path.parent_path(), fu::kDirMode, &new_dirs); !made) {
    TOLM_ERROR(kTarget, "{}", made.error().msg());
    return fu::recode(std::move(made).error(), HalvoErrorCode::Failed);
  }
  TOLM_INFO(kTarget, "put chunk {}", lossy_text(path));
  if (auto have = file_len(path)) {
    // A file of the right length is taken as the chunk and left untouched; its bytes are not
    // compared with the new ones.
    if (*have == want) {
      TOLM_INFO(kTarget, "[{}] file {} exist", TOLM_POS(), lossy_text(path));
      return {};
    }
    TOLM_WARN(kTarget, "[{}] file {} has length {}, not the chunk's {}: replacing it", TOLM_POS(),
              lossy_text(path), *have, want);
  }
  // The slice may be longer than the chunk, so just the id's length is written.
  if (auto w = fu::write_file_atomic(path, data.first(want)); !w) {
    TOLM_ERROR(kTarget, "{}", w.error().msg());
    return fu::recode(std::move(w).error(), HalvoErrorCode::Failed);
  }
  // The new folders, synced into their parents after the chunk itself.
  if (auto s = fu::sync_parents(new_dirs); !s) {
    TOLM_ERROR(kTarget, "{}", s.error().msg());
    return fu::recode(std::move(s).error(), HalvoErrorCode::Failed);
  }
  TOLM_INFO(kTarget, "put chunk {} complete", lossy_text(path));
  return {};
}

bool SingleDiskChunkCache::exist_sync(const ChunkId& id) const {
  // False for a missing file, one whose metadata cannot be read and one of another length: an
  // empty optional never equals the wanted length.
  return file_len(chunk_file_path(id)) == std::optional<uint64_t>(tolm_chunk_lib::chunk_id_len(id));
}

HalvoResult<ChunkMeta> SingleDiskChunkCache::get_chunk_meta_sync(const ChunkId& id, ChunkType type) const {
  TOLM_INFO(kTarget, "SingleDiskChunkCache get_chunk {}", tolm_chunk_lib::chunk_id_text(id));
  fs::path path = chunk_file_path(id);
  auto size = file_len(path);
  if (!size) {
    return HalvoError(HalvoErrorCode::NotFound, fmt::format("[{}] file {} not exist", TOLM_POS(), lossy_text(path)));
  }
  uint32_t want = tolm_chunk_lib::chunk_id_len(id);
  if (*size != want) return length_mismatch(id, path, *size, "get_chunk_meta");
  // The mapped form carries just the path and opens nothing, so the length check above is the only
  // one; the in-memory form below carries the bytes.
  if (is_mmap(type)) return ChunkMeta(tolm_chunk_lib::MMapChunkMeta{lossy_text(path), std::nullopt});
  auto bytes = fu::read_file(path);
  if (!bytes) {
    TOLM_ERROR(kTarget, "{}", bytes.error().msg());
    return fu::recode(std::move(bytes).error(), HalvoErrorCode::Failed);
  }
  if (bytes->size() != want) return length_mismatch(id, path, bytes->size(), "get_chunk_meta");
  return ChunkMeta(tolm_chunk_lib::MemChunkMeta{std::move(*bytes)});
}

// The asynchronous forms: one hop to the blocking pool per operation. The
// callers await them, so this object and the borrowed chunk outlive the work.

Task<std::unique_ptr<Chunk>> SingleDiskChunkCache::get_chunk(ChunkId id, ChunkType type) {
  auto fn = [this, id, type] { return get_chunk_sync(id, type); };
  co_return co_await tolm_asio::run_blocking(std::move(fn));
}

Task<std::unique_ptr<ChunkMut>> SingleDiskChunkCache::new_chunk(ChunkId id) {
  auto fn = [this, id] { return new_chunk_sync(id); };
  co_return co_await tolm_asio::run_blocking(std::move(fn));
}

Task<void> SingleDiskChunkCache::remove_chunk(ChunkId id) {
  auto fn = [this, id] { return remove_chunk_sync(id); };
  co_return co_await tolm_asio::run_blocking(std::move(fn));
}

Task<void> SingleDiskChunkCache::put_chunk(ChunkId id, const Chunk& chunk) {
  // A pointer, so that the closure does not copy the chunk. It must stay valid until the pool has
  // finished the write.
  const Chunk* c = &chunk;
  auto fn = [this, id, c] { return put_chunk_sync(id, *c); };
  co_return co_await tolm_asio::run_blocking(std::move(fn));
}

boost::asio::awaitable<bool> SingleDiskChunkCache::exist(ChunkId id) {
  auto fn = [this, id] { return HalvoResult<bool>(exist_sync(id)); };
  auto r = co_await tolm_asio::run_blocking(std::move(fn));
  // A bool has no room for an error, so a failed run on the pool reads as "not there".
  co_return r.ok() && *r;
}

Task<ChunkMeta> SingleDiskChunkCache::get_chunk_meta(ChunkId id, ChunkType type) {
  auto fn = [this, id, type] { return get_chunk_meta_sync(id, type); };
  co_return co_await tolm_asio::run_blocking(std::move(fn));
}

// No hop to the pool: the open and fstat run on the calling coroutine's own thread, which they
// hold up for as long as they take.
Task<ChunkSource> SingleDiskChunkCache::open_chunk_source(ChunkId id) { co_return open_chunk_source_sync(id); }

Task<uint64_t> SingleDiskChunkCache::scan_path(fs::path path) {
  // The path was passed by value and lives in this coroutine's frame, which stays until the
  // awaited work is done, so the pointer remains valid.
  const fs::path* p = &path;  // no owning capture (see LocalChunkCache::create)
  auto fn = [p] { return scan_path_sync(*p); };
  co_return co_await tolm_asio::run_blocking(std::move(fn));
}

}  // namespace chunk_cache::local_chunk_cache
