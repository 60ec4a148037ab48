#pragma once
// The asynchronous readers of chunk bytes: what a chunk store hands out for a
// chunk or some of its ranges, and what the proof of a challenge reads its
// samples from. A reader is owned by one task at a time.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tolm_base/base/result.h"
#include "tolm_chunk_lib/seek_from.h"
#include "tolm_chunk_lib/task.h"

namespace tolm_chunk_lib {

class ChunkByteReader {
 public:
  virtual ~ChunkByteReader() = default;
  // Copies at most buf.size() bytes into buf; 0 only at the end (or for an
  // empty buf).
  virtual Task<size_t> read(std::span<uint8_t> buf) = 0;
};

// A reader that can also move its position.
class ChunkSeekReader : public ChunkByteReader {
 public:
  // The new position. A result below 0 or past the u64 range fails with
  // InvalidInput and leaves the position where it was; past the end is fine.
  [[nodiscard]] virtual tolm_base::HalvoResult<uint64_t> seek(SeekFrom from) = 0;
};

}  // namespace tolm_chunk_lib
