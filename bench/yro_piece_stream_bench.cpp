// The piece coders over a 4 MiB chunk (2963 pieces), in pieces per second,
// each beside a reference of the same work done plainly, in the same run
// (bench_ref.h's CPU-time medians; counters own_pieces_per_s,
// ref_pieces_per_s, ratio = own rate / ref rate):
//  - BM_EncoderNextPiece: next_piece over the whole chunk after a reset
//    (goal: ratio >= 0.5), beside a memcpy loop of the chunk's 1416-byte
//    blocks into one 1472-byte package buffer;
//  - BM_DecoderPush/0: push_piece_data of every piece in order (goal >= 0.5),
//    /1 shuffled (goal >= 0.35), /2 at 10 % loss (a tenth of the pieces left
//    out, then pushed again after the rest, as the loss report brings them),
//    each beside a memcpy of the same pieces, in the same order, to their
//    places in a buffer of the chunk's length and one SHA-256 pass over it:
//    the decoder writes the chunk's buffer and hashes it.
// A decoder is made fresh for every pass, outside the timed part: its
// 4 MiB buffer is the session's, not the push's.
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ref.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_yro/ndn/chunk/chunk_decoder.h"
#include "tolm_yro/ndn/chunk/chunk_encoder.h"

namespace {

using namespace tolm_yro::ndn::chunk;

constexpr uint32_t kLen = 4u << 20;
constexpr int kRounds = 15;

struct Chunk {
  std::vector<uint8_t> data;
  ChunkId id;
  PieceGeometry geometry;
};

const Chunk& chunk() {
  static const Chunk c = [] {
    Chunk out;
    out.data.resize(kLen);
    uint32_t x = 1;
    for (auto& b : out.data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    out.id = *ChunkId::calculate(out.data);
    out.geometry = PieceGeometry::of_len(kLen);
    return out;
  }();
  return c;
}

// The encoder's reference: each 1416-byte block of the chunk into one
// package buffer.
class BlockCopy {
 public:
  void operator()() {
    const auto& c = chunk();
    for (uint32_t i = 0; i < c.geometry.pieces; ++i) {
      std::memcpy(buf_.data() + kPieceHeaderLen, c.data.data() + c.geometry.offset(i), c.geometry.piece_len(i));
      benchmark::DoNotOptimize(buf_.data());
      benchmark::ClobberMemory();
    }
  }

 private:
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(tolm_yro::ndn::channel::kPackageBufferLen);
};

void report_rates(benchmark::State& state, double own_ns, double ref_ns) {
  const double pieces = chunk().geometry.pieces;
  const double own_rate = own_ns > 0 ? pieces * 1e9 / own_ns : 0;
  const double ref_rate = ref_ns > 0 ? pieces * 1e9 / ref_ns : 0;
  state.counters["own_pieces_per_s"] = own_rate;
  state.counters["ref_pieces_per_s"] = ref_rate;
  state.counters["ratio"] = ref_rate > 0 ? own_rate / ref_rate : 0;
}

void BM_EncoderNextPiece(benchmark::State& state) {
  const auto& c = chunk();
  auto encoder = *StreamEncoder::create(c.id, PieceSessionType::stream(), kLen);
  encoder->on_loaded(tolm_chunk_lib::SharedBytes(c.data));
  std::vector<uint8_t> buf(tolm_yro::ndn::channel::kPackageBufferLen - kRawDataHeaderRoom);
  auto own = [&] {
    if (!encoder->reset().ok()) std::abort();
    for (;;) {
      auto n = encoder->next_piece(TempSeq(7), buf);
      benchmark::DoNotOptimize(buf.data());
      if (!n.ok()) std::abort();
      if (*n == 0) break;
    }
  };
  for (auto _ : state) own();
  BlockCopy ref;
  const auto m = bench_ref::alternate(own, ref, kRounds);
  report_rates(state, m.own_ns, m.ref_ns);
}

std::vector<PieceData> pieces_in(const std::vector<uint32_t>& order) {
  const auto& c = chunk();
  std::vector<PieceData> out;
  out.reserve(order.size());
  for (uint32_t i : order) {
    PieceData p;
    p.session_id = TempSeq(7);
    p.chunk = c.id;
    p.desc = PieceDesc::range(i, kRangeSize);
    const uint8_t* at = c.data.data() + c.geometry.offset(i);
    p.data.assign(at, at + c.geometry.piece_len(i));
    out.push_back(std::move(p));
  }
  return out;
}

// The decoder's reference: the pieces' bytes, in the order they are pushed,
// each to its place in a buffer of the chunk's length, then the buffer's
// SHA-256.
class PieceChunkCopyHash {
 public:
  explicit PieceChunkCopyHash(const std::vector<PieceData>& pieces) : pieces_(pieces) {}
  void operator()() {
    const auto& c = chunk();
    for (const auto& p : pieces_) {
      std::memcpy(buf_.data() + c.geometry.offset(p.desc.index), p.data.data(), p.data.size());
      benchmark::DoNotOptimize(buf_.data());
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(tolm_base::hash_data(buf_));
  }

 private:
  const std::vector<PieceData>& pieces_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kLen);
};

void BM_DecoderPush(benchmark::State& state) {
  const auto& c = chunk();
  std::vector<uint32_t> order(c.geometry.pieces);
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(46);
  if (state.range(0) == 1) std::shuffle(order.begin(), order.end(), rng);
  if (state.range(0) == 2) {
    std::vector<uint32_t> first, again;
    for (uint32_t i : order) (rng() % 10 == 0 ? again : first).push_back(i);
    order = first;
    order.insert(order.end(), again.begin(), again.end());
  }
  const auto pieces = pieces_in(order);
  auto push_all = [&](StreamDecoder& d) {
    for (const auto& p : pieces) {
      auto r = d.push_piece_data(p);
      if (!r.ok()) std::abort();
      benchmark::DoNotOptimize(r);
    }
    if (!d.chunk_content()) std::abort();
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto d = *StreamDecoder::create(c.id, PieceSessionType::stream(), kLen);
    state.ResumeTiming();
    push_all(*d);
  }
  // Alternating rounds: a fresh decoder each (untimed), then the pushes;
  // then the reference.
  PieceChunkCopyHash ref(pieces);
  std::vector<double> own_ns, ref_ns;
  for (int r = 0; r < kRounds; ++r) {
    auto d = *StreamDecoder::create(c.id, PieceSessionType::stream(), kLen);
    own_ns.push_back(bench_ref::cpu_seconds_of([&] { push_all(*d); }) * 1e9);
    ref_ns.push_back(bench_ref::cpu_seconds_of(ref) * 1e9);
  }
  report_rates(state, bench_ref::median(own_ns), bench_ref::median(ref_ns));
}

}  // namespace

BENCHMARK(BM_EncoderNextPiece)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecoderPush)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
