#pragma once
// ChunkContent: the bytes of one chunk, shared by reference count and never
// changed once made: in memory, or the mapping of the store's chunk file,
// which the content keeps mapped. Copies are handles to the same bytes. It is
// a ChunkStore itself: `exists` answers true, `get` another handle to the
// same bytes, whatever chunk is asked for.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tolm_chunk_lib/shared_bytes.h"
#include "tolm_yro/ndn/chunk/chunk_store.h"

namespace tolm_yro::ndn::chunk {

class ChunkContent final : public ChunkStore {
 public:
  // The empty chunk's content.
  ChunkContent();
  explicit ChunkContent(std::vector<uint8_t> bytes);
  explicit ChunkContent(std::shared_ptr<const std::vector<uint8_t>> bytes);
  explicit ChunkContent(tolm_chunk_lib::SharedBytes bytes) : bytes_(std::move(bytes)) {}

  ChunkContent(const ChunkContent&) = default;
  ChunkContent(ChunkContent&&) noexcept = default;
  ChunkContent& operator=(const ChunkContent&) = default;
  ChunkContent& operator=(ChunkContent&&) noexcept = default;
  ~ChunkContent() override = default;

  std::span<const uint8_t> bytes() const { return bytes_.span(); }
  uint64_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const tolm_chunk_lib::SharedBytes& shared() const { return bytes_; }
  // Whether both are handles to the same buffer.
  bool same_buffer(const ChunkContent& other) const { return bytes_.same_buffer(other.bytes_); }

  std::unique_ptr<ChunkStore> clone_as_reader() const override;
  boost::asio::awaitable<bool> exists(ChunkId chunk) override;
  Task<ChunkContent> get(ChunkId chunk) override;

 private:
  tolm_chunk_lib::SharedBytes bytes_;
};

}  // namespace tolm_yro::ndn::chunk
