/*
 * Tests IndexQueue, an ordered list of half-open ranges of piece indices still to send, and
 * StreamEncoder, which turns such a queue and a chunk's content into packages. The queue tests
 * start from literal ranges, apply insert or merge and compare the whole list, order included. The
 * encoder tests hand over content with on_loaded, pull packages with next_piece and look at the
 * queue between calls. The last test loads through a store on an io_context instead, so nothing
 * can be served until that context runs.
 */
#include "tolm_yro/ndn/chunk/chunk_encoder.h"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ndn/chunk/chunk_test_util.h"
#include "tolm_yro/ndn/chunk/chunk_store.h"
#include "tolm_yro/stack/executor.h"

namespace tolm_yro::ndn::chunk {
namespace {

using test::kMaxChunkLen;
using test::make_chunk;
using channel::ConstBytes;

// Keeps the queue's own order, which is the order of sending and not that of the indices, so a
// comparison also checks where a range was put.
std::vector<IndexRange> ranges(const IndexQueue& q) { return {q.ranges().begin(), q.ranges().end()}; }
IndexQueue queue_of(uint32_t pieces, std::vector<IndexRange> r) { return IndexQueue(pieces, {r.begin(), r.end()}); }

// Hands the content over directly, with no store or executor involved, so the first next_piece can
// already serve.
std::shared_ptr<StreamEncoder> loaded(const test::TestChunk& c) {
  auto e = StreamEncoder::create(c.id, PieceSessionType::stream(), kMaxChunkLen);
  EXPECT_TRUE(e.ok());
  (*e)->on_loaded(SharedBytes(c.data));
  return *e;
}

// Every piece the encoder hands out now, as (index, package bytes).
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> drain(StreamEncoder& e, TempSeq session = TempSeq(7)) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  // One buffer serves all calls and is overwritten by each, which is why every package is copied
  // out before the next round.
  std::vector<uint8_t> buf(channel::kPackageBufferLen - kRawDataHeaderRoom);
  for (;;) {
    auto n = e.next_piece(session, buf);
    EXPECT_TRUE(n.ok());
    // Zero bytes without an error means there is nothing to send now. An encoder that is still
    // loading gives the same answer as one that has sent everything.
    if (!n.ok() || *n == 0) return out;
    // Decoding starts behind the package's first byte. The copy stored below keeps that byte, so
    // sizes and headers are compared over the whole package.
    auto piece = PieceData::raw_decode(ConstBytes(buf).first(*n).subspan(1));
    EXPECT_TRUE(piece.ok());
    out.emplace_back(piece->desc.index, std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n)));
  }
}

