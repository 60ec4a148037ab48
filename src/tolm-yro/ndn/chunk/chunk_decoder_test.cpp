/*
 * Exercises StreamDecoder by cutting known chunks into pieces, pushing them in chosen orders and
 * comparing what the decoder reports after each push. The helpers build a decoder for a chunk,
 * push a piece while recording refusals as test failures, and shape expected values. Most tests
 * follow a table of cases, with a fresh decoder per case so that no state leaks between them.
 * Checks cover the before and after states, the half-open ranges still lost, the assembled bytes
 * and the hash, which may be computed by tasks the test queues and runs itself.
 */
#include "tolm_yro/ndn/chunk/chunk_decoder.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndn/chunk/chunk_test_util.h"

namespace tolm_yro::ndn::chunk {
namespace {

using test::kMaxChunkLen;
using test::make_chunk;
using test::piece_of;

// Expected results are pairs of the state before a push and the state after it. The number in D(n)
// counts distinct pieces held, not the index that came: piece 2 arriving first gives D(0), D(1).
constexpr auto D = ChunkDecoderState::decoding;
constexpr ChunkDecoderState kReady = ChunkDecoderState::ready_state();

// A refused creation is recorded as a failure here and yields a null pointer.
std::shared_ptr<StreamDecoder> decoder_for(const test::TestChunk& c) {
  auto d = StreamDecoder::create(c.id, PieceSessionType::stream(), kMaxChunkLen);
  EXPECT_TRUE(d.ok());
  return d.ok() ? *d : nullptr;
}

// Only for pieces the decoder must accept. It uses EXPECT rather than ASSERT because gtest's
// ASSERT macros need a function returning void; after a refusal the caller gets default states to
// compare.
ChunkDecoderStates push(StreamDecoder& d, const PieceData& p) {
  auto r = d.push_piece_data(p);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? *r : ChunkDecoderStates{};
}

std::vector<uint8_t> bytes_of(const SharedBytes& b) { return {b.span().begin(), b.span().end()}; }

// A missing max means no piece has come yet, and a missing lost list means there is no gap below
// max. An empty optional in place of the whole RequiredIndex means the chunk is complete.
RequiredIndex required(std::optional<uint32_t> max, std::optional<LostIndex> lost) { return {max, std::move(lost)}; }

TEST(StreamDecoderTest, GeometryOfTheEdgeLengths) {
  struct Case {
    uint32_t len;
    uint32_t max_index;
    uint32_t last_len;
  };
  // A full piece holds 1416 bytes, so the lengths sit on both sides of that boundary: 1417 needs a
  // second piece with 1 byte, while 3 * 1416 = 4248 ends in a full piece at index 2.
  const Case cases[] = {{1, 0, 1}, {1415, 0, 1415}, {1416, 0, 1416}, {1417, 1, 1}, {3 * 1416, 2, 1416}};
  for (const auto& c : cases) {
    const auto chunk = make_chunk(c.len);
    auto d = decoder_for(chunk);
    EXPECT_EQ(d->max_index(), c.max_index) << c.len;
    EXPECT_EQ(d->range_size(), 1416);
    EXPECT_EQ(PieceGeometry::of_len(c.len).piece_len(c.max_index), c.last_len) << c.len;
    // Before the first push the decoder still answers with a RequiredIndex, which tells "nothing
    // received" apart from "complete".
    EXPECT_EQ(d->require_index(), required(std::nullopt, std::nullopt)) << c.len;
    // The last piece alone leaves every earlier one lost.
    auto states = push(*d, piece_of(chunk, c.max_index));
    if (c.max_index == 0) {
      EXPECT_EQ(states, (ChunkDecoderStates{D(0), kReady})) << c.len;
      EXPECT_EQ(bytes_of(*d->chunk_content()), chunk.data);
    } else {
      EXPECT_EQ(states, (ChunkDecoderStates{D(0), D(1)})) << c.len;
      // The end of a lost range is exclusive: with 4248 bytes and only piece 2 held, {0, 2} names
      // pieces 0 and 1.
      EXPECT_EQ(d->require_index(), required(c.max_index, LostIndex{{0, c.max_index}})) << c.len;
    }
  }
}

// A chunk of length zero has no piece to wait for, so its content is present but empty. A piece
// pushed afterwards is answered with the ready state on both sides instead of an error, even one
// cut from a ten-byte chunk.
TEST(StreamDecoderTest, AnEmptyChunkIsReadyAtCreation) {
  const auto chunk = make_chunk(0);
  auto d = decoder_for(chunk);
  EXPECT_FALSE(d->require_index());
  ASSERT_TRUE(d->chunk_content());
  EXPECT_TRUE(d->chunk_content()->empty());
  PieceData p = piece_of(make_chunk(10), 0);
  EXPECT_EQ(push(*d, p), (ChunkDecoderStates{kReady, kReady}));
}

TEST(StreamDecoderTest, ArrivalOrders) {
  // 4148 bytes make three pieces of 1416, 1416 and 1316 bytes, so the short last piece takes part
  // in each order.
  const auto chunk = make_chunk(3 * 1416 - 100);
  struct Step {
    uint32_t index;
    ChunkDecoderStates states;
    // Empty once the step completes the chunk; the loop below also derives from it whether the
    // hash must exist.
    std::optional<RequiredIndex> after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"0 1 2",
       {{0, {D(0), D(1)}, required(0, std::nullopt)},
        {1, {D(1), D(2)}, required(1, std::nullopt)},
        {2, {D(2), kReady}, std::nullopt}}},
      {"2 0 1",
       {{2, {D(0), D(1)}, required(2, LostIndex{{0, 2}})},
        {0, {D(1), D(2)}, required(2, LostIndex{{1, 2}})},
        {1, {D(2), kReady}, std::nullopt}}},
      // A gap between pieces already written, filled last.
      {"0 2 1",
       {{0, {D(0), D(1)}, required(0, std::nullopt)},
        {2, {D(1), D(2)}, required(2, LostIndex{{1, 2}})},
        {1, {D(2), kReady}, std::nullopt}}},
      {"duplicates",
       {{1, {D(0), D(1)}, required(1, LostIndex{{0, 1}})},
        {1, {D(1), D(1)}, required(1, LostIndex{{0, 1}})},  // max_received again
        {0, {D(1), D(2)}, required(1, std::nullopt)},
        {0, {D(2), D(2)}, required(1, std::nullopt)},  // below max_received, nothing lost
        {2, {D(2), kReady}, std::nullopt},
        {2, {kReady, kReady}, std::nullopt}}},  // after completion
  };
  for (const auto& c : cases) {
    auto d = decoder_for(chunk);
    for (const auto& s : c.steps) {
      EXPECT_EQ(push(*d, piece_of(chunk, s.index)), s.states) << c.name << " piece " << s.index;
      EXPECT_EQ(d->require_index(), s.after) << c.name << " piece " << s.index;
      // The hash comes with the whole content, not before.
      EXPECT_EQ(d->content_hash().has_value(), !s.after) << c.name << " piece " << s.index;
    }
    ASSERT_TRUE(d->chunk_content()) << c.name;
    EXPECT_EQ(bytes_of(*d->chunk_content()), chunk.data) << c.name;
    ASSERT_TRUE(d->content_hash()) << c.name;
    EXPECT_EQ(*d->content_hash(), tolm_base::hash_data(chunk.data)) << c.name;
  }
}

// With an executor the pushes only queue the hash: one task at a time, each
// taking what has come in order once a batch is there, and the digest (and
// its listener) comes from the task that takes the last bytes.
TEST(StreamDecoderTest, TheHashRunsOnTheExecutorABatchAtATime) {
  const auto chunk = make_chunk(600 * 1024 + 5);  // 435 pieces, over two batches
  // Rounds up so that the short tail counts as a piece: 614405 bytes are 433 full pieces and one
  // of 1277 bytes.
  const uint32_t pieces = static_cast<uint32_t>((chunk.data.size() + 1415) / 1416);
  struct Case {
    const char* name;
    bool listen_first;  // the listener before the last piece, or after the content
    bool reversed;      // the pieces last to first: nothing is hashed before the end
  };
  const Case cases[] = {{"in order, listener first", true, false},
                        {"in order, listener late", false, false},
                        {"reversed", true, true}};
  for (const auto& c : cases) {
    // Tasks are stored instead of run, so the test decides when hashing happens. Entries are never
    // removed: the size is the total ever queued, and the size minus ran is what still waits.
    std::vector<std::function<void()>> queued;
    auto d = *StreamDecoder::create(chunk.id, PieceSessionType::stream(), kMaxChunkLen,
                                    [&](std::function<void()> task) { queued.push_back(std::move(task)); });
    std::vector<tolm_base::HashValue> heard;
    // The listener dereferences its argument, so it counts on being called with a digest.
    auto listen = [&] { d->when_hashed([&](std::optional<tolm_base::HashValue> h) { heard.push_back(*h); }); };
    if (c.listen_first) listen();
    size_t ran = 0;
    for (uint32_t n = 0; n < pieces; ++n) {
      push(*d, piece_of(chunk, c.reversed ? pieces - 1 - n : n));
      // One task in flight at most, whatever comes meanwhile.
      EXPECT_LE(queued.size() - ran, 1u) << c.name << " piece " << n;
      // Running the waiting task partway lets the in-order cases queue a second one later. In the
      // reversed case nothing is waiting here, because piece 0 has not come and no bytes are
      // contiguous from the start.
      if (n == 200 && ran < queued.size()) queued[ran++]();
    }
    ASSERT_TRUE(d->chunk_content()) << c.name;
    // The content is whole as soon as the last piece is in, but the digest must wait for a task
    // that has not run yet.
    EXPECT_FALSE(d->content_hash()) << c.name;
    EXPECT_TRUE(heard.empty()) << c.name;
    // Late means after the content but still before the remaining tasks run, so the listener is
    // registered ahead of the digest here too.
    if (!c.listen_first) listen();
    while (ran < queued.size()) queued[ran++]();
    // In order, one task runs at piece 200 and a second takes the rest. Reversed, the last push
    // makes all bytes available at once and a single task hashes them.
    EXPECT_EQ(queued.size(), c.reversed ? 1u : 2u) << c.name;
    ASSERT_TRUE(d->content_hash()) << c.name;
    EXPECT_EQ(*d->content_hash(), tolm_base::hash_data(chunk.data)) << c.name;
    // Comparing with a one-element vector checks the digest and also that the listener was called
    // exactly once.
    EXPECT_EQ(heard, std::vector<tolm_base::HashValue>{tolm_base::hash_data(chunk.data)}) << c.name;
  }
}

// The room of a large chunk nobody holds any more is the next one's, and
// what it held before never shows through: not in order, where gaps are
// zero-filled first, nor in a chunk of another length.
TEST(StreamDecoderTest, ARoomLetGoIsReusedWithOnlyTheNewBytes) {
  // 1.5 MiB, or 1572864 bytes.
  const uint32_t len = (3u << 20) / 2;
  const uint8_t* first_room = nullptr;
  {
    // The decoder and its content live only in this block, so by its end the room is no longer
    // held and can be handed on.
    const auto first = make_chunk(len, 1);
    auto d = decoder_for(first);
    const uint32_t pieces = d->max_index() + 1;
    for (uint32_t i = 0; i < pieces; ++i) push(*d, piece_of(first, i));
    ASSERT_TRUE(d->chunk_content());
    // Kept as an address to compare with later; it must not be dereferenced once the block ends.
    first_room = d->chunk_content()->data();
  }
  struct Case {
    const char* name;
    uint32_t len;
  };
  // A third less is 1048576 bytes, exactly 1 MiB, which must still be served from the larger room.
  const Case cases[] = {{"same length", len}, {"shorter by a third", len - len / 3}};
  for (const auto& c : cases) {
    const auto next = make_chunk(c.len, 2);
    auto d = decoder_for(next);
    const uint32_t pieces = d->max_index() + 1;
    // The last piece first, then every other one, then the rest.
    push(*d, piece_of(next, pieces - 1));
    for (uint32_t i = 0; i < pieces - 1; i += 2) push(*d, piece_of(next, i));
    for (uint32_t i = 1; i < pieces - 1; i += 2) push(*d, piece_of(next, i));
    ASSERT_TRUE(d->chunk_content()) << c.name;
    // The same address proves the reuse; without it the byte comparison below would say nothing
    // about leftovers. Each pass drops its decoder at the end, so the second case can take the
    // room again.
    EXPECT_EQ(d->chunk_content()->data(), first_room) << c.name;
    EXPECT_EQ(bytes_of(*d->chunk_content()), next.data) << c.name;
    EXPECT_EQ(*d->content_hash(), tolm_base::hash_data(next.data)) << c.name;
  }
}

TEST(StreamDecoderTest, GapsSplitAndShrink) {
  const auto chunk = make_chunk(10 * 1416);
  auto d = decoder_for(chunk);
  // Of pieces 0 to 9, these leave 3 to 7 missing below the highest index received, reported as one
  // range 3..8.
  for (uint32_t i : {0u, 1u, 2u, 8u}) push(*d, piece_of(chunk, i));
  EXPECT_EQ(d->require_index(), required(8, LostIndex{{3, 8}}));
  push(*d, piece_of(chunk, 5));
  // Piece 5 falls inside 3..8 and splits it into 3..5 and 6..8.
  EXPECT_EQ(d->require_index(), required(8, LostIndex{{3, 5}, {6, 8}}));
  push(*d, piece_of(chunk, 3));
  push(*d, piece_of(chunk, 7));
  // Piece 3 trims the first range from its front and piece 7 trims the second from its back,
  // leaving only 4 and 6.
  EXPECT_EQ(d->require_index(), required(8, LostIndex{{4, 5}, {6, 7}}));
  // Pieces past max_received are not lost yet: 9 is missing but unreported.
  for (uint32_t i : {4u, 6u}) push(*d, piece_of(chunk, i));
  EXPECT_EQ(d->require_index(), required(8, std::nullopt));
  EXPECT_EQ(push(*d, piece_of(chunk, 9)), (ChunkDecoderStates{D(9), kReady}));
  EXPECT_EQ(bytes_of(*d->chunk_content()), chunk.data);
}

TEST(StreamDecoderTest, LostRangesAcrossBitmapWords) {
  // 200 pieces; every third one arrives, then the last.
  const auto chunk = make_chunk(200 * 1416);
  auto d = decoder_for(chunk);
  LostIndex expect;
  // The last index sent here is 198, so piece 199 follows it directly and adds no gap.
  for (uint32_t i = 0; i < 199; i += 3) push(*d, piece_of(chunk, i));
  push(*d, piece_of(chunk, 199));
  // Two pieces are missing after each one sent, from {1, 3} up to {196, 198}, which makes 66
  // ranges.
  for (uint32_t i = 0; i + 1 < 198; i += 3) expect.push_back({i + 1, i + 3});
  EXPECT_EQ(d->require_index(), required(199, expect));
}

TEST(StreamDecoderTest, RefusedPiecesChangeNothing) {
  const auto chunk = make_chunk(3 * 1416 - 100);  // the last piece holds 1316 bytes
  struct Case {
    const char* name;
    PieceData piece;
    HalvoErrorCode code;
  };
  auto with = [&](uint32_t index, auto&& change) {
    // The index is clamped only to cut a real piece: an index of 3 or UINT32_MAX borrows the bytes
    // of piece 2, then gets the wanted index back before the change is applied.
    PieceData p = piece_of(chunk, std::min(index, 2u));
    p.desc.index = index;
    change(p);
    return p;
  };
  auto same = [](PieceData&) {};
  // An index out of range gives OutOfLimit, and a wrong kind, range size or data length gives
  // InvalidData. The length must fit the index: 1416 bytes suit pieces 0 and 1 but are refused for
  // piece 2, which holds 1316.
  const Case cases[] = {
      {"raptor", with(1, [](PieceData& p) { p.desc.kind = PieceDesc::Kind::Raptor; }), HalvoErrorCode::InvalidData},
      {"range of 1415", with(1, [](PieceData& p) { p.desc.size = 1415; }), HalvoErrorCode::InvalidData},
      {"range of 0", with(1, [](PieceData& p) { p.desc.size = 0; }), HalvoErrorCode::InvalidData},
      {"index past max_index", with(3, same), HalvoErrorCode::OutOfLimit},
      {"index u32 max", with(UINT32_MAX, same), HalvoErrorCode::OutOfLimit},
      {"short data", with(1, [](PieceData& p) { p.data.pop_back(); }), HalvoErrorCode::InvalidData},
      {"long data", with(1, [](PieceData& p) { p.data.push_back(0); }), HalvoErrorCode::InvalidData},
      {"full piece last", with(2, [](PieceData& p) { p.data.resize(1416); }), HalvoErrorCode::InvalidData},
      {"no data", with(0, [](PieceData& p) { p.data.clear(); }), HalvoErrorCode::InvalidData},
  };
  for (const auto& c : cases) {
    auto d = decoder_for(chunk);
    // Piece 1 is held first so that there is state to disturb. The cases that alter piece 1 thus
    // also show that an index already received does not skip the checks.
    push(*d, piece_of(chunk, 1));
    auto r = d->push_piece_data(c.piece);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_NE(r.error().msg().find("StreamDecoder::push_piece_data/"), std::string::npos) << r.error().msg();
    EXPECT_EQ(d->require_index(), required(1, LostIndex{{0, 1}})) << c.name;
    // The decoder goes on as if the piece never came.
    EXPECT_EQ(push(*d, piece_of(chunk, 0)), (ChunkDecoderStates{D(1), D(2)})) << c.name;
    EXPECT_EQ(push(*d, piece_of(chunk, 2)), (ChunkDecoderStates{D(2), kReady})) << c.name;
    EXPECT_EQ(bytes_of(*d->chunk_content()), chunk.data) << c.name;
  }
}

TEST(StreamDecoderTest, CreationRefusesBeforeAllocating) {
  struct Case {
    const char* name;
    ChunkId chunk;
    PieceSessionType desc;
    uint64_t max;
    // Empty when creation must succeed.
    std::optional<HalvoErrorCode> code;
  };
  // The limit is inclusive: 1048576 bytes pass under a maximum of 1048576, and one more is
  // refused. An unknown coding is accepted like a stream, while raptor is not supported.
  const Case cases[] = {
      {"at the limit", test::id_of_len(1 << 20), PieceSessionType::stream(), 1 << 20, std::nullopt},
      {"one byte over", test::id_of_len((1 << 20) + 1), PieceSessionType::stream(), 1 << 20, HalvoErrorCode::OutOfLimit},
      {"4 GiB - 1 over 64 MiB", test::id_of_len(UINT32_MAX), PieceSessionType::stream(), kMaxChunkLen,
       HalvoErrorCode::OutOfLimit},
      {"unknown coding", test::id_of_len(10), PieceSessionType::unknown(), kMaxChunkLen, std::nullopt},
      {"stream with values", test::id_of_len(10), PieceSessionType::stream(1, 2, 3), kMaxChunkLen, std::nullopt},
      {"raptor", test::id_of_len(10), PieceSessionType::raptor(), kMaxChunkLen, HalvoErrorCode::NotSupport},
  };
  for (const auto& c : cases) {
    auto d = StreamDecoder::create(c.chunk, c.desc, c.max);
    // ASSERT stops the test here, since the lines below read either the error or the decoder
    // depending on this outcome.
    ASSERT_EQ(d.ok(), !c.code) << c.name;
    if (c.code) {
      EXPECT_EQ(d.error().code(), *c.code) << c.name;
      continue;
    }
    EXPECT_EQ((*d)->chunk(), c.chunk);
    // The descriptor is kept as given, so an unknown coding is not rewritten to stream.
    EXPECT_EQ((*d)->desc(), c.desc);
    // The clone is another handle to the same decoder, not a copy of its state.
    EXPECT_EQ((*d)->clone_as_decoder().get(), d->get());
  }
  EXPECT_EQ((*StreamDecoder::create(test::id_of_len(1), PieceSessionType::stream(), 1))->to_string(),
            "StreamDecoder{chunk:" + test::id_of_len(1).to_string() + "}");
}

}  // namespace
}  // namespace tolm_yro::ndn::chunk
