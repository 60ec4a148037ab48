/*
 * Checks the default reads of a chunk store, the seekable content reader, the sharing of content
 * buffers and the adapter from ranged to whole-chunk sinks. Two fakes carry the tests: a store
 * that counts its gets and can be made to fail, and a sink that logs each call it receives. The
 * coroutines run to their end inside run_coro, so the counters and logs can be checked right after
 * it returns. Expected bytes are cut from the same pattern buffer that the content was built from.
 */
#include "tolm_yro/ndn/chunk/chunk_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>

#include "ndn/chunk/test_util.h"
#include "tolm_yro/ndn/chunk/chunk_content.h"
#include "tolm_yro/ndn/chunk/chunk_sink.h"

namespace tolm_yro::ndn::chunk {
namespace {

using test::chunk_of;
using test::pattern_bytes;
using test::run_coro;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

// A store over one content that counts its gets and may be told to fail.
class CountingStore final : public ChunkStore {
 public:
  explicit CountingStore(ChunkContent c) : content_(std::move(c)) {}
  // A clone takes over the content only: its counter starts at 0 and fail_ is off.
  std::unique_ptr<ChunkStore> clone_as_reader() const override { return std::make_unique<CountingStore>(content_); }
  boost::asio::awaitable<bool> exists(ChunkId) override { co_return !fail_; }
  Task<ChunkContent> get(ChunkId) override {
    // Counted before the failure check, so a refused get shows up in the counter too.
    ++gets_;
    if (fail_) co_return HalvoError(HalvoErrorCode::NotFound, "no such chunk");
    co_return content_;
  }
  int gets_ = 0;
  bool fail_ = false;