TEST(IndexQueueTest, InsertCases) {
  struct Case {
    const char* name;
    std::vector<IndexRange> before;
    IndexRange insert;
    // Index at which the search for a node to join begins; nodes before it are not considered.
    // With hint 1, {6, 8} does not join {5, 10} at index 0 and is appended instead.
    size_t hint;
    std::vector<IndexRange> after;
    // What insert returns. For a range that joined a node it is that node's index, but for an
    // appended one it may lie past the new node: {3, 6} put into an empty list sits at index 0 and
    // yields 1, and hint 4 on a list of one yields 5.
    size_t position;
  };
  // Ranges that only touch are joined too, as {5, 100} and {100, 120} show. In the last case {25,
  // 40} first joins {20, 30} to {20, 40}; the later node {1, 3} starts lower and pulls the start
  // down to 1, so the result also covers the indices between 3 and 20.
  const Case cases[] = {
      {"into nothing", {}, {3, 6}, 0, {{3, 6}}, 1},
      {"overlapping the front", {{5, 100}}, {3, 6}, 0, {{3, 100}}, 0},
      {"swallowing the next node", {{5, 100}, {110, 130}}, {3, 120}, 0, {{3, 130}}, 0},
      {"equal to a node", {{5, 100}, {110, 130}}, {110, 130}, 0, {{5, 100}, {110, 130}}, 1},
      {"within a node", {{5, 100}}, {7, 9}, 0, {{5, 100}}, 0},
      {"ending where a node starts", {{5, 100}}, {2, 5}, 0, {{2, 100}}, 0},
      {"starting where a node ends", {{5, 100}}, {100, 120}, 0, {{5, 120}}, 0},
      {"before the node: behind the queue", {{5, 100}}, {3, 4}, 0, {{5, 100}, {3, 4}}, 1},
      {"past every node", {{5, 10}, {20, 30}}, {40, 50}, 0, {{5, 10}, {20, 30}, {40, 50}}, 3},
      {"hint past the list", {{5, 10}}, {1, 2}, 4, {{5, 10}, {1, 2}}, 5},
      {"hint skips a node it would join", {{5, 10}, {20, 30}}, {6, 8}, 1, {{5, 10}, {20, 30}, {6, 8}}, 2},
      // Nodes behind the union that start within it are swallowed, and the
      // node ends where the furthest of them ends.
      {"swallowed nodes out of order", {{0, 10}, {5, 50}, {8, 9}}, {9, 12}, 0, {{0, 50}}, 0},
      {"a swallowed node that starts before", {{20, 30}, {1, 3}}, {25, 40}, 0, {{1, 40}}, 0},
  };
  for (const auto& c : cases) {
    IndexQueue q = queue_of(200, c.before);
    EXPECT_EQ(q.insert(c.insert.start, c.insert.end, c.hint), c.position) << c.name;
    EXPECT_EQ(ranges(q), c.after) << c.name;
  }
}

TEST(IndexQueueTest, MergeCases) {
  struct Case {
    const char* name;
    uint32_t pieces;
    std::vector<IndexRange> before;
    // Highest index the report has seen. Everything above it counts as unsent and forms the tail:
    // 20 in a chunk of 100 pieces gives {21, 100}.
    uint32_t max_index;
    std::vector<IndexRange> lost;
    std::vector<IndexRange> after;
  };
  // In the first case {3, 4} lands at position 1, behind {5, 100}, so the tail finds no node to
  // join and 21 to 99 stand in the queue twice. Without a lost range the scan meets {5, 100} and
  // the tail is absorbed. UINT32_MAX matters because adding one in 32 bits wraps to 0, which as a
  // tail start would queue the whole chunk.
  const Case cases[] = {
      // The scan for the tail starts where the lost range was put.
      {"lost then tail", 100, {{5, 100}}, 20, {{3, 4}}, {{5, 100}, {3, 4}, {21, 100}}},
      {"tail already queued", 100, {{5, 100}}, 20, {}, {{5, 100}}},
      {"all seen, nothing lost", 100, {}, 99, {}, {}},
      {"lost past the chunk is clipped", 100, {}, 99, {{90, 500}}, {{90, 100}}},
      {"lost wholly past the chunk is dropped", 100, {}, 99, {{200, 300}, {100, 101}}, {}},
      {"empty and reversed ranges are dropped", 100, {}, 99, {{5, 5}, {9, 3}}, {}},
      {"a maximum past the chunk adds no tail", 100, {}, UINT32_MAX, {{1, 2}}, {{1, 2}}},
      {"a maximum past the chunk's last", 100, {}, 150, {}, {}},
      {"empty chunk", 0, {}, 0, {{0, 10}}, {}},
  };
  for (const auto& c : cases) {
    IndexQueue q = queue_of(c.pieces, c.before);
    q.merge(c.max_index, c.lost);
    EXPECT_EQ(ranges(q), c.after) << c.name;
  }
}

