#pragma once
// A chunk presented as a byte stream read from its start. Chunk reads never
// wait, so a read finishes in the call that starts it; the lock only keeps
// two readers of one stream from interleaving inside a read.

#include <memory>
#include <mutex>
#include <span>

#include "tolm_chunk_lib/chunk.h"

namespace tolm_chunk_lib::chunk {

class ChunkRead {
 public:
  explicit ChunkRead(std::unique_ptr<Chunk> chunk) : chunk_(std::move(chunk)) {}

  // Bytes read, 0 at the end. A failing chunk read comes back as an
  // InvalidInput error whose message is the chunk error's text form.
  HalvoResult<size_t> read(MutBytes buf);
  // Reads into the first non-empty buffer.
  HalvoResult<size_t> read_vectored(std::span<const MutBytes> bufs);

  const Chunk& chunk() const { return *chunk_; }

 private:
  std::mutex mu_;
  std::unique_ptr<Chunk> chunk_;
};

}  // namespace tolm_chunk_lib::chunk

namespace tolm_chunk_lib {
using chunk::ChunkRead;
}  // namespace tolm_chunk_lib
