/*
 * Checks the file reader and the chunk store on small files in a temporary directory. The reader
 * tests run a table of files and offsets, then injected errors, and look at the error code and at
 * whether the position is called dead. The store tests put chunk records and positions in a memory
 * tracker, call the store, and look at which positions are left, since removing a dead one is a
 * side effect of reading. A fixed tracker stands in where the memory one cannot hold the position
 * kinds needed.
 */
#include "tolm_yro/ndn/utils/local_chunk_store.h"

#include <gtest/gtest.h>

#include "ndn/chunk/test_util.h"
#include "tolm_yro_testing/test_files.h"
#include "tolm_test/temp_dir.h"
#include "tolm_yro/ndn/utils/mem_tracker.h"

namespace tolm_yro::ndn::utils {
namespace {

using chunk::test::chunk_of;
using chunk::test::pattern_bytes;
using chunk::test::run_coro;
using test::FaultyIo;
using test::write_file;
using tolm_base::ChunkState;
using tolm_base::HalvoErrorCode;
namespace nd = tolm_util::cache::ndc_store;
namespace trk = tolm_util::cache::tracker_cache;

constexpr uint64_t kMax = 64ull << 20;

// A case that expects success compares the length and id of the returned bytes; the others fix the
// code, the start of the message and the dead flag.
TEST(ReadChunkFromFileTest, ChecksEveryPositionAgainstTheId) {
  tolm_test::TestTempDir dir;
  const auto bytes = pattern_bytes(30, 5);
  const auto id = chunk_of(bytes);
  // The chunk sits at 30 in a file of 30 + 30 + 7 = 67 bytes, so its end is not the end of the
  // file.
  std::vector<uint8_t> framed = pattern_bytes(30, 9);
  framed.insert(framed.end(), bytes.begin(), bytes.end());
  framed.resize(framed.size() + 7, 0xEE);
  std::vector<uint8_t> changed = bytes;
  // One flipped bit leaves the length right, so only the id can tell.
  changed[17] ^= 1;
  write_file(dir.path() / "whole", bytes);
  write_file(dir.path() / "framed", framed);
  write_file(dir.path() / "changed", changed);
  write_file(dir.path() / "short", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 29));
  write_file(dir.path() / "empty", {});
  struct Case {
    const char* file;
    uint64_t offset;
    tolm_base::ChunkId chunk;
    uint64_t max;
    HalvoErrorCode::Kind code;  // Ok: the bytes come back
    std::string msg_start;
    bool dead;
  };
  const std::string d = dir.path().string();
  // Offset 31 in the framed file still yields 30 bytes, 29 of the chunk and one of the filler, so
  // the id check fails. Offset 1 in the whole file leaves 29 of 30, which is the early end of
  // file. The limit of 29 refuses the chunk but does not make the position dead.
  const Case cases[] = {
      {"whole", 0, id, kMax, HalvoErrorCode::Ok, "", false},
      {"framed", 30, id, kMax, HalvoErrorCode::Ok, "", false},
      {"framed", 31, id, kMax, HalvoErrorCode::NotFound, "content in file " + d + "/framed not match chunk id", true},
      {"changed", 0, id, kMax, HalvoErrorCode::NotFound, "content in file " + d + "/changed not match chunk id", true},
      {"short", 0, id, kMax, HalvoErrorCode::IoError, "read chunk from file " + d + "/short error, chunk=", true},
      {"whole", 1, id, kMax, HalvoErrorCode::IoError, "read chunk from file " + d + "/whole error", true},
      {"missing", 0, id, kMax, HalvoErrorCode::IoError, "open file " + d + "/missing failed for ", true},
      {"empty", 0, chunk_of({}), kMax, HalvoErrorCode::Ok, "", false},
      {"whole", 0, id, 29, HalvoErrorCode::OutOfLimit, "read chunk from file", false},
  };
  for (const auto& c : cases) {
    auto r = read_chunk_from_file_blocking(*ChunkFileIo::system(), c.chunk, (dir.path() / c.file).string(), c.offset,
                                           c.max);
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.offset));
    if (c.code == HalvoErrorCode::Ok) {
      ASSERT_TRUE(r.content.ok()) << r.content.error().to_string();
      EXPECT_EQ(r.content->size(), c.chunk.len());
      EXPECT_EQ(*ChunkId::calculate(r.content->bytes()), c.chunk);
      continue;
    }
    ASSERT_FALSE(r.content.ok());
    EXPECT_EQ(r.content.error().code(), c.code);
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(r.content.error().msg().rfind(c.msg_start, 0), 0u) << r.content.error().msg();
    EXPECT_EQ(r.position_dead, c.dead);
  }
}

