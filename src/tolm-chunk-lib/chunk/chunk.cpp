/*
 * Holds the chunk operations that need only a slice, a length and a position, plus the conversions
 * of in-memory chunks to vectors.
 */
#include "tolm_chunk_lib/chunk.h"

#include <algorithm>
#include <cstring>

#include "tolm_chunk_lib/mem_chunk.h"

namespace tolm_chunk_lib::chunk {

ChunkId Chunk::calculate_id() const {
  ConstBytes all = as_slice();
  ConstBytes data = all.first(static_cast<size_t>(std::min<uint64_t>(len(), all.size())));
  return chunk_id_new(hash_data(data), static_cast<uint32_t>(data.size()));
}

// Reads past the end return 0 rather than an error. With 10 bytes and the position at 4, a
// 100-byte buffer receives 6.
HalvoResult<size_t> Chunk::read(MutBytes buf) {
  uint64_t end = std::min<uint64_t>(data_len(), as_slice().size());
  if (pos_ >= end) return size_t{0};
  size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - pos_));
  if (n > 0) std::memcpy(buf.data(), as_slice().data() + pos_, n);
  pos_ += n;
  return n;
}

HalvoResult<uint64_t> Chunk::seek(SeekFrom to) {
  // A start position is not checked against the length, so it may lie past the end, where read()
  // returns 0.
  if (to.kind == SeekFrom::Start) {
    pos_ = to.from_start;
    return pos_;
  }
  // Signed 128-bit so no position and delta can overflow.
  __extension__ using i128 = __int128;
  i128 base = to.kind == SeekFrom::End ? static_cast<i128>(data_len()) : static_cast<i128>(pos_);
  i128 next = base + to.delta;
  // On failure pos_ keeps its old value.
  if (next < 0 || next > static_cast<i128>(UINT64_MAX)) {
    return HalvoError(HalvoErrorCode::Failed, "seek failed");
  }
  pos_ = static_cast<uint64_t>(next);
  return pos_;
}

}  // namespace tolm_chunk_lib::chunk

namespace tolm_chunk_lib::mem_chunk {

std::vector<uint8_t> MemChunk::into_vec() && {
  pos_ = 0;
  return std::move(data_);
}

// Copies, because the chunk only refers to its bytes, while MemChunk can move its own out.
std::vector<uint8_t> MemRefChunk::into_vec() && { return {data_.begin(), data_.end()}; }

}  // namespace tolm_chunk_lib::mem_chunk
