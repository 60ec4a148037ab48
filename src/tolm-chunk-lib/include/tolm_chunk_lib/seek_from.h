#pragma once
// Where a seek counts from: the start takes an unsigned position, the end and
// the current position a signed offset. Every seekable reader of chunk bytes
// takes this one form.

#include <cstdint>

namespace tolm_chunk_lib {

struct SeekFrom {
  enum Kind : uint8_t { Start, End, Current };
  Kind kind = Start;
  uint64_t from_start = 0;  // Start
  int64_t delta = 0;        // End, Current
  static SeekFrom start(uint64_t pos) { return {Start, pos, 0}; }
  static SeekFrom end(int64_t d) { return {End, 0, d}; }
  static SeekFrom current(int64_t d) { return {Current, 0, d}; }
};

}  // namespace tolm_chunk_lib
