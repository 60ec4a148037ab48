#pragma once
// The asynchronous chunk reader and the proof made over it, for callers on
// the executor: the chunk cache answers range reads without blocking it.

#include <memory>
#include <vector>

#include "tolm_chunk_lib/byte_reader.h"
#include "tolm_rivo_client/proof/proof_object.h"

namespace tolm_rivo_client {

using tolm_chunk_lib::ChunkByteReader;
using tolm_chunk_lib::Task;

class AsyncChunkReader {
 public:
  virtual ~AsyncChunkReader() = default;
  // A reader of the ranges' bytes, in order. What a range past the end of
  // the chunk gives is the reader's affair, so long as it is the bytes or an
  // error.
  virtual Task<std::unique_ptr<ChunkByteReader>> read_ranges(ChunkId id, std::vector<ByteRange> ranges) = 0;
};

// RivoProofObject::from_challenge over an asynchronous reader, which it takes
// over. It suspends only while the reader works and takes no lock; the
// challenge and the chunk list must outlive the call.
Task<RivoProofObject> from_challenge_async(const RivoChallengeObject& challenge, const std::vector<ChunkId>& chunks,
                                           std::unique_ptr<AsyncChunkReader> reader, const RivoService& service);

}  // namespace tolm_rivo_client