TEST(IndexQueueTest, MergeStaysBoundedKeepingTheFirstRanges) {
  // 2000 lost gaps: the queue takes ranges up to its bound, what it held
  // first and the report's lowest gaps, and leaves the rest (and the tail)
  // for a later report; it never turns into the rest of the chunk again.
  std::vector<IndexRange> lost;
  // Gives {10, 11}, {13, 14} and so on up to {6007, 6008}. The gaps never touch, so none are
  // joined and each takes a slot of its own.
  for (uint32_t i = 0; i < 2000; ++i) lost.push_back({10 + 3 * i, 11 + 3 * i});
  auto first_gaps = [&](size_t n) { return std::vector<IndexRange>(lost.begin(), lost.begin() + n); };
  auto then = [](std::vector<IndexRange> head, std::vector<IndexRange> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  constexpr size_t kMax = IndexQueue::kMaxRanges;
  struct Case {
    const char* name;
    std::vector<IndexRange> before;
    uint32_t max_index;
    std::vector<IndexRange> after;
  };
  // An index of 9999 is the last of 10000 pieces and leaves no tail. With 9000 there would be one,
  // but the range already queued and kMax - 1 gaps have used up the bound.
  const Case cases[] = {
      {"an empty queue", {}, 9999, first_gaps(kMax)},
      {"a queued gap stays first", {{4, 5}}, 9999, then({{4, 5}}, first_gaps(kMax - 1))},
      {"the first pass still going", {{9500, 10000}}, 9000, then({{9500, 10000}}, first_gaps(kMax - 1))},
  };
  for (const auto& c : cases) {
    IndexQueue q = queue_of(10000, c.before);
    q.merge(c.max_index, lost);
    EXPECT_EQ(ranges(q), c.after) << c.name;
  }
  // At the bound itself the tail still fits; the next report adds what the
  // queue has room for once it was sent.
  IndexQueue q = queue_of(10000, {});
  // One slot is left after kMax - 1 gaps, and the tail from 9991 on takes it.
  q.merge(9990, std::span(lost).first(kMax - 1));
  EXPECT_EQ(ranges(q), then(first_gaps(kMax - 1), {{9991, 10000}}));
  for (size_t i = 0; i < 3; ++i) q.pop_front();
  // The three pops freed three slots, so of the ten gaps offered those at kMax - 1, kMax and kMax
  // + 1 get in, and the last of them ends the queue.
  q.merge(9999, std::span(lost).subspan(kMax - 1, 10));
  EXPECT_EQ(q.ranges().size(), kMax);
  EXPECT_EQ(q.ranges().back(), lost[kMax + 1]);
}

TEST(IndexQueueTest, DebugForm) {
  // The printed end is the last index, 99, not the piece count of 100.
  EXPECT_EQ(queue_of(100, {{5, 100}, {3, 4}}).debug_string(), "IndexQueue { end: 99, queue: [5..100, 3..4] }");
}

TEST(StreamEncoderTest, PiecesOfTheEdgeLengths) {
  struct Case {
    uint32_t len;
    // Package lengths: 48 header bytes plus up to 1416 bytes of content. A chunk of 1417 bytes
    // therefore gives 1464 and then 49 for the single byte left over.
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {0, {}},
      {1, {49}},
      {1416, {1464}},
      {1417, {1464, 49}},
      {3 * 1416, {1464, 1464, 1464}},
  };
  for (const auto& c : cases) {
    const auto chunk = make_chunk(c.len);
    auto e = loaded(chunk);
    // An empty chunk and one of a single piece both report 0, so max_index alone cannot tell them
    // apart.
    EXPECT_EQ(e->max_index(), c.sizes.empty() ? 0 : c.sizes.size() - 1);
    const auto pieces = drain(*e, TempSeq(9));
    ASSERT_EQ(pieces.size(), c.sizes.size()) << c.len;
    for (uint32_t i = 0; i < pieces.size(); ++i) {
      const auto& [index, bytes] = pieces[i];
      EXPECT_EQ(index, i);
      ASSERT_EQ(bytes.size(), c.sizes[i]) << c.len;
      // The expected header is encoded anew with the session id given to drain, which shows that
      // this id and the piece's range reach the package.
      std::vector<uint8_t> header(48);
      ASSERT_TRUE(PieceData::encode_header(header, TempSeq(9), chunk.id, PieceDesc::range(i, 1416)).ok());
      EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 48), header);
      EXPECT_TRUE(std::equal(bytes.begin() + 48, bytes.end(), chunk.data.begin() + i * 1416)) << i;
    }
  }
}

