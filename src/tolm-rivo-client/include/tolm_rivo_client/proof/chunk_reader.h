#pragma once
// Reading byte ranges of stored chunks, as the proof of a challenge needs
// them: the reader is asked for ranges of one chunk and answers with a
// reader of those bytes in order. It works on the caller's executor: the
// miner's store answers range reads without blocking it.

#include <memory>
#include <vector>

#include "tolm_base/objects/chunk_id.h"
#include "tolm_chunk_lib/byte_range.h"
#include "tolm_chunk_lib/byte_reader.h"

namespace tolm_rivo_client {

using tolm_chunk_lib::ByteRange;
using tolm_chunk_lib::ChunkByteReader;
using tolm_chunk_lib::Task;

class AsyncChunkReader {
 public:
  virtual ~AsyncChunkReader() = default;
  // A reader of the ranges' bytes, in order. What a range past the end of
  // the chunk gives is the reader's affair, so long as it is the bytes or an
  // error.
  virtual Task<std::unique_ptr<ChunkByteReader>> read_ranges(tolm_base::objects::chunk::ChunkId id,
                                                             std::vector<ByteRange> ranges) = 0;
};

}  // namespace tolm_rivo_client
