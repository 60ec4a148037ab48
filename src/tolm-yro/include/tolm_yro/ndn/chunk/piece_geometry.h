#pragma once
// How a chunk is cut into pieces, the same for encoder and decoder and on
// both tunnel kinds: a 1472-byte package buffer less the UDP tunnel's 8-byte
// raw-data header, the code byte and the 47 bytes of PieceData fields leaves
// 1416 bytes of chunk data a piece. Piece i of a chunk of length L covers
// [i * 1416, min((i + 1) * 1416, L)); only the last piece can be shorter. A
// chunk of length 0 has no pieces.

#include <cstdint>
#include <string>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_yro/ndn/channel/packages.h"
#include "tolm_yro/ndn/channel/piece_session_type.h"

namespace tolm_yro::ndn::chunk {

using channel::IndexRange;
using channel::LostIndex;
using channel::PieceData;
using channel::PieceDesc;
using channel::PieceSessionType;
using tolm_base::ChunkId;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using types::TempSeq;

inline constexpr size_t kRawDataHeaderRoom = 8;
inline constexpr uint16_t kRangeSize =
    static_cast<uint16_t>(channel::kPackageBufferLen - kRawDataHeaderRoom - 1 - PieceData::header_len);
static_assert(kRangeSize == 1416);
// The code byte and the header in front of every piece's data.
inline constexpr size_t kPieceHeaderLen = 1 + PieceData::header_len;

struct PieceGeometry {
  uint32_t len = 0;
  uint32_t pieces = 0;

  static constexpr PieceGeometry of_len(uint32_t len) {
    return {len, static_cast<uint32_t>((uint64_t{len} + kRangeSize - 1) / kRangeSize)};
  }
  // The last piece's index; 0 for a chunk without pieces as well.
  constexpr uint32_t max_index() const { return pieces == 0 ? 0 : pieces - 1; }
  constexpr uint64_t offset(uint32_t index) const { return uint64_t{index} * kRangeSize; }
  // Bytes of piece `index` (< pieces).
  constexpr uint32_t piece_len(uint32_t index) const {
    return index + 1 < pieces ? kRangeSize : static_cast<uint32_t>(len - offset(index));
  }
};

// What every coder checks before it allocates anything for a chunk: a
// length within the stack's `ndn.max_chunk_len` (OutOfLimit) and a coding it
// can do (Raptor has no coder: NotSupport). `who` names the operation.
[[nodiscard]] HalvoResult<PieceGeometry> coder_geometry(std::string_view who, const ChunkId& chunk,
                                                        const PieceSessionType& desc, uint64_t max_chunk_len);

}  // namespace tolm_yro::ndn::chunk
