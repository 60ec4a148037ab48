/*
 * Serializes reads of one chunk behind a mutex and reports its errors as InvalidInput with the
 * original text.
 */
#include "tolm_chunk_lib/chunk_read.h"

namespace tolm_chunk_lib::chunk {

HalvoResult<size_t> ChunkRead::read(MutBytes buf) {
  std::lock_guard lock(mu_);
  auto r = chunk_->read(buf);
  if (!r) return HalvoError(HalvoErrorCode::InvalidInput, r.error().to_string());
  return *r;
}

// Fills only the first non-empty buffer, so callers must expect a short count. The lock is taken
// inside read().
HalvoResult<size_t> ChunkRead::read_vectored(std::span<const MutBytes> bufs) {
  for (const auto& b : bufs) {
    if (!b.empty()) return read(b);
  }
  return read(MutBytes{});
}

}  // namespace tolm_chunk_lib::chunk
