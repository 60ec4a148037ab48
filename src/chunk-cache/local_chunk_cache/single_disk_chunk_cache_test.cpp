/*
 * Runs the single-disk store and its directory scan against temporary directories, mostly through
 * the coroutine forms, and checks the state of the disk as well as the results. The store tests
 * follow a chunk through put, read, staged write and removal, and pin how a missing, a short and a
 * whole existing file are each treated. The scan tests build a small tree and check the byte
 * total, which leftover temporary files are deleted, and the error for a missing directory.
 */
#include "chunk_cache/single_disk_chunk_cache.h"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "test/test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_chunk_lib/file_util.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_chunk_lib/mmap_chunk.h"
#include "tolm_test/run_coro.h"

namespace chunk_cache::local_chunk_cache {
namespace {

using tolm_test::run_coro;
using namespace chunk_cache::test;
using tolm_chunk_lib::MemChunk;
using tolm_chunk_lib::MemRefChunk;

// Copies len() bytes and not the whole slice, since the length is what says how much of it is the
// chunk.
std::vector<uint8_t> bytes_of(Chunk& c) {
  auto s = c.as_slice();
  return {s.begin(), s.begin() + static_cast<std::ptrdiff_t>(c.len())};
}

class SingleDiskTest : public ::testing::Test {
 protected:
  // Declared before cache_, whose initializer uses its path, and so destroyed after it. The
  // "default" folder does not exist at the start; some tests rely on that to show that a call made
  // no directories.
  TempDir dir_;
  SingleDiskChunkCache cache_{dir_.path() / "default"};
};

// The folders a chunk needs are synced into their parents, after the chunk
// itself: by put_chunk before it returns, by a new_chunk writer when it
// publishes the file.
TEST_F(SingleDiskTest, NewFoldersAreSyncedIntoTheirParents) {
  auto a = make_chunk(10, 21), b = make_chunk(10, 22);
  MemRefChunk src(a.data);
  // The counter keeps running, so the checks below compare differences from this value.
  uint64_t before = tolm_chunk_lib::file_util::dir_syncs();
  ASSERT_TRUE(run_coro(cache_.put_chunk(a.id, src)).ok());
  // default and the three levels.
  EXPECT_EQ(tolm_chunk_lib::file_util::dir_syncs() - before, 4u);
  auto w = run_coro(cache_.new_chunk(b.id));
  ASSERT_TRUE(w.ok());
  // Still 4: new_chunk has made the folders for b, but their sync waits until the file is
  // published.
  EXPECT_EQ(tolm_chunk_lib::file_util::dir_syncs() - before, 4u);
  ASSERT_EQ(*(*w)->write(b.data), b.data.size());
  ASSERT_TRUE((*w)->flush().ok());
  // 4 + 3: "default" was there already, so just the three levels below it are new. This needs the
  // two ids to end in different pairs; a shared last pair would mean fewer new folders.
  EXPECT_EQ(tolm_chunk_lib::file_util::dir_syncs() - before, 7u);
  EXPECT_TRUE(run_coro(cache_.exist(b.id)));
}

TEST_F(SingleDiskTest, FileLiesUnderThreeLevelsNamedFromTheIdTail) {
  auto c = make_chunk(10, 1);
  std::string t = tolm_chunk_lib::chunk_id_text(c.id);
  ASSERT_EQ(t.size(), 44u);
  // With 44 characters, n - 2, n - 4 and n - 6 are 42, 40 and 38. The offsets are spelled out so
  // that a change of layout, which would lose sight of stored files, fails here.
  EXPECT_EQ(cache_.chunk_file_path(c.id),
            dir_.path() / "default" / t.substr(42, 2) / t.substr(40, 2) / t.substr(38, 2) / t.substr(0, 38));
}

TEST_F(SingleDiskTest, PutReadBackByBothReadersAndRemove) {
  auto c = make_chunk(4096, 2);
  MemRefChunk src(c.data);
  ASSERT_TRUE(run_coro(cache_.put_chunk(c.id, src)).ok());
  EXPECT_TRUE(run_coro(cache_.exist(c.id)));
  // Both types must give the same bytes, though one reads the file into memory and the other maps
  // it. Recomputing the id checks the content, which the store itself does not do.
  for (ChunkType type : {ChunkType::Mem, ChunkType::MMap}) {
    auto got = run_coro(cache_.get_chunk(c.id, type));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(bytes_of(**got), c.data);
    EXPECT_EQ((*got)->calculate_id(), c.id);
  }
  // The file for a reader of its own: open, of the id's length.
  auto source = run_coro(cache_.open_chunk_source(c.id));
  ASSERT_TRUE(source.ok()) << source.error().to_string();
  ASSERT_GE(source->fd(), 0);
  EXPECT_EQ(source->len(), c.data.size());
  // One byte more than the chunk, so a file that is too long would show: pread returns exactly
  // 4096 only if the file ends there.
  std::vector<uint8_t> read_back(c.data.size() + 1);
  EXPECT_EQ(::pread(source->fd(), read_back.data(), read_back.size(), 0), static_cast<ssize_t>(c.data.size()));
  read_back.pop_back();
  EXPECT_EQ(read_back, c.data);
  // Directories are private to the miner's group, and no temporary file is left.
  fs::path file = cache_.chunk_file_path(c.id);
  // Mode 0750: everything for the owner, read and search for the group, nothing for others.
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The chunk is the folder's sole entry; a staged file left behind would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(run_coro(cache_.remove_chunk(c.id)).ok());
  EXPECT_FALSE(run_coro(cache_.exist(c.id)));
  EXPECT_TRUE(run_coro(cache_.remove_chunk(c.id)).ok());  // never stored: still fine
}

TEST_F(SingleDiskTest, MissingChunkIsNotFound) {
  auto c = make_chunk(10, 3);
  for (ChunkType type : {ChunkType::Mem, ChunkType::MMap}) {
    auto got = run_coro(cache_.get_chunk(c.id, type));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), HalvoErrorCode::NotFound);
    // The text is compared as well as the code, so rewording the message breaks this test.
    EXPECT_NE(got.error().msg().find("get chunk's file but not exist! chunk=" + tolm_chunk_lib::chunk_id_text(c.id)),
              std::string::npos);
    auto meta = run_coro(cache_.get_chunk_meta(c.id, type));
    ASSERT_FALSE(meta.ok());
    EXPECT_EQ(meta.error().code(), HalvoErrorCode::NotFound);
  }
  auto source = run_coro(cache_.open_chunk_source(c.id));
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().code(), HalvoErrorCode::NotFound);
  EXPECT_NE(source.error().msg().find("get chunk's file but not exist!"), std::string::npos);
  // Reading never makes directories.
  EXPECT_FALSE(fs::exists(dir_.path() / "default"));
}