TEST(StreamEncoderTest, LoadingAndAFailedLoad) {
  const auto chunk = make_chunk(5000);
  struct Case {
    const char* name;
    std::optional<HalvoResult<SharedBytes>> load;  // none: still loading
    std::optional<HalvoErrorCode> code;            // none: serves
  };
  // One byte short of the 5000 the id states, the smallest difference the length check has to
  // notice.
  const std::vector<uint8_t> shorter(chunk.data.begin(), chunk.data.end() - 1);
  std::vector<Case> cases;
  cases.push_back({"loading", std::nullopt, std::nullopt});
  cases.push_back({"not found", HalvoResult<SharedBytes>(HalvoError(HalvoErrorCode::NotFound, "gone")),
                   HalvoErrorCode::NotFound});
  cases.push_back({"content of another length",
                   HalvoResult<SharedBytes>(SharedBytes(shorter)),
                   HalvoErrorCode::InvalidData});
  cases.push_back({"no content", HalvoResult<SharedBytes>(SharedBytes{}), HalvoErrorCode::InvalidData});
  for (auto& c : cases) {
    auto e = *StreamEncoder::create(chunk.id, PieceSessionType::stream(), kMaxChunkLen);
    if (c.load) e->on_loaded(std::move(*c.load));
    std::vector<uint8_t> buf(1464);
    auto next = e->next_piece(TempSeq(1), buf);
    auto reset = e->reset();
    // Resetting and merging are allowed before the content is there; both succeed and leave no
    // trace once it arrives.
    auto merged = e->merge_lost(0, {});
    if (!c.code) {
      ASSERT_TRUE(next.ok() && reset.ok() && merged.ok()) << c.name;
      EXPECT_EQ(*next, 0u) << c.name;
      // What came while loading is covered by the full queue of the load.
      e->on_loaded(SharedBytes(chunk.data));
      // 5000 bytes are three full pieces of 1416, together 4248, and one of 752, hence four
      // indices.
      EXPECT_EQ(ranges(e->queue()), (std::vector<IndexRange>{{0, 4}})) << c.name;
      continue;
    }
    // All three calls report the load's error code under the same message; the store's own text,
    // "gone", is not passed on.
    for (const tolm_base::HalvoError* err : {&next.error(), &reset.error(), &merged.error()}) {
      EXPECT_EQ(err->code(), *c.code) << c.name;
      EXPECT_EQ(err->msg(), "encoder failed") << c.name;
    }
    // The error is final.
    e->on_loaded(SharedBytes(chunk.data));
    EXPECT_FALSE(e->next_piece(TempSeq(1), buf).ok()) << c.name;
  }
}

