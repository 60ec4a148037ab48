/*
 * Tests the local chunk writer against real files in a temporary directory, with the chunk store
 * and position tracker behind it. Most cases insert a pending chunk, write it, and then compare
 * the file bytes, the directory listing, the chunk state and the tracked positions. Failures come
 * from an io object that returns chosen errors. The crash test forks a child that kills itself at
 * a chosen step, and the parent looks at what is left on disk.
 */
#include "tolm_yro/ndn/utils/local_chunk_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ndn/utils/test_tracked_dir.h"

namespace tolm_yro::ndn::utils {
namespace {

using namespace test;

// Runs the fixture's coroutines to a plain value, so a failed lookup or insert ends the test at
// that call.
struct WriterFixture : TrackedDirFixture {
  void insert(const ChunkId& id) { run_coro(insert_pending(id)).value(); }
  std::optional<nd::NdcChunkData> record(const ChunkId& id) { return run_coro(lookup_record(id)).value(); }
  std::vector<trk::TrackerPositionData> positions(const ChunkId& id) {
    return run_coro(lookup_positions(id)).value();
  }
};

// The id is derived from the same bytes as the content, so the two always agree here. A test that
// needs them to differ in length has to call write itself.
tolm_base::HalvoResult<void> write_with(chunk::ChunkSink& w, const std::vector<uint8_t>& bytes) {
  return run_coro([&]() -> chunk::Task<void> { co_return co_await w.write(chunk_of(bytes), ChunkContent(bytes)); });
}

TEST(LocalChunkWriterTest, WritesThroughATemporaryFileAndTracksIt) {
  WriterFixture f;
  const auto bytes = pattern_bytes(1000);
  const auto id = chunk_of(bytes);
  f.insert(id);
  const auto target = f.dir.path() / "a.bin";
  LocalChunkWriter w(target, id, *f.ndc, *f.tracker);
  EXPECT_EQ(w.to_string(), "LocalChunkWriter{chunk:" + id.to_string() + ", path:" + target.string() + "}");
  ASSERT_TRUE(w.tmp_path().has_value());
  EXPECT_EQ(w.tmp_path()->parent_path(), f.dir.path());
  const std::string tmp_name = w.tmp_path()->filename().string();
  // The prefix a.bin- is 6 characters long, so the time digits start at index 6, and the checks
  // below need at least one of them and nothing else.
  EXPECT_EQ(tmp_name.rfind("a.bin-", 0), 0u) << tmp_name;
  EXPECT_GT(tmp_name.size(), 6u);
  EXPECT_EQ(tmp_name.find_first_not_of("0123456789", 6), std::string::npos) << tmp_name;
  // Writing through the clone and asking the original later shows that both stand for the same
  // target and temporary path.
  auto clone = w.clone_as_writer();
  ASSERT_TRUE(write_with(*clone, bytes).ok());
  EXPECT_EQ(read_file(target), bytes);
  // A single name in the directory shows that the temporary file was renamed and not copied.
  EXPECT_EQ(names_in(f.dir.path()), std::vector<std::string>{"a.bin"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode is that of the temporary file, which the rename carries over; a direct write would
  // ask for 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.record(id)->state, ChunkState::Ready);
  auto pos = f.positions(id);
  ASSERT_EQ(pos.size(), 1u);
  // The writer adds a whole-file position, and the tracker gives it back as the range 0 to 1000,
  // the chunk's length.
  EXPECT_EQ(pos[0].pos, trk::TrackerPostion(trk::TrackerPostion::FileRange{{target.string(), 0, 1000}}));
  // Written again, the position the tracker has already is no failure.
  EXPECT_TRUE(write_with(w, bytes).ok());
  run_coro([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE((co_await w.finish()).ok());
    EXPECT_TRUE((co_await w.err(HalvoErrorCode::Timeout)).ok());
  });
}

TEST(LocalChunkWriterTest, ZeroLengthChunkTouchesNothing) {
  WriterFixture f;
  const auto target = f.dir.path() / "empty.bin";
  // Not in the cache either: track would fail if it ran.
  LocalChunkWriter w(target, chunk_of({}), *f.ndc, *f.tracker);
  EXPECT_TRUE(write_with(w, {}).ok());
  EXPECT_TRUE(names_in(f.dir.path()).empty());
}

TEST(LocalChunkWriterTest, WithoutTemporaryPathAnExistingLongerFileKeepsItsTail) {
  WriterFixture f;
  const auto bytes = pattern_bytes(100);
  const auto id = chunk_of(bytes);
  f.insert(id);
  const auto target = f.dir.path() / "t";
  auto old = pattern_bytes(150, 77);
  write_file(target, old);
  LocalChunkWriter w(target, std::nullopt, id, *f.ndc, *f.tracker);
  ASSERT_TRUE(write_with(w, bytes).ok());
  auto want = bytes;
  // Bytes 0 to 99 are new and bytes 100 to 149 are still the old ones.
  want.insert(want.end(), old.begin() + 100, old.end());
  EXPECT_EQ(read_file(target), want);
}

// Each step breaks one call: 0 the write with ENOSPC, 1 the sync with EIO, 2 the open with EIO. A
// fresh fixture for each step keeps the file and records of one from hiding a fault in the next.
TEST(LocalChunkWriterTest, AFailedWriteOrFlushLeavesNoTemporaryFileAndTheTargetAsItWas) {
  const auto bytes = pattern_bytes(4096);
  for (int step = 0; step < 3; ++step) {
    WriterFixture f;
    const auto id = chunk_of(bytes);
    f.insert(id);
    const auto target = f.dir.path() / "a.bin";
    const auto old = pattern_bytes(10, 1);
    write_file(target, old);
    auto io = std::make_shared<FaultyIo>();
    (step == 0 ? io->pwrite_errno : step == 1 ? io->fsync_errno : io->open_errno) = step == 0 ? ENOSPC : EIO;
    LocalChunkWriter w(target, id, *f.ndc, *f.tracker, io);
    auto r = write_with(w, bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::IoError);
    // In the order of the steps above.
    const char* want[] = {" write chunk file failed for ", " flush chunk file failed for ", " open file failed for "};
    // A match at position 0 makes this a prefix test, which leaves out the system's error text.
    EXPECT_EQ(r.error().msg().rfind(w.to_string() + want[step], 0), 0u) << r.error().msg();
    EXPECT_EQ(names_in(f.dir.path()), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(read_file(target), old);
    // Still pending with no position, because tracking starts only after the file work has
    // succeeded.
    EXPECT_EQ(f.record(id)->state, ChunkState::Pending);
    EXPECT_TRUE(f.positions(id).empty());
  }
}

TEST(LocalChunkWriterTest, ATemporaryNameInUseIsNeverWrittenThrough) {
  WriterFixture f;
  const auto bytes = pattern_bytes(64);
  const auto id = chunk_of(bytes);
  f.insert(id);
  const auto target = f.dir.path() / "a.bin";
  const auto tmp = f.dir.path() / "a.bin.tmp";
  write_file(tmp, {1, 2, 3});
  // A link under the next name, to a file outside: it must stay unwritten.
  write_file(f.dir.path() / "outside", {9});
  // An exclusive create treats a link as an existing name and doesn't follow it, so the writer
  // moves on to a.bin.tmp.2.
  std::filesystem::create_symlink(f.dir.path() / "outside", f.dir.path() / "a.bin.tmp.1");
  LocalChunkWriter w(target, tmp, id, *f.ndc, *f.tracker);
  ASSERT_TRUE(write_with(w, bytes).ok());
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(read_file(tmp), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(read_file(f.dir.path() / "outside"), std::vector<uint8_t>{9});
  // The name a.bin.tmp.2 is missing because that file became a.bin.
  EXPECT_EQ(names_in(f.dir.path()), (std::vector<std::string>{"a.bin", "a.bin.tmp", "a.bin.tmp.1", "outside"}));
}

// The chunk is never inserted, so the state update that follows the file write answers NotFound.
TEST(LocalChunkWriterTest, TrackOfAChunkTheCacheDoesNotKnowFails) {
  WriterFixture f;
  const auto bytes = pattern_bytes(64);
  const auto target = f.dir.path() / "a.bin";
  LocalChunkWriter w(target, chunk_of(bytes), *f.ndc, *f.tracker);
  auto r = write_with(w, bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "chunk not cached");
  // The file was written before the cache refused.
  EXPECT_EQ(read_file(target), bytes);
  // Another chunk than the writer's, or a content of another length.
  auto other = write_with(w, pattern_bytes(64, 1));
  // The same length but other bytes gives another id, which is refused before the length is looked
  // at.
  EXPECT_EQ(other.error().code(), HalvoErrorCode::InvalidParam);
  // The id is right but the content is 63 bytes for a chunk of 64.
  auto r2 = run_coro([&]() -> chunk::Task<void> {
    co_return co_await w.write(chunk_of(bytes), ChunkContent(pattern_bytes(63)));
  });
  EXPECT_EQ(r2.error().code(), HalvoErrorCode::InvalidData);
}

// A writer killed between its temporary write and the rename leaves the
// target absent (or as it was), never partial.
TEST(LocalChunkWriterCrashTest, KilledBeforeTheRenameLeavesNoPartialTarget) {
  // 1 MiB, so that half of a write is still a sizeable part.
  const auto bytes = pattern_bytes(1 << 20);
  for (bool existed : {false, true}) {
    for (int kill_at : {0, 1}) {  // 0: inside the write, 1: before the rename
      tolm_test::TestTempDir dir;
      const auto target = dir.path() / "a.bin";
      const auto old = pattern_bytes(100, 3);
      if (existed) write_file(target, old);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child must not return into the test framework or run the directory's destructor, which
      // would take the files from the parent. It ends by the signal or by _exit.
      if (pid == 0) {
        FaultyIo io;
        io.before_rename = [] { ::kill(::getpid(), SIGKILL); };
        // Killed after the first part of the content went to the disk.
        struct Killer final : ChunkFileIo {
          ssize_t pwrite(int fd, const void* b, size_t l, off_t o) override {
            // Writes half of the first request, then dies before the caller can go on or clean up.
            const ssize_t n = ChunkFileIo::pwrite(fd, b, l / 2, o);
            ::kill(::getpid(), SIGKILL);
            return n;
          }
        } killer;
        ChunkFileIo& use = kill_at == 0 ? static_cast<ChunkFileIo&>(killer) : io;
        (void)write_chunk_file_blocking(use, "w", target, dir.path() / "a.bin.tmp", bytes);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // Proves that the kill point was reached; a child that got through the write would exit with
      // 0 and fail here.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      auto now = read_file(target);
      if (existed) {
        // The old 100 bytes must be whole, since the child only ever opened the temporary name.
        EXPECT_EQ(now, old);
      } else {
        EXPECT_FALSE(now.has_value());
      }
      // The temporary file holds the partial bytes; the target never did.
      EXPECT_TRUE(std::filesystem::exists(dir.path() / "a.bin.tmp"));
    }
  }
}

}  // namespace
}  // namespace tolm_yro::ndn::utils