TEST_F(SingleDiskTest, TruncatedFileIsRefusedAndReplacedOnNextPut) {
  auto c = make_chunk(1000, 4);
  MemRefChunk src(c.data);
  ASSERT_TRUE(run_coro(cache_.put_chunk(c.id, src)).ok());
  fs::path file = cache_.chunk_file_path(c.id);
  // One byte short is enough, as the length must match exactly. The file is still there, so the
  // answer has to be InvalidData and not NotFound.
  fs::resize_file(file, 999);

  EXPECT_FALSE(run_coro(cache_.exist(c.id)));
  for (ChunkType type : {ChunkType::Mem, ChunkType::MMap}) {
    auto got = run_coro(cache_.get_chunk(c.id, type));
    ASSERT_FALSE(got.ok()) << "short data served as whole";
    EXPECT_EQ(got.error().code(), HalvoErrorCode::InvalidData);
    EXPECT_NE(got.error().msg().find("expect=1000, got=999"), std::string::npos) << got.error().msg();
    auto meta = run_coro(cache_.get_chunk_meta(c.id, type));
    EXPECT_EQ(meta.error().code(), HalvoErrorCode::InvalidData);
  }
  auto source = run_coro(cache_.open_chunk_source(c.id));
  ASSERT_FALSE(source.ok()) << "short file handed out as the chunk";
  EXPECT_EQ(source.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_NE(source.error().msg().find("expect=1000, got=999"), std::string::npos) << source.error().msg();

  // The put finds 999 bytes where the id says 1000, so it replaces the file instead of returning
  // early as it does for a whole one.
  ASSERT_TRUE(run_coro(cache_.put_chunk(c.id, src)).ok());
  EXPECT_TRUE(run_coro(cache_.exist(c.id)));
  EXPECT_EQ(read_all(file), c.data);
}

TEST_F(SingleDiskTest, WholeExistingFileIsKeptOnPutAndRefusedByNewChunk) {
  auto c = make_chunk(64, 5);
  MemRefChunk src(c.data);
  ASSERT_TRUE(run_coro(cache_.put_chunk(c.id, src)).ok());
  fs::path file = cache_.chunk_file_path(c.id);
  // Replacing the file through a temporary one would give the path another inode, which comparing
  // contents could not reveal because the bytes are the same.
  ino_t before = inode_of(file);

  ASSERT_TRUE(run_coro(cache_.put_chunk(c.id, src)).ok());
  EXPECT_EQ(inode_of(file), before);  // nothing written

  auto w = run_coro(cache_.new_chunk(c.id));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code(), HalvoErrorCode::AlreadyExists);
  // The search starts at the bracket because the source file and line printed before it change
  // with the code.
  EXPECT_NE(w.error().msg().find("] file " + file.string() + " exist"), std::string::npos);
  EXPECT_EQ(read_all(file), c.data);
}

