// The piece decoder against a plain model, pushed pieces of any desc, index
// and length. Byte 0 and 1 give the chunk's length (up to 100 pieces); then
// each 8 bytes are one piece: the desc's type byte, its index (u32) and
// range size (u16), and how far its data's length is off the piece's. The
// data is the chunk's own bytes where it lies inside the chunk. A piece the
// decoder takes must be exactly a piece of the chunk, anything else is
// refused; the missing ranges are those the model misses; once complete the
// content is the chunk.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_yro/ndn/chunk/chunk_decoder.h"

using namespace tolm_yro::ndn::chunk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 2) return 0;
  const uint32_t len = (uint32_t{data[0]} << 8 | data[1]) * 3 % (100 * kRangeSize + 1);
  std::vector<uint8_t> chunk(len);
  for (uint32_t i = 0; i < len; ++i) chunk[i] = static_cast<uint8_t>(i * 31 + i / 1416);
  const ChunkId id = ChunkId::create(tolm_base::HashValue{}, len);
  auto made = StreamDecoder::create(id, PieceSessionType::stream(), uint64_t{64} << 20);
  if (!made.ok()) std::abort();
  StreamDecoder& decoder = **made;
  const PieceGeometry g = PieceGeometry::of_len(len);
  std::vector<bool> have(g.pieces, false);
  uint32_t received = 0;
  std::optional<uint32_t> max_received;

  for (size_t at = 2; at + 8 <= size; at += 8) {
    const uint8_t* op = data + at;
    PieceData piece;
    piece.chunk = id;
    piece.desc.kind = static_cast<PieceDesc::Kind>(op[0] % 3);
    piece.desc.index = uint32_t{op[1]} << 24 | uint32_t{op[2]} << 16 | uint32_t{op[3]} << 8 | op[4];
    piece.desc.size = static_cast<uint16_t>(op[5] << 8 | op[6]);
    if (op[0] & 0x80) piece.desc.index %= g.pieces + 1;  // mostly near the chunk
    if (op[0] & 0x40) piece.desc.size = kRangeSize;
    const uint32_t index = piece.desc.index;
    const int64_t want = index < g.pieces ? g.piece_len(index) : kRangeSize;
    const int64_t n = std::max<int64_t>(0, want + static_cast<int8_t>(op[7]) % 4);
    for (int64_t i = 0; i < n; ++i) {
      const uint64_t pos = uint64_t{index} * kRangeSize + static_cast<uint64_t>(i);
      piece.data.push_back(pos < len ? chunk[pos] : 0xAB);
    }
    const bool complete = received == g.pieces;
    const bool valid_desc = piece.desc.kind == PieceDesc::Kind::Range && piece.desc.size == kRangeSize;
    const bool valid = valid_desc && (complete || (index < g.pieces && n == want));
    auto r = decoder.push_piece_data(piece);
    if (r.ok() != valid) std::abort();
    if (!r.ok()) continue;
    const ChunkDecoderState before = complete ? ChunkDecoderState::ready_state() : ChunkDecoderState::decoding(received);
    if (r->before != before) std::abort();
    if (!complete && !have[index]) {
      have[index] = true;
      ++received;
      if (!max_received || index > *max_received) max_received = index;
    }
    const ChunkDecoderState after = received == g.pieces ? ChunkDecoderState::ready_state()
                                                          : ChunkDecoderState::decoding(received);
    if (r->after != after) std::abort();
  }

  auto content = decoder.chunk_content();
  if (content.has_value() != (received == g.pieces)) std::abort();
  if (content) {
    if (!std::ranges::equal(content->span(), chunk) || decoder.require_index()) std::abort();
    return 0;
  }
  auto required = decoder.require_index();
  if (!required || required->max_index != max_received) std::abort();
  LostIndex expect;
  for (uint32_t i = 0; max_received && i < *max_received; ++i) {
    if (have[i]) continue;
    if (!expect.empty() && expect.back().end == i) {
      ++expect.back().end;
    } else {
      expect.push_back({i, i + 1});
    }
  }
  if (required->lost_index.value_or(LostIndex{}) != expect) std::abort();
  if (required->lost_index && required->lost_index->empty()) std::abort();
  return 0;
}
