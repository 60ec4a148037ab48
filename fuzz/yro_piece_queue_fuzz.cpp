// The uploader's index queue under receivers' reports of any lists and
// maxima. Bytes 0 to 3 give the chunk's piece count (small counts are
// checked against a model); then each operation: a byte whose low bits pick
// merge (with a u32 max_index, a count byte and that many 8-byte ranges),
// pop or reset. A merge queues at least every index of the chunk that the
// queue or the report held (the tail above max_index included), never one
// past the chunk, and the queue stays within its bound. An encoder over a
// small chunk takes the same reports and never fails to send.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_yro/ndn/chunk/chunk_encoder.h"

using namespace tolm_yro::ndn::chunk;

namespace {

uint32_t u32_at(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

constexpr uint32_t kModelPieces = 4096;

std::vector<bool> covered(const IndexQueue& q, uint32_t pieces) {
  std::vector<bool> out(pieces, false);
  for (const auto& r : q.ranges()) {
    for (uint32_t i = r.start; i < r.end; ++i) out[i] = true;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 4) return 0;
  uint32_t pieces = u32_at(data);
  if ((pieces & 0x80000000u) == 0) pieces %= 200;  // mostly small enough for the model
  const bool model = pieces <= kModelPieces;
  IndexQueue queue = IndexQueue::full(pieces);

  std::shared_ptr<StreamEncoder> encoder;
  if (pieces <= 16) {
    const uint32_t len = pieces * kRangeSize;
    encoder = *StreamEncoder::create(ChunkId::create(tolm_base::HashValue{}, len), PieceSessionType::stream(), len);
    encoder->on_loaded(tolm_chunk_lib::SharedBytes(std::vector<uint8_t>(len, 7)));
  }
  std::vector<uint8_t> buf(1464);

  size_t at = 4;
  while (at < size) {
    const uint8_t op = data[at++];
    if (op % 4 == 1) {
      if (!queue.empty()) queue.pop_front();
      if (encoder) {
        auto n = encoder->next_piece(TempSeq(1), buf);
        if (!n.ok()) std::abort();
        if (*n != 0 && u32_at(buf.data() + 42) >= pieces) std::abort();
      }
      continue;
    }
    if (op % 4 == 2) {
      queue = IndexQueue::full(pieces);
      if (encoder && !encoder->reset().ok()) std::abort();
      continue;
    }
    if (at + 5 > size) break;
    const uint32_t max_index = u32_at(data + at);
    const size_t count = size_t{data[at + 4]} * (op % 4 == 3 ? 16u : 1u);
    at += 5;
    LostIndex lost;
    for (size_t i = 0; i < count && at + 8 <= size; ++i, at += 8) lost.push_back({u32_at(data + at), u32_at(data + at + 4)});

    std::vector<bool> want;
    if (model) {
      want = covered(queue, pieces);
      for (const auto& r : lost) {
        for (uint64_t i = r.start; i < std::min<uint64_t>(r.end, pieces); ++i) want[i] = true;
      }
      for (uint64_t i = uint64_t{max_index} + 1; i < pieces; ++i) want[i] = true;
    }
    queue.merge(max_index, lost);
    if (queue.ranges().size() > IndexQueue::kMaxRanges) std::abort();
    for (const auto& r : queue.ranges()) {
      if (r.start >= r.end) std::abort();
      if (r.end > pieces) std::abort();
    }
    if (model) {
      const auto got = covered(queue, pieces);
      for (uint32_t i = 0; i < pieces; ++i) {
        if (want[i] && !got[i]) std::abort();
      }
    }
    if (encoder && !encoder->merge_lost(max_index, lost).ok()) std::abort();
  }
  if (encoder) {
    // Whatever was reported, the encoder drains to the end without an error.
    for (size_t i = 0; i < 100000; ++i) {
      auto n = encoder->next_piece(TempSeq(1), buf);
      if (!n.ok()) std::abort();
      if (*n == 0) break;
    }
  }
  return 0;
}
