/*
 * Pairs a pointer and size with a shared owner, so the bytes stay alive as long as something holds
 * that owner.
 */
#include "tolm_chunk_lib/shared_bytes.h"

#include <utility>

namespace tolm_chunk_lib {

SharedBytes::SharedBytes(std::vector<uint8_t> bytes)
    : SharedBytes(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}

SharedBytes::SharedBytes(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  if (!bytes) return;
  data_ = bytes->data();
  size_ = bytes->size();
  owner_ = std::move(bytes);
}

SharedBytes SharedBytes::of_chunk(std::unique_ptr<const Chunk> chunk) {
  if (!chunk) return {};
  // Taken before the move below, which leaves chunk null.
  const auto bytes = chunk->as_slice();
  return SharedBytes(std::shared_ptr<const Chunk>(std::move(chunk)), bytes);
}

}  // namespace tolm_chunk_lib
