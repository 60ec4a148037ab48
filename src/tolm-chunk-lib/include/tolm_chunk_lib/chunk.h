#pragma once
// Chunk objects: a value that owns, borrows or maps a chunk's bytes, keeps a
// read (and write) position and can name its own id. Every operation finishes
// without waiting, so the interface is plain C++; only opening and creating
// the mapped kinds do blocking file work (run those on the blocking pool).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_chunk_lib/ids.h"
#include "tolm_chunk_lib/seek_from.h"

namespace tolm_chunk_lib::chunk {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using ConstBytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

// Where a chunk's bytes are: a chunk file (with the number of valid bytes
// from its start, when known) or the bytes themselves.
struct MMapChunkMeta {
  std::string path;
  std::optional<uint32_t> len;
  friend bool operator==(const MMapChunkMeta&, const MMapChunkMeta&) = default;
};
struct MemChunkMeta {
  std::vector<uint8_t> data;
  friend bool operator==(const MemChunkMeta&, const MemChunkMeta&) = default;
};
using ChunkMeta = std::variant<MMapChunkMeta, MemChunkMeta>;

using tolm_chunk_lib::SeekFrom;

class Chunk {
 public:
  virtual ~Chunk() = default;
  Chunk() = default;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  // The chunk's storage: the whole buffer or the whole mapping.
  virtual ConstBytes as_slice() const = 0;
  // The id of the first len() bytes of as_slice().
  ChunkId calculate_id() const;
  virtual ChunkMeta get_meta() const = 0;
  virtual uint64_t len() const = 0;
  // Hands the bytes over and leaves the chunk empty.
  virtual std::vector<uint8_t> into_vec() && = 0;

  // Copies from the position up to the data length; 0 at or past the end.
  virtual HalvoResult<size_t> read(MutBytes buf);
  // A position below zero fails with "seek failed" and leaves it unchanged.
  virtual HalvoResult<uint64_t> seek(SeekFrom to);
  uint64_t position() const { return pos_; }

 protected:
  // The bound of reads and seeks from the end.
  virtual uint64_t data_len() const = 0;
  uint64_t pos_ = 0;
};

class ChunkMut : public Chunk {
 public:
  // Position and data length back to 0; the bytes stay.
  virtual HalvoResult<void> reset() = 0;
  // Writes what fits before the end of the storage; it never grows.
  virtual HalvoResult<size_t> write(ConstBytes data) = 0;
  virtual HalvoResult<void> flush() = 0;
};

}  // namespace tolm_chunk_lib::chunk

namespace tolm_chunk_lib {
using chunk::Chunk;
using chunk::ChunkMeta;
using chunk::ChunkMut;
using chunk::MemChunkMeta;
using chunk::MMapChunkMeta;
}  // namespace tolm_chunk_lib
