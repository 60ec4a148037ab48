#pragma once
// Chunks and pieces for the coder tests.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_yro/ndn/chunk/piece_geometry.h"

namespace tolm_yro::ndn::chunk::test {

inline constexpr uint64_t kMaxChunkLen = uint64_t{64} << 20;

struct TestChunk {
  std::vector<uint8_t> data;
  ChunkId id;
};

// `len` bytes that differ from piece to piece and from seed to seed.
inline TestChunk make_chunk(uint32_t len, uint32_t seed = 1) {
  TestChunk c;
  c.data.resize(len);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : c.data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  c.id = *ChunkId::calculate(c.data);
  return c;
}

// A chunk id of any length, for checks that come before any bytes exist.
inline ChunkId id_of_len(uint32_t len) { return ChunkId::create(tolm_base::HashValue{}, len); }

// Piece `index` of the chunk as the encoder cuts it.
inline PieceData piece_of(const TestChunk& c, uint32_t index, TempSeq session = TempSeq(7)) {
  const auto g = PieceGeometry::of_len(static_cast<uint32_t>(c.data.size()));
  PieceData p;
  p.session_id = session;
  p.chunk = c.id;
  p.desc = PieceDesc::range(index, kRangeSize);
  const auto* at = c.data.data() + g.offset(index);
  p.data.assign(at, at + g.piece_len(index));
  return p;
}

}  // namespace tolm_yro::ndn::chunk::test