TEST_F(SingleDiskTest, PutOfAChunkOfAnotherLengthTouchesNothing) {
  auto c = make_chunk(64, 6);
  std::vector<uint8_t> shorter(c.data.begin(), c.data.end() - 1);
  MemRefChunk src(shorter);
  // 63 bytes against an id that says 64. The length test runs before the folders are made, hence
  // not even "default" may exist afterwards.
  auto r = run_coro(cache_.put_chunk(c.id, src));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
  EXPECT_FALSE(fs::exists(dir_.path() / "default"));
}

TEST_F(SingleDiskTest, NewChunkAppearsWhenWrittenWhole) {
  auto c = make_chunk(100, 7);
  auto w = run_coro(cache_.new_chunk(c.id));
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  ASSERT_EQ(*(*w)->write(std::span(c.data).first(50)), 50u);
  // A flush with 50 of 100 bytes succeeds but publishes nothing; the next one, at 50 + 50, puts
  // the file in place.
  ASSERT_TRUE((*w)->flush().ok());
  EXPECT_FALSE(run_coro(cache_.exist(c.id)));  // half a chunk is not the chunk
  ASSERT_EQ(*(*w)->write(std::span(c.data).subspan(50)), 50u);
  ASSERT_TRUE((*w)->flush().ok());
  EXPECT_TRUE(run_coro(cache_.exist(c.id)));
  EXPECT_EQ(read_all(cache_.chunk_file_path(c.id)), c.data);
}

TEST_F(SingleDiskTest, MetaOfMappedTypeNamesThePath) {
  auto c = make_chunk(16, 8);
  MemRefChunk src(c.data);
  ASSERT_TRUE(run_coro(cache_.put_chunk(c.id, src)).ok());
  auto m = run_coro(cache_.get_chunk_meta(c.id, ChunkType::MMap));
  ASSERT_TRUE(m.ok());
  // The mapped form names the file and carries no data, while the in-memory form below holds the
  // bytes themselves.
  EXPECT_EQ(std::get<tolm_chunk_lib::MMapChunkMeta>(*m),
            (tolm_chunk_lib::MMapChunkMeta{cache_.chunk_file_path(c.id).string(), std::nullopt}));
  auto mem = run_coro(cache_.get_chunk_meta(c.id, ChunkType::Mem));
  EXPECT_EQ(std::get<tolm_chunk_lib::MemChunkMeta>(*mem).data, c.data);
}

TEST(ScanPathTest, CountsFilesAndSkipsHiddenAndBackupNames) {
  TempDir dir;
  fs::create_directories(dir.path() / "d");
  fs::create_directories(dir.path() / ".hidden");
  write_all(dir.path() / "a", std::vector<uint8_t>(10));
  write_all(dir.path() / ".b", std::vector<uint8_t>(5));
  write_all(dir.path() / "c~", std::vector<uint8_t>(7));
  write_all(dir.path() / "x.bak", std::vector<uint8_t>(9));
  // A single character is both the first and the last of the name, so the rule for #...# names
  // applies to it too.
  write_all(dir.path() / "#", std::vector<uint8_t>(11));
  write_all(dir.path() / "#y#", std::vector<uint8_t>(12));
  write_all(dir.path() / "d" / "e", std::vector<uint8_t>(3));
  write_all(dir.path() / ".hidden" / "f", std::vector<uint8_t>(100));
  fs::create_symlink("a-target-of-17-ch", dir.path() / "link");  // counted as itself
  auto r = SingleDiskChunkCache::scan_path_sync(dir.path());
  ASSERT_TRUE(r.ok());
  // The files a and d/e, and the link with the 17 characters of its target's name. That target
  // does not exist, so the scan cannot have followed the link. The 100 bytes in .hidden are
  // missing because a skipped directory is never entered.
  EXPECT_EQ(*r, 10u + 3u + 17u);
}

