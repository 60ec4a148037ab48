/*
 * Refuses what no coder can handle, a raptor session or a chunk over the configured length, before
 * the piece geometry is computed, and puts the caller's name `who` in front of the error text.
 */
#include "tolm_yro/ndn/chunk/piece_geometry.h"

#include <fmt/core.h>

namespace tolm_yro::ndn::chunk {

HalvoResult<PieceGeometry> coder_geometry(std::string_view who, const ChunkId& chunk, const PieceSessionType& desc,
                                          uint64_t max_chunk_len) {
  if (desc.kind() == PieceSessionType::Kind::Raptor) {
    return HalvoError(HalvoErrorCode::NotSupport, fmt::format("{}/desc error: no coder for {}", who,
                                                              desc.debug_string()));
  }
  // A chunk of exactly `max_chunk_len` bytes still passes.
  if (chunk.len() > max_chunk_len) {
    return HalvoError(HalvoErrorCode::OutOfLimit,
                      fmt::format("{}/chunk error: length {} of {} over the limit {} (ndn.max_chunk_len)", who,
                                  chunk.len(), chunk.to_string(), max_chunk_len));
  }
  return PieceGeometry::of_len(chunk.len());
}

}  // namespace tolm_yro::ndn::chunk
