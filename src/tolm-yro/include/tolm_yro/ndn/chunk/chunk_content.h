#pragma once
// ChunkContent: the bytes of one chunk in memory, shared by reference count
// and never changed once made. Copies are handles to the same bytes. It is a
// ChunkStore itself: `exists` answers true, `get` another handle to the same
// bytes, whatever chunk is asked for.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tolm_yro/ndn/chunk/chunk_store.h"

namespace tolm_yro::ndn::chunk {

class ChunkContent final : public ChunkStore {
 public:
  // The empty chunk's content.
  ChunkContent();
  explicit ChunkContent(std::vector<uint8_t> bytes);
  explicit ChunkContent(std::shared_ptr<const std::vector<uint8_t>> bytes);

  ChunkContent(const ChunkContent&) = default;
  ChunkContent(ChunkContent&&) noexcept = default;
  ChunkContent& operator=(const ChunkContent&) = default;
  ChunkContent& operator=(ChunkContent&&) noexcept = default;
  ~ChunkContent() override = default;

  std::span<const uint8_t> bytes() const { return {bytes_->data(), bytes_->size()}; }
  uint64_t size() const { return bytes_->size(); }
  bool empty() const { return bytes_->empty(); }
  const std::shared_ptr<const std::vector<uint8_t>>& shared() const { return bytes_; }
  // Whether both are handles to the same buffer.
  bool same_buffer(const ChunkContent& other) const { return bytes_ == other.bytes_; }

  std::unique_ptr<ChunkStore> clone_as_reader() const override;
  boost::asio::awaitable<bool> exists(ChunkId chunk) override;
  Task<ChunkContent> get(ChunkId chunk) override;

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

}  // namespace tolm_yro::ndn::chunk