// A pid no process can have (above the kernel's pid limit).
constexpr const char* kDeadPid = "2147483000";

TEST(ScanPathTest, RemovesOnlyStaleTemporariesOfStagedWrites) {
  TempDir dir;
  const fs::path sub = dir.path() / "ab" / "cd";
  fs::create_directories(sub);
  const fs::path chunk = sub / "chunkname";
  write_all(chunk, std::vector<uint8_t>(4));
  const std::string dead = std::string(".chunkname.") + kDeadPid;
  // Before this process started, provided the tests have been running for less than an hour.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // One entry to create, whether its modification time is set back, and whether the scan must
  // delete it.
  struct Case {
    fs::path path;
    enum { File, Dir, Link } kind;
    bool old_mtime;
    bool removed;
  };
  // Names are parsed from the end, so a target may contain dots: "cache.meta.2147483000.3" gives
  // counter 3, then the pid. Without a counter the pid is taken as the counter and no pid is left
  // to find. The two temp_path_for entries need different names, since one must go and the other
  // stay. Pid 1 is alive, and a signal refused for lack of rights counts as alive too. A directory
  // or link stays even with a matching name, because just regular files are deleted.
  const Case cases[] = {
      {sub / (dead + ".0.tmp"), Case::File, false, true},                       // writer gone
      {dir.path() / (std::string(".cache.meta.") + kDeadPid + ".3.tmp"), Case::File, false, true},
      {tolm_chunk_lib::file_util::temp_path_for(chunk), Case::File, true, true},  // ours, older than us
      {tolm_chunk_lib::file_util::temp_path_for(chunk), Case::File, false, false},  // ours, being written
      {sub / ".chunkname.1.0.tmp", Case::File, false, false},                   // writer alive
      {sub / (dead + ".0.tmp.x"), Case::File, false, false},
      {sub / (dead + ".tmp"), Case::File, false, false},                        // no counter
      {sub / (std::string(".") + kDeadPid + ".0.tmp"), Case::File, false, false},  // no target
      {sub / (dead + ".+1.tmp"), Case::File, false, false},
      {sub / ".chunkname.0.0.tmp", Case::File, false, false},
      {sub / (dead + ".1.tmp.dir"), Case::Dir, false, false},
      {sub / (dead + ".2.tmp"), Case::Dir, false, false},
      {sub / (dead + ".4.tmp"), Case::Link, false, false},
      {sub / ".other", Case::File, false, false},
  };
  for (const auto& c : cases) {
    if (c.kind == Case::Dir) {
      fs::create_directory(c.path);
    } else if (c.kind == Case::Link) {
      fs::create_symlink(chunk, c.path);
    } else {
      // At 100 bytes each, a single one counted by mistake would show in the total of 4.
      write_all(c.path, std::vector<uint8_t>(100));
      if (c.old_mtime) fs::last_write_time(c.path, old);
    }
  }
  tolm_base::log::ScopedCapture cap;
  auto r = SingleDiskChunkCache::scan_path_sync(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().msg();
  // Only the chunk: hidden names never count, removed or not.
  EXPECT_EQ(*r, 4u);
  for (const auto& c : cases) {
    // Asks about the entry itself; a plain exists would follow the link and answer for the chunk
    // it points to.
    EXPECT_EQ(!fs::exists(fs::symlink_status(c.path)), c.removed) << c.path;
    if (c.removed) {
      EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Info, "chunk_cache::local_chunk_cache",
                                "removed stale temporary chunk file " + c.path.string()));
    }
  }
  EXPECT_TRUE(fs::exists(chunk));
}

TEST(ScanPathTest, MissingDirectoryFails) {
  TempDir dir;
  tolm_base::log::ScopedCapture cap;
  fs::path missing = dir.path() / "nope";
  // Goes through the coroutine form, so the path handed to the pool by pointer is covered as well.
  auto r = run_coro(SingleDiskChunkCache::scan_path(missing));
  ASSERT_FALSE(r.ok());
  // A directory that cannot be opened makes the whole scan fail, rather than count as empty with a
  // total of 0.
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Failed);
  EXPECT_EQ(r.error().msg(), "scan path " + missing.string() + " err");
  EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Error, "chunk_cache::local_chunk_cache", "scan path"));
}

}  // namespace
}  // namespace chunk_cache::local_chunk_cache
