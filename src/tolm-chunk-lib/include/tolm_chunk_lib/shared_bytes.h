#pragma once
// SharedBytes: a chunk's bytes behind a shared handle, never changed once
// made. The handle owns a vector or borrows bytes that another object holds
// (a chunk file's mapping) and keeps that object alive while any copy of the
// handle exists, so a store hands its bytes to readers without copying them.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tolm_chunk_lib/chunk.h"

namespace tolm_chunk_lib {

class SharedBytes {
 public:
  // No bytes.
  SharedBytes() = default;
  explicit SharedBytes(std::vector<uint8_t> bytes);
  // A null handle has no bytes.
  explicit SharedBytes(std::shared_ptr<const std::vector<uint8_t>> bytes);
  // `bytes` lie inside what `owner` holds and stay unchanged while it lives.
  SharedBytes(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes)
      : owner_(std::move(owner)), data_(bytes.data()), size_(bytes.size()) {}
  // The chunk's whole storage (as_slice) with the chunk as its owner. The
  // chunk owns or maps its bytes: a borrowing chunk would leave the handle
  // pointing at bytes it does not keep.
  static SharedBytes of_chunk(std::unique_ptr<const Chunk> chunk);

  std::span<const uint8_t> span() const { return {data_, size_}; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether both are handles to the same bytes of the same owner.
  bool same_buffer(const SharedBytes& other) const {
    return data_ == other.data_ && size_ == other.size_ && !owner_.owner_before(other.owner_) &&
           !other.owner_.owner_before(owner_);
  }
  // Handles sharing the owner (0 without one).
  long use_count() const { return owner_.use_count(); }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tolm_chunk_lib
