// Encoder -> a seeded lossy link -> decoder, with the download session's
// loss check in between: every 500 ms without progress it asks the decoder
// what is missing and sends a PieceControl Continue (over the same link)
// that the uploader merges into its queue; before any piece has arrived it
// repeats its Interest, which resets the uploader's queue. The clock is
// simulated in 10 ms ticks, the channel's.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ndn/chunk/chunk_test_util.h"
#include "tolm_yro/ndn/chunk/chunk_decoder.h"
#include "tolm_yro/ndn/chunk/chunk_encoder.h"

namespace tolm_yro::ndn::chunk {
namespace {

using channel::ConstBytes;
using channel::PieceControl;
using channel::PieceControlCommand;

constexpr uint64_t kTickUs = 10000;
constexpr uint64_t kResendUs = 500000;
constexpr uint64_t kMaxTicks = 30000;  // 300 s of simulated time
constexpr int kPiecesPerTick = 64;
constexpr size_t kUdpHeader = 8;

struct Outcome {
  bool complete = false;
  uint64_t sent = 0;  // pieces the encoder handed out
  uint64_t ticks = 0;
  uint64_t controls = 0;
};

class Link {
 public:
  Link(int loss_pct, uint64_t seed) : loss_pct_(loss_pct), rng_(seed) {}

  bool drops() { return loss_pct_ > 0 && int(rng_() % 100) < loss_pct_; }

  // What reaches the other end this tick: on a lossy link some packages come
  // twice, the order is shuffled and a tenth waits for the next tick.
  std::vector<std::vector<uint8_t>> carry(std::vector<std::vector<uint8_t>> sent) {
    std::vector<std::vector<uint8_t>> out = std::move(held_);
    held_.clear();
    for (auto& p : sent) {
      if (drops()) continue;
      if (loss_pct_ > 0 && rng_() % 100 < 3) out.push_back(p);
      out.push_back(std::move(p));
    }
    if (loss_pct_ == 0) return out;
    std::shuffle(out.begin(), out.end(), rng_);
    const size_t keep = out.size() - out.size() / 10;
    held_.assign(std::make_move_iterator(out.begin() + static_cast<long>(keep)), std::make_move_iterator(out.end()));
    out.resize(keep);
    return out;
  }

 private:
  int loss_pct_;
  std::mt19937_64 rng_;
  std::vector<std::vector<uint8_t>> held_;
};

Outcome transfer(const test::TestChunk& chunk, int loss_pct, uint64_t seed) {
  auto encoder = *StreamEncoder::create(chunk.id, PieceSessionType::stream(), test::kMaxChunkLen);
  encoder->on_loaded(tolm_chunk_lib::SharedBytes(chunk.data));
  auto decoder = *StreamDecoder::create(chunk.id, PieceSessionType::stream(), test::kMaxChunkLen);
  Link link(loss_pct, seed);
  const TempSeq session(77);
  Outcome out;
  uint64_t last_check = 0;
  std::vector<uint8_t> buf(channel::kPackageBufferLen - kUdpHeader);
  for (uint64_t now = kTickUs; out.ticks < kMaxTicks; now += kTickUs) {
    ++out.ticks;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < kPiecesPerTick; ++i) {
      auto n = encoder->next_piece(session, buf);
      EXPECT_TRUE(n.ok());
      if (!n.ok() || *n == 0) break;
      ++out.sent;
      sent.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    for (const auto& package : link.carry(std::move(sent))) {
      auto decoded = channel::decode_channel_package(package);
      EXPECT_TRUE(decoded.ok());
      auto states = decoder->push_piece_data(std::get<PieceData>(*decoded));
      EXPECT_TRUE(states.ok());
      if (states->before != states->after) last_check = now;
    }
    if (decoder->chunk_content()) {
      out.complete = std::ranges::equal(decoder->chunk_content()->span(), chunk.data);
      return out;
    }
    if (now - last_check <= kResendUs) continue;
    last_check = now;
    auto required = decoder->require_index();
    if (!required->max_index) {
      EXPECT_TRUE(encoder->reset().ok());
      continue;
    }
    ++out.controls;
    PieceControl control{TempSeq(uint32_t(out.controls)), session, chunk.id, PieceControlCommand::Continue,
                         required->max_index, required->lost_index};
    auto r = control.split_send(kUdpHeader, [&](std::span<uint8_t> package) -> HalvoResult<size_t> {
      if (link.drops()) return package.size();
      auto got = PieceControl::raw_decode(ConstBytes(package).subspan(kUdpHeader + 1));
      EXPECT_TRUE(got.ok());
      EXPECT_TRUE(encoder->merge_lost(*got->first.max_index, got->first.lost_index.value_or(LostIndex{})).ok());
      return package.size();
    });
    EXPECT_TRUE(r.ok());
  }
  return out;
}

TEST(PieceStreamPropertyTest, EveryChunkArrivesByteExactOverALossyLink) {
  std::vector<uint32_t> sizes = {0, 1, 1415, 1416, 1417, 4u << 20};
  std::mt19937 pick(20261219);
  for (int i = 0; i < 6; ++i) sizes.push_back(pick() % 300000);
  for (int loss : {0, 1, 5, 30}) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      const auto chunk = test::make_chunk(sizes[i], uint32_t(i + 1));
      const Outcome o = transfer(chunk, loss, 1000 * uint64_t(loss) + i);
      const uint32_t pieces = PieceGeometry::of_len(sizes[i]).pieces;
      EXPECT_TRUE(o.complete) << sizes[i] << " bytes at " << loss << " % loss, " << o.ticks << " ticks";
      if (loss == 0) {
        // Loss-free, in order: each piece once, and no report needed.
        EXPECT_EQ(o.sent, pieces) << sizes[i];
        EXPECT_EQ(o.controls, 0u) << sizes[i];
      }
    }
  }
}

}  // namespace
}  // namespace tolm_yro::ndn::chunk
