/*
 * Adapts a sink that takes whole chunks to the ranged sink interface. A write is let through only
 * when its range is absent or spans the chunk exactly; the other calls go straight to the wrapped
 * sink, whose result comes back unchanged.
 */
#include "tolm_yro/ndn/chunk/chunk_sink.h"

#include <utility>

namespace tolm_yro::ndn::chunk {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

RangeSinkAdapter::RangeSinkAdapter(std::unique_ptr<ChunkSink> sink) : sink_(std::move(sink)) {}

std::string RangeSinkAdapter::to_string() const { return sink_->to_string(); }

std::unique_ptr<RangeChunkSink> RangeSinkAdapter::clone_as_writer() const {
  return std::make_unique<RangeSinkAdapter>(sink_->clone_as_writer());
}

Task<void> RangeSinkAdapter::write(ChunkId chunk, ChunkContent content, std::optional<ByteRange> range) {
  // For a chunk of length 30, no range and 0..30 pass, while 0..29 and 0..0 are refused before the
  // inner sink is touched.
  if (range && (range->start != 0 || range->end != chunk.len())) {
    co_return HalvoError(HalvoErrorCode::InvalidData, "not suppor range");
  }
  co_return co_await sink_->write(chunk, std::move(content));
}

Task<void> RangeSinkAdapter::finish() { co_return co_await sink_->finish(); }

Task<void> RangeSinkAdapter::err(HalvoErrorCode code) { co_return co_await sink_->err(code); }

}  // namespace tolm_yro::ndn::chunk