// These errors say nothing lasting about the file, so the position must stay, wherever the error
// strikes: at open or at the read.
TEST(ReadChunkFromFileTest, PassingFailuresKeepThePosition) {
  tolm_test::TestTempDir dir;
  const auto bytes = pattern_bytes(30);
  write_file(dir.path() / "f", bytes);
  for (int err : {EACCES, EMFILE, EIO}) {
    for (bool at_open : {true, false}) {
      FaultyIo io;
      (at_open ? io.open_errno : io.pread_errno) = err;
      auto r = read_chunk_from_file_blocking(io, chunk_of(bytes), (dir.path() / "f").string(), 0, kMax);
      ASSERT_FALSE(r.content.ok());
      EXPECT_EQ(r.content.error().code(), HalvoErrorCode::IoError);
      EXPECT_NE(r.content.error().msg().find(std::strerror(err)), std::string::npos) << r.content.error().msg();
      EXPECT_FALSE(r.position_dead) << err;
    }
  }
}

// Record and position handles come from the same memory tracker. Positions are added for the Store
// direction, which is what the store asks for.
struct StoreFixture {
  tolm_test::TestTempDir dir;
  MemTracker mem{MemTrackerSettings{1000}};
  std::unique_ptr<nd::NdcStore> ndc = mem.clone_as_ndc();
  std::unique_ptr<trk::TrackerCache> tracker = mem.clone_as_tracker();

  void insert(const tolm_base::ChunkId& id, ChunkState st) {
    run_coro([&]() -> tolm_util::cache::Task<void> {
      nd::NdcInsertChunkRequest r{id, st, 0, std::nullopt, std::nullopt};
      co_return co_await ndc->insert_chunk(r);
    }).value();
  }
  void add(const tolm_base::ChunkId& id, trk::TrackerPostion pos) {
    run_coro([&]() -> tolm_util::cache::Task<void> {
      trk::TrackerAddPositionRequest r{id.to_string(), std::move(pos), trk::TrackerDirection::Store, 0};
      co_return co_await tracker->add_position(r);
    }).value();
  }
  std::vector<trk::TrackerPostion> positions(const tolm_base::ChunkId& id) {
    auto got = run_coro([&]() -> tolm_util::cache::Task<std::vector<trk::TrackerPositionData>> {
      trk::TrackerGetPositionRequest q{id.to_string(), std::nullopt};
      co_return co_await tracker->get_positions(q);
    });
    std::vector<trk::TrackerPostion> out;
    for (const auto& p : got.value()) out.push_back(p.pos);
    return out;
  }
  trk::TrackerPostion range(const std::string& file, uint64_t begin, uint64_t end) {
    return trk::TrackerPostion(trk::TrackerPostion::FileRange{{(dir.path() / file).string(), begin, end}});
  }
  trk::TrackerPostion whole(const std::string& file) {
    return trk::TrackerPostion(trk::TrackerPostion::File{(dir.path() / file).string()});
  }
};

tolm_base::HalvoResult<ChunkContent> get_from(LocalChunkStore& store, tolm_base::ChunkId id) {
  return run_coro([&]() -> Task<ChunkContent> { co_return co_await store.get(id); });
}

// The first get meets a changed file, removes its position, and returns from the second without
// trying the third. The second get finds both remaining positions dead and removes them, and the
// third has an empty list to start with.
TEST(LocalChunkStoreTest, ReadsTheFirstGoodPositionAndDropsTheDeadOnes) {
  StoreFixture f;
  const auto bytes = pattern_bytes(30, 3);
  const auto id = chunk_of(bytes);
  auto changed = bytes;
  changed[0] ^= 0xFF;
  write_file(f.dir.path() / "changed", changed);
  std::vector<uint8_t> at30 = pattern_bytes(30, 1);
  at30.insert(at30.end(), bytes.begin(), bytes.end());
  write_file(f.dir.path() / "list", at30);
  f.insert(id, ChunkState::Ready);
  // The table keeps positions in order: changed, list, missing.
  f.add(id, f.whole("changed"));
  f.add(id, f.range("list", 30, 60));
  // A whole file added here reads back as the range 0 to 30, the chunk's length, as the comparison
  // further down shows.
  f.add(id, f.whole("missing"));
  LocalChunkStore store(*f.ndc, *f.tracker, kMax);
  auto got = get_from(store, id);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(std::vector<uint8_t>(got->bytes().begin(), got->bytes().end()), bytes);
  // The changed file went; the one not reached yet stays.
  EXPECT_EQ(f.positions(id), (std::vector<trk::TrackerPostion>{f.range("list", 30, 60), f.range("missing", 0, 30)}));

  // The list file changes too: nothing is left to read but the missing one.
  write_file(f.dir.path() / "list", changed);
  // The list file is now 30 bytes long, so a read at 30 gets nothing, which is an early end; the
  // missing file fails to open. Both count as dead.
  auto none = get_from(store, id);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(none.error().msg(), "chunk not exists");
  EXPECT_TRUE(f.positions(id).empty());
  auto empty = get_from(store, id);
  EXPECT_EQ(empty.error().msg(), "chunk not exists");
}