TEST(StreamEncoderTest, ResetAndMergeSteerTheQueue) {
  const auto chunk = make_chunk(100 * 1416);
  auto e = loaded(chunk);
  std::vector<uint8_t> buf(1464);
  // The chunk is an exact multiple of 1416 bytes, so every package is full and five calls take
  // indices 0 to 4.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(*e->next_piece(TempSeq(1), buf), 1464u);
  EXPECT_EQ(ranges(e->queue()), (std::vector<IndexRange>{{5, 100}}));
  ASSERT_TRUE(e->merge_lost(20, LostIndex{{3, 4}}).ok());
  EXPECT_EQ(ranges(e->queue()), (std::vector<IndexRange>{{5, 100}, {3, 4}, {21, 100}}));
  ASSERT_TRUE(e->reset().ok());
  EXPECT_EQ(ranges(e->queue()), (std::vector<IndexRange>{{0, 100}}));
  // A buffer too small for the piece keeps it queued.
  std::vector<uint8_t> small(1463);
  auto r = e->next_piece(TempSeq(1), small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(ranges(e->queue()), (std::vector<IndexRange>{{0, 100}}));
  // A report of indices past the chunk queues nothing the encoder cannot send.
  auto all = drain(*e);
  EXPECT_EQ(all.size(), 100u);
  ASSERT_TRUE(e->merge_lost(UINT32_MAX, LostIndex{{99, UINT32_MAX}, {100, 200}}).ok());
  EXPECT_EQ(ranges(e->queue()), (std::vector<IndexRange>{{99, 100}}));
  EXPECT_EQ(e->to_string(), "StreamEncoder{chunk:" + chunk.id.to_string() + ",range_size:1416}");
  // The clone is the same object, so both share one queue and a piece taken through either is gone
  // for the other.
  EXPECT_EQ(e->clone_as_encoder().get(), e.get());
}

// The length limit is inclusive: 1 << 20 passes and one byte more is OutOfLimit. A raptor session
// is refused, while an unknown type is accepted as stream is. No content is handed over in any of
// these calls.
TEST(StreamEncoderTest, CreationRefusesBeforeReading) {
  EXPECT_EQ(StreamEncoder::create(test::id_of_len((1 << 20) + 1), PieceSessionType::stream(), 1 << 20).error().code(),
            HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(StreamEncoder::create(test::id_of_len(10), PieceSessionType::raptor(1), kMaxChunkLen).error().code(),
            HalvoErrorCode::NotSupport);
  EXPECT_TRUE(StreamEncoder::create(test::id_of_len(1 << 20), PieceSessionType::unknown(), 1 << 20).ok());
}

// A store that answers one error.
class FailingStore final : public ChunkStore {
 public:
  std::unique_ptr<ChunkStore> clone_as_reader() const override { return std::make_unique<FailingStore>(); }
  boost::asio::awaitable<bool> exists(ChunkId) override { co_return false; }
  // The code returned here is the one next_piece has to report once the load has run.
  Task<ChunkContent> get(ChunkId) override { co_return HalvoError(HalvoErrorCode::IoError, "disk gone"); }
};

TEST(StreamEncoderTest, LoadsThroughTheStoreOnTheExecutor) {
  const auto chunk = make_chunk(3000);
  boost::asio::io_context io;
  stack::StackExecutor executor(io.get_executor());
  auto good = StreamEncoder::start(executor, std::make_unique<ChunkContent>(chunk.data), chunk.id,
                                   PieceSessionType::stream(), kMaxChunkLen);
  auto bad = StreamEncoder::start(executor, std::make_unique<FailingStore>(), chunk.id, PieceSessionType::stream(),
                                  kMaxChunkLen);
  ASSERT_TRUE(good.ok() && bad.ok());
  std::vector<uint8_t> buf(1464);
  // start only queues the load on the executor, and the context has not run, so both encoders are
  // still loading.
  EXPECT_EQ(*(*good)->next_piece(TempSeq(1), buf), 0u);  // not read yet
  io.run();
  EXPECT_EQ(drain(**good).size(), 3u);
  auto r = (*bad)->next_piece(TempSeq(1), buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::IoError);
  // An encoder dropped while its store reads is let go.
  auto dropped = StreamEncoder::start(executor, std::make_unique<ChunkContent>(chunk.data), chunk.id,
                                      PieceSessionType::stream(), kMaxChunkLen);
  std::weak_ptr<StreamEncoder> weak = *dropped;
  // Overwriting the result drops the only strong reference held here. That the encoder is gone at
  // once shows the pending load does not keep it alive.
  dropped = HalvoError(HalvoErrorCode::Ignored);
  EXPECT_TRUE(weak.expired());
  // run returned because it was out of work, and an io_context in that state must be restarted
  // before it runs handlers again. The load then ends with no encoder to deliver to.
  io.restart();
  io.run();
}

}  // namespace
}  // namespace tolm_yro::ndn::chunk
