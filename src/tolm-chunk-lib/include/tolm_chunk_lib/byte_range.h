#pragma once
// A half-open byte range [start, end) within one chunk, as reads of part of a
// chunk name it.

#include <cstdint>

namespace tolm_chunk_lib {

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;

  // 0 for a range that ends before it starts.
  uint64_t len() const { return end > start ? end - start : 0; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

}  // namespace tolm_chunk_lib