// A read error still ends in "chunk not exists", but the position stays and a store with a working
// file layer reads the chunk afterwards.
TEST(LocalChunkStoreTest, AnUnreadableFileKeepsItsPosition) {
  StoreFixture f;
  const auto bytes = pattern_bytes(40);
  const auto id = chunk_of(bytes);
  write_file(f.dir.path() / "f", bytes);
  f.insert(id, ChunkState::Ready);
  f.add(id, f.whole("f"));
  for (int err : {EACCES, EIO}) {
    auto io = std::make_shared<FaultyIo>();
    io->pread_errno = err;
    LocalChunkStore store(*f.ndc, *f.tracker, kMax, io);
    auto got = get_from(store, id);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().msg(), "chunk not exists");
    EXPECT_EQ(f.positions(id).size(), 1u);
  }
  LocalChunkStore healthy(*f.ndc, *f.tracker, kMax);
  EXPECT_TRUE(get_from(healthy, id).ok());
  // A chunk past ndn.max_chunk_len is refused before anything is read.
  auto io = std::make_shared<FaultyIo>();
  // The chunk has 40 bytes and the limit is 39. io counts its opens, which shows that the refusal
  // comes before the file is touched.
  LocalChunkStore small(*f.ndc, *f.tracker, 39, io);
  auto refused = get_from(small, id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(io->opens, 0);
  EXPECT_EQ(f.positions(id).size(), 1u);
}

// A tracker that answers fixed positions and records removals (the MySQL one
// keeps positions of every kind, the in-memory one only file ranges).
class FixedTracker final : public trk::TrackerCache {
 public:
  explicit FixedTracker(std::vector<trk::TrackerPostion> p) : positions_(std::move(p)) {}
  // The copy carries the positions along but shares removed_ through its pointer; the store works
  // on a clone while the test reads the tracker it made.
  std::unique_ptr<trk::TrackerCache> clone_handle() const override { return std::make_unique<FixedTracker>(*this); }
  tolm_util::cache::Task<void> add_position(const trk::TrackerAddPositionRequest&) override {
    co_return tolm_base::halvo_ok();
  }
  // Records the position and reports one removed, without taking it out of positions_.
  tolm_util::cache::Task<uint64_t> remove_position(const trk::TrackerRemovePositionRequest& r) override {
    removed_->push_back(*r.pos);
    co_return uint64_t{1};
  }
  // Ignores the request and returns the positions in the order given, so a test controls which one
  // is tried first.
  tolm_util::cache::Task<std::vector<trk::TrackerPositionData>> get_positions(
      const trk::TrackerGetPositionRequest&) override {
    std::vector<trk::TrackerPositionData> out;
    for (const auto& p : positions_) out.push_back({p, trk::TrackerDirection::Store, 0, 0});
    co_return out;
  }
  std::shared_ptr<std::vector<trk::TrackerPostion>> removed_ = std::make_shared<std::vector<trk::TrackerPostion>>();

 private:
  std::vector<trk::TrackerPostion> positions_;
};

// The store passes over three kinds it cannot read, drops the missing file and reads the fifth
// position. Removing a skipped kind would show up in the recorded removals.
TEST(LocalChunkStoreTest, PositionsOfOtherKindsAreSkippedAndKept) {
  StoreFixture f;
  const auto bytes = pattern_bytes(40);
  const auto id = chunk_of(bytes);
  write_file(f.dir.path() / "f", bytes);
  FixedTracker tracker({trk::TrackerPostion(trk::TrackerPostion::ChunkManager{}),
                        trk::TrackerPostion(trk::TrackerPostion::Device{tolm_base::ObjectId()}),
                        trk::TrackerPostion(trk::TrackerPostion::Unknown{"x"}), f.whole("missing"), f.whole("f")});
  LocalChunkStore store(*f.ndc, tracker, kMax);
  auto got = get_from(store, id);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // The store's clone of the tracker shares the record of removals.
  EXPECT_EQ(*tracker.removed_, std::vector<trk::TrackerPostion>{f.whole("missing")});
}

// Pending and OnAir chunks have records but do not exist to a reader, and the fourth chunk asked
// for was never inserted.
TEST(LocalChunkStoreTest, ExistsOnlyForReadyChunks) {
  StoreFixture f;
  const auto ready = chunk_of(pattern_bytes(10, 1));
  const auto pending = chunk_of(pattern_bytes(10, 2));
  const auto on_air = chunk_of(pattern_bytes(10, 3));
  f.insert(ready, ChunkState::Ready);
  f.insert(pending, ChunkState::Pending);
  f.insert(on_air, ChunkState::OnAir);
  // A good file for the pending chunk, so that exists answers false because of the state and not
  // for lack of bytes.
  write_file(f.dir.path() / "p", pattern_bytes(10, 2));
  f.add(pending, f.whole("p"));
  LocalChunkStore store(*f.ndc, *f.tracker, kMax);
  auto clone = store.clone_as_reader();
  run_coro([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await clone->exists(ready));
    EXPECT_FALSE(co_await clone->exists(pending));
    EXPECT_FALSE(co_await clone->exists(on_air));
    EXPECT_FALSE(co_await clone->exists(chunk_of(pattern_bytes(10, 4))));
    // get asks the tracker only: a pending chunk with a good file reads.
    EXPECT_TRUE((co_await clone->get(pending)).ok());
  });
}

}  // namespace
}  // namespace tolm_yro::ndn::utils
