#pragma once
// LocalChunkStore: the transport's default chunk store. It keeps no data of
// its own: the named-data cache says whether a chunk is held (Ready), the
// tracker where its bytes lie (a whole file, a range of an assembled file).
// Every read is checked against the chunk id before it is answered.
//
// A position whose file is gone or whose bytes are not the chunk's (changed,
// too short) is removed from the tracker; one that failed for a passing
// reason (EMFILE, EIO, permissions) is kept. Positions of other kinds (the
// chunk manager's, a device) are not read here and are left alone.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tolm_util/cache/ndc_store.h"
#include "tolm_util/cache/tracker_cache.h"
#include "tolm_yro/ndn/chunk/chunk_store.h"
#include "tolm_yro/ndn/utils/chunk_file_io.h"

namespace tolm_yro::ndn::utils {

using chunk::ChunkContent;
using chunk::ChunkId;
using chunk::Task;

// The outcome of reading one position: the content, or the error and whether
// the position can never deliver the chunk.
struct FileReadResult {
  tolm_base::HalvoResult<ChunkContent> content;
  bool position_dead = false;
};

// Reads `chunk` from `path` at `offset`: exactly the chunk's length, checked
// against the id. IoError when the file cannot be opened or read or ends
// early, NotFound when the bytes are another chunk's, OutOfLimit for a chunk
// longer than `max_chunk_len` (nothing is read or allocated). Blocking.
[[nodiscard]] FileReadResult read_chunk_from_file_blocking(ChunkFileIo& io, const ChunkId& chunk,
                                                           const std::string& path, uint64_t offset,
                                                           uint64_t max_chunk_len);
// The same into `buf`'s storage (its bytes are overwritten), so a caller
// can choose where the chunk's memory comes from.
[[nodiscard]] FileReadResult read_chunk_into_blocking(ChunkFileIo& io, const ChunkId& chunk, const std::string& path,
                                                      uint64_t offset, uint64_t max_chunk_len,
                                                      std::vector<uint8_t> buf);

class LocalChunkStore final : public chunk::ChunkStore {
 public:
  // `max_chunk_len`: the stack's ndn.max_chunk_len.
  LocalChunkStore(const tolm_util::cache::ndc_store::NdcStore& ndc,
                  const tolm_util::cache::tracker_cache::TrackerCache& tracker, uint64_t max_chunk_len,
                  std::shared_ptr<ChunkFileIo> io = ChunkFileIo::system());

  std::unique_ptr<chunk::ChunkStore> clone_as_reader() const override;
  // True when the cache holds the chunk as Ready.
  boost::asio::awaitable<bool> exists(ChunkId chunk) override;
  // From the first tracked position that delivers it; NotFound "chunk not
  // exists" when none does.
  Task<ChunkContent> get(ChunkId chunk) override;

  // Reads on the blocking pool; see read_chunk_from_file_blocking.
  Task<ChunkContent> read_chunk_from_file(ChunkId chunk, std::filesystem::path path, uint64_t offset) const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace tolm_yro::ndn::utils