 private:
  ChunkContent content_;
};

// Ranges 0..10 and 20..30 must come back as 20 bytes in list order. The counter proves that both
// ranges are served from a single fetch rather than one fetch per range.
TEST(ChunkStoreTest, ReadExtJoinsRangesFromOneGet) {
  auto bytes = pattern_bytes(40);
  CountingStore store{ChunkContent(bytes)};
  const std::vector<ByteRange> ranges{{0, 10}, {20, 30}};
  auto got = run_coro([&]() -> Task<std::vector<uint8_t>> {
    HALVO_CO_TRY(auto r, co_await store.read_ext(chunk_of(bytes), ranges));
    co_return co_await read_all(*r);
  });
  ASSERT_TRUE(got.ok());
  std::vector<uint8_t> want(bytes.begin(), bytes.begin() + 10);
  want.insert(want.end(), bytes.begin() + 20, bytes.begin() + 30);
  EXPECT_EQ(*got, want);
  EXPECT_EQ(store.gets_, 1);
}

// Each case lists half-open ranges over 40 bytes, the slices expected back to back, and the number
// of gets. Cases with an unreadable range in front of a good one check that a reader answering 0
// at once does not end the joined stream early.
TEST(ChunkStoreTest, ReadExtRangeTable) {
  auto bytes = pattern_bytes(40);
  struct Case {
    std::vector<ByteRange> ranges;
    std::vector<std::pair<size_t, size_t>> want;  // slices of bytes
    // Zero only for the empty list; a list whose first range yields nothing still costs one get.
    int gets;
  };
  const Case cases[] = {
      {{}, {}, 0},
      {{{5, 5}, {8, 12}}, {{8, 12}}, 1},          // empty range skipped
      {{{0, 40}}, {{0, 40}}, 1},
      {{{30, 50}}, {{30, 40}}, 1},                // clipped at the end
      {{{20, 10}, {1, 2}}, {{1, 2}}, 1},          // reversed reads nothing
      {{{50, 60}, {39, 40}}, {{39, 40}}, 1},      // wholly past the end
      {{{3, 6}, {3, 6}}, {{3, 6}, {3, 6}}, 1},    // the same range twice
  };
  for (const auto& c : cases) {
    // A new store for each case, so gets_ counts that case alone.
    CountingStore store{ChunkContent(bytes)};
    auto got = run_coro([&]() -> Task<std::vector<uint8_t>> {
      HALVO_CO_TRY(auto r, co_await store.read_ext(chunk_of(bytes), c.ranges));
      co_return co_await read_all(*r);
    });
    ASSERT_TRUE(got.ok());
    std::vector<uint8_t> want;
    for (auto [b, e] : c.want) want.insert(want.end(), bytes.begin() + b, bytes.begin() + e);
    EXPECT_EQ(*got, want) << c.ranges.size();
    EXPECT_EQ(store.gets_, c.gets);
  }
}

TEST(ChunkStoreTest, EmptyRangeListNeverAsksTheStore) {
  CountingStore store{ChunkContent()};
  // Makes a get fail, so an ok result together with a count of 0 shows that the store was not
  // asked.
  store.fail_ = true;
  auto got = run_coro([&]() -> Task<std::vector<uint8_t>> {
    HALVO_CO_TRY(auto r, co_await store.read_ext(ChunkId(), {}));
    co_return co_await read_all(*r);
  });
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(store.gets_, 0);
}

// Covers both ways in, read and read_ext. The two ranges take the joining path, yet the error must
// come from get, before a reader for either range is built.
TEST(ChunkStoreTest, GetFailureIsPassedOnUnchanged) {
  CountingStore store{ChunkContent()};
  store.fail_ = true;
  auto r1 = run_coro([&]() -> Task<std::unique_ptr<ChunkSeekReader>> { co_return co_await store.read(ChunkId()); });
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(r1.error().msg(), "no such chunk");
  const std::vector<ByteRange> ranges{{0, 1}, {1, 2}};
  auto r2 = run_coro([&]() -> Task<std::unique_ptr<ChunkByteReader>> {
    co_return co_await store.read_ext(ChunkId(), ranges);
  });
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().code(), HalvoErrorCode::NotFound);
}

// Follows one reader through a chain of seeks and reads over 10 bytes. Each step depends on the
// position left by the step before, so the order of the lines matters.
TEST(ChunkStoreTest, ContentReaderReadsAndSeeks) {
  auto bytes = pattern_bytes(10);
  ChunkContent content(bytes);
  run_coro([&]() -> boost::asio::awaitable<void> {
    auto r = std::move(co_await content.read(chunk_of(bytes))).value();
    std::vector<uint8_t> buf(4);
    // Moves the position from 0 to 4, the base for the relative seek below.
    EXPECT_EQ(*co_await r->read(buf), 4u);
    EXPECT_EQ(buf, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4));
    // Current -1 from 4, then past the end, then the end itself.
    EXPECT_EQ(*r->seek(SeekFrom::current(-1)), 3u);
    EXPECT_EQ(*co_await r->read(buf), 4u);
    EXPECT_EQ(buf, std::vector<uint8_t>(bytes.begin() + 3, bytes.begin() + 7));
    EXPECT_EQ(*r->seek(SeekFrom::end(0)), 10u);
    EXPECT_EQ(*co_await r->read(buf), 0u);
    EXPECT_EQ(*r->seek(SeekFrom::end(5)), 15u);
    EXPECT_EQ(*co_await r->read(buf), 0u);
    EXPECT_EQ(*r->seek(SeekFrom::start(8)), 8u);
    // Only bytes 8 and 9 are left, so a buffer of 4 is filled in part.
    EXPECT_EQ(*co_await r->read(buf), 2u);
    // Refused seeks leave the position where it was.
    EXPECT_EQ(*r->seek(SeekFrom::start(0)), 0u);
    // From position 0 all three targets lie below zero; end(-11) over 10 bytes would be -1. The
    // int64_t minimum also exercises the negation in seek, since its positive value does not fit
    // in int64_t.
    for (auto bad : {SeekFrom::current(-1), SeekFrom::end(-11),
                     SeekFrom::current(std::numeric_limits<int64_t>::min())}) {
      auto s = r->seek(bad);
      EXPECT_FALSE(s.ok());
      if (s.ok()) continue;
      EXPECT_EQ(s.error().code(), HalvoErrorCode::InvalidInput);
      EXPECT_EQ(s.error().msg(), "invalid seek to a negative or overflowing position");
    }
    // The largest position is itself valid, but one step further overflows and is refused. The
    // seek by 0 then reads the position back to show that the refusal did not move it.
    EXPECT_EQ(*r->seek(SeekFrom::start(std::numeric_limits<uint64_t>::max())), std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(r->seek(SeekFrom::current(1)).ok());
    EXPECT_EQ(*r->seek(SeekFrom::current(0)), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(*co_await r->read(buf), 0u);
  });
}

// Compares buffer identity, not just equal bytes, along three ways of passing content on: the
// original, a get from it, and a get from its clone. The default id used here shows that the
// content answers without matching the id to its bytes.
TEST(ChunkStoreTest, ContentIsSharedNotCopied) {
  ChunkContent content(pattern_bytes(100));
  run_coro([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await content.exists(ChunkId()));
    auto again = co_await content.get(ChunkId());
    EXPECT_TRUE(again->same_buffer(content));
    auto clone = content.clone_as_reader();
    auto third = co_await clone->get(ChunkId());
    EXPECT_TRUE(third->same_buffer(content));
  });
  EXPECT_TRUE(ChunkContent().empty());
  // A null buffer pointer must count as empty content.
  EXPECT_TRUE(ChunkContent(std::shared_ptr<const std::vector<uint8_t>>()).empty());
}

// A sink that records what reached it.
struct SinkLog {
  std::vector<std::string> calls;
};

// Clones hold the same log as their original, so calls made on either end up in one list, in the
// order they were made.
class RecordingSink final : public ChunkSink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  std::string to_string() const override { return "recording sink"; }
  std::unique_ptr<ChunkSink> clone_as_writer() const override { return std::make_unique<RecordingSink>(log_); }
  Task<void> write(ChunkId, ChunkContent content) override {
    log_->calls.push_back("write " + std::to_string(content.size()));
    co_return tolm_base::halvo_ok();
  }
  Task<void> finish() override {
    log_->calls.push_back("finish");
    co_return tolm_base::halvo_ok();
  }
  Task<void> err(HalvoErrorCode code) override {
    log_->calls.push_back(std::string("err ") + std::string(HalvoErrorCode::kind_name(code.kind())));
    co_return tolm_base::halvo_ok();
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

// For a 30-byte chunk only a missing range and 0..30 pass. The refused ranges lack the last byte,
// lack the first, reach one byte too far, or are empty.
TEST(RangeSinkAdapterTest, PassesWholeChunksOnly) {
  auto bytes = pattern_bytes(30);
  const auto id = chunk_of(bytes);
  struct Case {
    std::optional<ByteRange> range;
    bool passed;
  };
  const Case cases[] = {
      {std::nullopt, true}, {ByteRange{0, 30}, true}, {ByteRange{0, 29}, false},
      {ByteRange{1, 30}, false}, {ByteRange{0, 31}, false}, {ByteRange{0, 0}, false},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<SinkLog>();
    RangeSinkAdapter adapter(std::make_unique<RecordingSink>(log));
    auto r = run_coro([&]() -> Task<void> { co_return co_await adapter.write(id, ChunkContent(bytes), c.range); });
    if (c.passed) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(log->calls, std::vector<std::string>{"write 30"});
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
      EXPECT_EQ(r.error().msg(), "not suppor range");
      // The refusal must come before the inner sink sees anything.
      EXPECT_TRUE(log->calls.empty());
    }
  }
}

// Sends finish through the clone and err through the original. Both must appear in the one shared
// log, which shows that the cloned adapter wraps a clone of the same inner sink.
TEST(RangeSinkAdapterTest, ForwardsTextFinishErrAndClones) {
  auto log = std::make_shared<SinkLog>();
  RangeSinkAdapter adapter(std::make_unique<RecordingSink>(log));
  EXPECT_EQ(adapter.to_string(), "recording sink");
  auto clone = adapter.clone_as_writer();
  EXPECT_EQ(clone->to_string(), "recording sink");
  run_coro([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE((co_await clone->finish()).ok());
    EXPECT_TRUE((co_await adapter.err(HalvoErrorCode::Timeout)).ok());
  });
  EXPECT_EQ(log->calls, (std::vector<std::string>{"finish", "err Timeout"}));
}

}  // namespace
}  // namespace tolm_yro::ndn::chunk
