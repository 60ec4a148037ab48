/*
 * Serves chunk reads straight from memory, with the whole buffer as valid data, so the storage,
 * the length and the bound for reads and seeks agree. The two kinds differ in who keeps the bytes
 * alive.
 */
#pragma once
// Chunks held in memory: owned (MemChunk) or borrowed from the caller
// (MemRefChunk, whose bytes must outlive it and stay unchanged).

#include <vector>

#include "tolm_chunk_lib/chunk.h"

namespace tolm_chunk_lib::mem_chunk {

using chunk::ConstBytes;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

class MemChunk final : public Chunk {
 public:
  explicit MemChunk(std::vector<uint8_t> data) : data_(std::move(data)) {}
  // Chunks can't be copied or moved, so this must return the temporary directly; a named local
  // would not compile.
  static MemChunk from(std::vector<uint8_t> data) { return MemChunk(std::move(data)); }

  ConstBytes as_slice() const override { return data_; }
  // Copies the whole buffer, so the cost grows with the chunk.
  ChunkMeta get_meta() const override { return MemChunkMeta{data_}; }
  uint64_t len() const override { return data_.size(); }
  std::vector<uint8_t> into_vec() && override;

 protected:
  uint64_t data_len() const override { return data_.size(); }

 private:
  std::vector<uint8_t> data_;
};

class MemRefChunk final : public Chunk {
 public:
  explicit MemRefChunk(ConstBytes data) : data_(data) {}

  ConstBytes as_slice() const override { return data_; }
  // The copy lets the meta outlive the borrowed bytes.
  ChunkMeta get_meta() const override { return MemChunkMeta{{data_.begin(), data_.end()}}; }
  uint64_t len() const override { return data_.size(); }
  std::vector<uint8_t> into_vec() && override;

 protected:
  uint64_t data_len() const override { return data_.size(); }

 private:
  ConstBytes data_;
};

}  // namespace tolm_chunk_lib::mem_chunk

namespace tolm_chunk_lib {
using mem_chunk::MemChunk;
using mem_chunk::MemRefChunk;
}  // namespace tolm_chunk_lib
