#pragma once
// Reading byte ranges of stored chunks, as the proof of a challenge needs
// them: the reader is asked for ranges of one chunk and answers with a
// reader of those bytes in order. This is the plain form; the asynchronous
// one is in async_proof.h.

#include <cstdint>
#include <memory>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_chunk_lib/byte_range.h"

namespace tolm_rivo_client {

using tolm_chunk_lib::ByteRange;

class RangeReader {
 public:
  virtual ~RangeReader() = default;
  // Up to buf.size() bytes into buf; 0 only at the end of the ranges.
  [[nodiscard]] virtual tolm_base::HalvoResult<size_t> read(tolm_base::codec::raw::MutBytes buf) = 0;
};

class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  // What a range past the end of the chunk gives is the reader's affair, so
  // long as it is the bytes or an error.
  [[nodiscard]] virtual tolm_base::HalvoResult<std::unique_ptr<RangeReader>> read_ranges(
      const tolm_base::objects::chunk::ChunkId& id, std::vector<ByteRange> ranges) = 0;
};

}  // namespace tolm_rivo_client
