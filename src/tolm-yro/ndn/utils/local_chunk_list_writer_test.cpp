/*
 * Checks the chunk list layout and the writer built on it, with most of the work done in
 * coroutines that a test runs to their end. The fixture holds the target path and a file layer
 * that can be told to fail; make builds the writer on the running coroutine's executor. A chunk is
 * inserted in the cache before it is written, because recording its range is refused without a
 * record. The checks compare the file's bytes with the chunks in list order, and the tracker's
 * ranges and the chunk state with what the writer should have recorded.
 */
#include "tolm_yro/ndn/utils/local_chunk_list_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "ndn/utils/test_tracked_dir.h"

namespace tolm_yro::ndn::utils {
namespace {

using namespace test;

struct ListFixture : TrackedDirFixture {
  std::filesystem::path target = dir.path() / "file.bin";
  std::shared_ptr<FaultyIo> io = std::make_shared<FaultyIo>();

  boost::asio::awaitable<void> insert(ChunkId id) { (void)co_await insert_pending(id); }
  boost::asio::awaitable<std::vector<trk::TrackerPostion>> positions(ChunkId id) {
    auto got = co_await lookup_positions(id);
    std::vector<trk::TrackerPostion> out;
    if (got.ok()) {
      for (const auto& p : *got) out.push_back(p.pos);
    }
    co_return out;
  }
  boost::asio::awaitable<ChunkState> state(ChunkId id) {
    auto got = co_await lookup_record(id);
    co_return got.ok() && got->has_value() ? (*got)->state : ChunkState::Unknown;
  }
  trk::TrackerPostion range(uint64_t b, uint64_t e) const {
    return trk::TrackerPostion(trk::TrackerPostion::FileRange{{target.string(), b, e}});
  }
  boost::asio::awaitable<LocalChunkListWriter> make(std::shared_ptr<const ChunkListLayout> layout) {
    co_return LocalChunkListWriter(co_await boost::asio::this_coro::executor, target, std::move(layout), *ndc,
                                   *tracker, io);
  }
};

// Offsets are running sums of the lengths 30, 30, 20, 30, 30: 0, 30, 60, 80, 110, with 140 as the
// total. The index gathers the repeats of a chunk under one key, in list order.
TEST(ChunkListLayoutTest, OffsetsTotalAndIndex) {
  const ChunkId x = chunk_of(pattern_bytes(30, 1));
  const ChunkId a = chunk_of(pattern_bytes(30, 2));
  const ChunkId y = chunk_of(pattern_bytes(20, 3));
  auto l = ChunkListLayout::from_chunks({x, a, y, a, a});
  EXPECT_EQ(l->offsets, (std::vector<uint64_t>{0, 30, 60, 80, 110}));
  EXPECT_EQ(l->total_len, 140u);
  EXPECT_EQ(l->index.at(a), (std::vector<size_t>{1, 3, 4}));
  EXPECT_EQ(l->index.at(y), std::vector<size_t>{2});
  auto empty = ChunkListLayout::from_chunks({});
  EXPECT_EQ(empty->total_len, 0u);
  EXPECT_TRUE(empty->index.empty());
}

// Chunks are written as a, y, x although the list starts with x, so the file comes out right only
// if places come from the layout and not from arrival.
TEST(LocalChunkListWriterTest, WritesEachChunkAtEveryPositionAndTracksTheRanges) {
  ListFixture f;
  const auto xb = pattern_bytes(30, 1), ab = pattern_bytes(30, 2), yb = pattern_bytes(20, 3);
  const ChunkId x = chunk_of(xb), a = chunk_of(ab), y = chunk_of(yb);
  auto layout = ChunkListLayout::from_chunks({x, a, y, a, a});
  const std::vector<ChunkId> known{x, a, y};
  const std::vector<trk::TrackerPostion> a_positions{f.range(30, 60), f.range(80, 110), f.range(110, 140)};
  run_coro([&]() -> boost::asio::awaitable<void> {
    for (auto id : known) co_await f.insert(id);
    auto w = co_await f.make(layout);
    EXPECT_EQ(w.to_string(), "LocalChunkListWriter{path:" + f.target.string() + "}");
    EXPECT_TRUE((co_await w.write(a, ChunkContent(ab))).ok());
    // The whole length at once, holes zero.
    auto now = read_file(f.target);
    EXPECT_TRUE(now && now->size() == 140u);
    // Byte 0 belongs to x, which has not been written yet.
    if (now) {
      EXPECT_EQ((*now)[0], 0);
    }
    EXPECT_EQ(co_await f.positions(a), a_positions);
    EXPECT_EQ(co_await f.state(a), ChunkState::Ready);
    EXPECT_EQ(co_await f.state(x), ChunkState::Pending);
    // Handed again: success at once, nothing opened.
    const int opens = f.io->opens;
    // The clone shares the first writer's handle, so it knows that a was handed over.
    EXPECT_TRUE((co_await w.clone_as_writer()->write(a, ChunkContent(ab))).ok());
    EXPECT_EQ(f.io->opens, opens);
    EXPECT_TRUE((co_await w.write(y, ChunkContent(yb))).ok());
    EXPECT_TRUE((co_await w.write(x, ChunkContent(xb))).ok());
    EXPECT_TRUE((co_await w.err(HalvoErrorCode::Timeout)).ok());
    EXPECT_TRUE((co_await w.finish()).ok());
    // The finished state is checked before the set of known chunks, so a repeat now fails instead
    // of returning early with success.
    auto after_finish = co_await w.write(x, ChunkContent(xb));
    EXPECT_EQ(after_finish.error().msg(), w.to_string() + " finished");
    auto finish_again = co_await w.finish();
    EXPECT_EQ(finish_again.error().msg(), w.to_string() + " not writting");
    EXPECT_EQ(finish_again.error().code(), HalvoErrorCode::ErrorState);
  });
  std::vector<uint8_t> want = xb;
  for (const auto* part : {&ab, &yb, &ab, &ab}) want.insert(want.end(), part->begin(), part->end());
  EXPECT_EQ(read_file(f.target), want);
}

// No file is written here: track_chunk_at touches the cache and tracker alone.
TEST(LocalChunkListWriterTest, TrackChunkAtRecordsTheRangeOfItsPosition) {
  ListFixture f;
  const ChunkId x = chunk_of(pattern_bytes(30, 1)), a = chunk_of(pattern_bytes(30, 2));
  const auto layout = ChunkListLayout::from_chunks({x, a});
  const std::vector<trk::TrackerPostion> a_positions{f.range(30, 60)};
  // Position 0 holds x and not a, and 2 is one past the end of the two-chunk list.
  const std::vector<size_t> bad_positions{0u, 2u};
  run_coro([&]() -> boost::asio::awaitable<void> {
    co_await f.insert(a);
    auto w = co_await f.make(layout);
    EXPECT_TRUE((co_await w.track_chunk_at(a, 1)).ok());
    // The repeat meets a range the tracker already has, which counts as success and adds no second
    // one.
    EXPECT_TRUE((co_await w.track_chunk_at(a, 1)).ok());
    EXPECT_EQ(co_await f.positions(a), a_positions);
    for (size_t bad : bad_positions) {
      auto r = co_await w.track_chunk_at(a, bad);
      EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
    }
    // The cache refuses a chunk it has no record of.
    auto unknown = co_await w.track_chunk_at(x, 0);
    EXPECT_EQ(unknown.error().msg(), "chunk not cached");
  });
}

// An empty list and a list of empty chunks end differently: finish creates an empty file for the
// first, and leaves the directory empty for the second.
TEST(LocalChunkListWriterTest, EmptyListAndEmptyChunks) {
  ListFixture f;
  const ChunkId e = chunk_of({});
  const auto no_chunks = ChunkListLayout::from_chunks({});
  const auto two_empty = ChunkListLayout::from_chunks({e, e});
  run_coro([&]() -> boost::asio::awaitable<void> {
    auto w = co_await f.make(no_chunks);
    EXPECT_TRUE((co_await w.finish()).ok());
  });
  EXPECT_EQ(read_file(f.target), std::vector<uint8_t>{});
  ListFixture g;
  run_coro([&]() -> boost::asio::awaitable<void> {
    auto w = co_await g.make(two_empty);
    // Not in the cache: tracking would fail if it ran.
    EXPECT_TRUE((co_await w.write(e, ChunkContent())).ok());
    EXPECT_TRUE((co_await w.finish()).ok());
  });
  EXPECT_TRUE(names_in(g.dir.path()).empty());
}

// One call fails in each round: write, flush, then setting the length. None may leave a range or a
// ready state behind, and the chunk must stay open to another attempt.
TEST(LocalChunkListWriterTest, AFailedWriteOrFlushFailsWriteAndFinishUntilTheChunkIsWritten) {
  for (int step = 0; step < 3; ++step) {
    ListFixture f;
    const auto ab = pattern_bytes(30, 2), bb = pattern_bytes(30, 4);
    const ChunkId a = chunk_of(ab), b = chunk_of(bb);
    if (step == 0) f.io->pwrite_errno = ENOSPC;
    if (step == 1) f.io->fsync_errno = EIO;
    if (step == 2) f.io->ftruncate_errno = EFBIG;
    const auto layout = ChunkListLayout::from_chunks({a, b});
    const std::vector<std::string> wants{" write chunk 0 file failed for ", "flush file ",
                                         " create trans data file with len 60"};
    const std::vector<trk::TrackerPostion> a_positions{f.range(0, 30)};
    run_coro([&]() -> boost::asio::awaitable<void> {
      co_await f.insert(a);
      co_await f.insert(b);
      auto w = co_await f.make(layout);
      auto r = co_await w.write(a, ChunkContent(ab));
      EXPECT_EQ(r.error().code(), HalvoErrorCode::IoError);
      EXPECT_NE(r.error().msg().find(wants[static_cast<size_t>(step)]), std::string::npos) << r.error().msg();
      EXPECT_TRUE((co_await f.positions(a)).empty());
      EXPECT_EQ(co_await f.state(a), ChunkState::Pending);
      // The disk comes back: the same chunk is written this time.
      f.io->pwrite_errno = f.io->fsync_errno = f.io->ftruncate_errno = 0;
      EXPECT_TRUE((co_await w.write(b, ChunkContent(bb))).ok());
      // Step 0 leaves a unwritten: b's success does not clear a's failure, so finish counts one
      // failed chunk. The other steps write a again, which takes it off the count.
      if (step == 0) {
        auto fin = co_await w.finish();
        EXPECT_EQ(fin.error().code(), HalvoErrorCode::IoError);
        EXPECT_EQ(fin.error().msg(), w.to_string() + " finished with 1 chunks whose file work failed");
        co_return;
      }
      EXPECT_TRUE((co_await w.write(a, ChunkContent(ab))).ok());
      EXPECT_EQ(co_await f.positions(a), a_positions);
      EXPECT_TRUE((co_await w.finish()).ok());
    });
  }
}

// The refusal checked here holds between the moment the first finish sets its flag and the moment
// the task handles it; after that the text would end in " not writting".
TEST(LocalChunkListWriterTest, SecondFinishWhileTheFirstWaitsFails) {
  ListFixture f;
  run_coro([&]() -> boost::asio::awaitable<void> {
    auto w = co_await f.make(ChunkListLayout::from_chunks({}));
    // Shared, because the detached coroutine writes the result through its own copy and may
    // outlast this frame.
    auto first = std::make_shared<std::optional<tolm_base::HalvoResult<void>>>();
    auto executor = co_await boost::asio::this_coro::executor;
    auto finish_first = [w, first]() mutable -> boost::asio::awaitable<void> { *first = co_await w.finish(); };
    // The lambda itself is handed over, not the awaitable it returns, so its captures live as long
    // as the coroutine.
    boost::asio::co_spawn(executor, std::move(finish_first), boost::asio::detached);
    auto second = co_await w.finish();
    EXPECT_EQ(second.error().msg(), w.to_string() + " has called finished");
    // Bounded: the first finish answers within 5 s.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 5000 && !*first; ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_TRUE(*first && (*first)->ok());
  });
}

// Starts 150 writers against one writing task. The lengths run from 100 to 249 bytes, 26175 in
// all, so a chunk put at a wrong offset shows in the final comparison.
TEST(LocalChunkListWriterTest, ManyConcurrentWritersPassTheBoundedQueue) {
  ListFixture f;
  std::vector<std::vector<uint8_t>> parts;
  std::vector<ChunkId> ids;
  for (int i = 0; i < 150; ++i) {
    parts.push_back(pattern_bytes(100 + i, static_cast<uint8_t>(i)));
    ids.push_back(chunk_of(parts.back()));
  }
  int ok = 0;
  {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          for (auto id : ids) co_await f.insert(id);
          auto w = co_await f.make(ChunkListLayout::from_chunks(ids));
          auto ex = co_await boost::asio::this_coro::executor;
          // Each coroutine captures its own copy of w, so the handle lives until the last one ends
          // and the task's loop can then stop.
          for (size_t i = 0; i < ids.size(); ++i) {
            boost::asio::co_spawn(
                ex,
                [w, &ok, id = ids[i], bytes = parts[i]]() mutable -> boost::asio::awaitable<void> {
                  if ((co_await w.write(id, ChunkContent(bytes))).ok()) ++ok;
                },
                boost::asio::detached);
          }
        },
        boost::asio::detached);
    // run_for also returns when the 20 s are over, but ioc counts as stopped only when it ran out
    // of work; a writer left waiting would fail the check below.
    ioc.run_for(std::chrono::seconds(20));
    // Every writer answered, then the last handle went and the task ended.
    EXPECT_TRUE(ioc.stopped());
  }
  EXPECT_EQ(ok, 150);
  std::vector<uint8_t> want;
  for (const auto& p : parts) want.insert(want.end(), p.begin(), p.end());
  EXPECT_EQ(read_file(f.target), want);
}

}  // namespace
}  // namespace tolm_yro::ndn::utils
