/*
 * Exercises in-memory, mapped and writable mapped chunks, the shared byte handle and the locked
 * reader. Most inputs are iota_bytes, whose values show which offset a byte came from. File tests
 * work in a temporary directory and check both what the chunk object reports and what is on disk.
 * A recurring theme is the difference between the size of a mapping and the length of the data in
 * it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tolm_chunk_lib/chunk_read.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_chunk_lib/mmap_chunk.h"
#include "tolm_chunk_lib/shared_bytes.h"
#include "tolm_test/temp_dir.h"

namespace tolm_chunk_lib {
namespace {

namespace fs = std::filesystem;
using chunk::ConstBytes;
using chunk::MutBytes;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

// Byte i holds i + 1, so short inputs contain no zero and cannot be mistaken for zero-filled
// space. Values wrap after 255, as in the 4096-byte case.
std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i + 1);
  return v;
}

using TempDir = tolm_test::TestTempDir;

// The stream is a temporary that closes at the end of the statement, so the data is in the file
// before a test maps it.
void write_file(const fs::path& p, const std::vector<uint8_t>& data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                           static_cast<std::streamsize>(data.size()));
}

// Of ten bytes, four are read first, then the six that remain despite room for 100. At the end,
// reads return 0 and leave the position at 10.
TEST(ChunkTest, ReadStopsAtTheDataLength) {
  MemChunk c(iota_bytes(10));
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(*c.read(buf), 4u);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4}));
  std::vector<uint8_t> big(100);
  EXPECT_EQ(*c.read(big), 6u);
  EXPECT_EQ(c.position(), 10u);
  EXPECT_EQ(*c.read(big), 0u);
  EXPECT_EQ(c.position(), 10u);
}

// Each case starts from a new 10-byte chunk at position 0, so a refused seek must leave the
// position at 0. Going beyond the end is allowed, while going before the start is not.
TEST(ChunkTest, SeekTable) {
  struct Case {
    const char* name;
    SeekFrom to;
    bool ok;
    uint64_t pos_after;
  };
  const Case cases[] = {
      {"end -1", SeekFrom::end(-1), true, 9},
      {"end -11", SeekFrom::end(-11), false, 0},
      {"current -1 at 0", SeekFrom::current(-1), false, 0},
      {"current +3", SeekFrom::current(3), true, 3},
      {"start 25", SeekFrom::start(25), true, 25},
      {"current huge", SeekFrom::current(INT64_MAX), true, uint64_t{INT64_MAX}},
  };
  for (const auto& c : cases) {
    MemChunk chunk(iota_bytes(10));
    auto r = chunk.seek(c.to);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().code(), HalvoErrorCode::Failed) << c.name;
      EXPECT_EQ(r.error().msg(), "seek failed") << c.name;
    }
    EXPECT_EQ(chunk.position(), c.pos_after) << c.name;
  }
  MemChunk past(iota_bytes(10));
  ASSERT_TRUE(past.seek(SeekFrom::start(25)).ok());
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(*past.read(buf), 0u);
}

TEST(ChunkTest, CalculateIdOfAbc) {
  // 0x5C, the length 3 little-endian, then the first 27 bytes of SHA-256("abc").
  const std::vector<uint8_t> expect = {
      0x5c, 0x03, 0x00, 0x00, 0x00, 0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
      0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff};
  MemChunk c({'a', 'b', 'c'});
  auto id = c.calculate_id();
  auto bytes = chunk_id_bytes(id);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expect);
  const uint8_t raw[] = {'a', 'b', 'c'};
  // A chunk that only refers to the bytes must get the same id as one that owns them.
  EXPECT_EQ(MemRefChunk(raw).calculate_id(), id);
}

TEST(ChunkTest, MemChunkMetaAndIntoVec) {
  MemChunk c(iota_bytes(3));
  EXPECT_EQ(std::get<MemChunkMeta>(c.get_meta()).data, iota_bytes(3));
  // into_vec empties the chunk, so the metadata has to be checked before this line.
  EXPECT_EQ(std::move(c).into_vec(), iota_bytes(3));
}

// The optional length limits reading but cannot extend it: 4 allows 4 bytes, while 1000 on a
// 10-byte file is cut to 10. The metadata reports the limited length, whereas len() stays at the
// full mapping.
TEST(MMapChunkTest, OpenBoundsTheDataLength) {
  TempDir dir;
  write_file(dir.path() / "f", iota_bytes(10));
  struct Case {
    std::optional<uint32_t> len;
    uint64_t readable;
  };
  for (Case c : {Case{std::nullopt, 10}, Case{4, 4}, Case{1000, 10}}) {
    auto m = MMapChunk::open(dir.path() / "f", c.len);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ((*m)->len(), 10u);  // the mapping
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(*(*m)->read(buf), c.readable);
    auto meta = std::get<MMapChunkMeta>((*m)->get_meta());
    EXPECT_EQ(meta.len, std::optional<uint32_t>(static_cast<uint32_t>(c.readable)));
  }
}

// mmap itself refuses a length of zero, which makes an empty file a case of its own.
TEST(MMapChunkTest, EmptyFileReadsNothing) {
  TempDir dir;
  write_file(dir.path() / "empty", {});
  auto m = MMapChunk::open(dir.path() / "empty", std::nullopt);
  ASSERT_TRUE(m.ok());
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(*(*m)->read(buf), 0u);
  EXPECT_EQ((*m)->len(), 0u);
}

TEST(MMapChunkTest, OpenMissingFileFails) {
  TempDir dir;
  auto m = MMapChunk::open(dir.path() / "nope", std::nullopt);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().code(), HalvoErrorCode::Failed);
  EXPECT_NE(m.error().msg().find("] open " + (dir.path() / "nope").string() + " failed.err "),
            std::string::npos)
      << m.error().msg();
}

// The same data pointer before and after proves that the bytes were not copied. Copying the handle
// shares the owner, so the count is 2 inside the block and 1 after it.
TEST(SharedBytesTest, AMappedChunkIsReadInPlaceAndStaysMappedWithTheLastHandle) {
  TempDir dir;
  write_file(dir.path() / "f", iota_bytes(4096));
  auto m = MMapChunk::open(dir.path() / "f", std::nullopt);
  ASSERT_TRUE(m.ok());
  const uint8_t* mapped = (*m)->as_slice().data();
  SharedBytes kept;
  {
    const SharedBytes bytes = SharedBytes::of_chunk(std::move(*m));
    EXPECT_EQ(bytes.data(), mapped);
    EXPECT_EQ(bytes.size(), 4096u);
    kept = bytes;
    EXPECT_TRUE(kept.same_buffer(bytes));
    EXPECT_EQ(kept.use_count(), 2);
  }
  // On POSIX systems a mapping outlives the removal of its file, so the remaining handle can still
  // read all 4096 bytes.
  fs::remove(dir.path() / "f");
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_EQ(std::vector<uint8_t>(kept.span().begin(), kept.span().end()), iota_bytes(4096));
  // No owner, no bytes.
  EXPECT_TRUE(SharedBytes(std::shared_ptr<const std::vector<uint8_t>>()).empty());
  // Equal contents are not enough: same_buffer asks whether two handles share the same memory.
  EXPECT_FALSE(SharedBytes(iota_bytes(3)).same_buffer(SharedBytes(iota_bytes(3))));
}

// From position 8 of a 10-byte mapping, only 2 of 5 bytes fit. At the end, or past it at 50, a
// write returns 0 instead of failing.
TEST(MMapChunkMutTest, WriteNeverPassesTheMapping) {
  TempDir dir;
  auto w = MMapChunkMut::create(dir.path() / "w", 10, std::nullopt);
  ASSERT_TRUE(w.ok());
  auto& c = **w;
  ASSERT_TRUE(c.seek(SeekFrom::start(8)).ok());
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(*c.write(five), 2u);
  EXPECT_EQ(c.position(), 10u);
  EXPECT_EQ(*c.write(five), 0u);
  ASSERT_TRUE(c.seek(SeekFrom::start(50)).ok());
  EXPECT_EQ(*c.write(five), 0u);
}

// A new file has its full size of 10 from the start, but its data length grows with what is
// written. After three bytes len() is 3, while the file on disk stays at 10.
TEST(MMapChunkMutTest, NewFileLengthFollowsWrites) {
  TempDir dir;
  auto w = MMapChunkMut::create(dir.path() / "w", 10, std::nullopt);
  ASSERT_TRUE(w.ok());
  auto& c = **w;
  const uint8_t three[] = {7, 8, 9};
  EXPECT_EQ(*c.write(three), 3u);
  EXPECT_EQ(c.len(), 3u);
  EXPECT_EQ(std::get<MMapChunkMeta>(c.get_meta()).len, std::optional<uint32_t>(3));
  ASSERT_TRUE(c.flush().ok());
  EXPECT_EQ(fs::file_size(dir.path() / "w"), 10u);
  ASSERT_TRUE(c.reset().ok());
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(*c.read(buf), 0u);

  auto again = MMapChunkMut::create(dir.path() / "w2", 10, std::nullopt);
  ASSERT_TRUE((*again)->write(three).ok());
  // Only the written bytes come back, not the unused rest of the mapping.
  EXPECT_EQ(std::move(**again).into_vec(), (std::vector<uint8_t>{7, 8, 9}));
}

// The existing file has 100 bytes. Asking for 40 maps only the first 40, and asking for 200 grows
// the file. Without a given data length, len() is the smaller of the two sizes; a given length of
// 0 marks the old bytes as not being data.
TEST(MMapChunkMutTest, CreateOverExistingFileNeverShrinksIt) {
  struct Case {
    uint64_t size;
    std::optional<uint64_t> data_len;
    uint64_t len;
    uint64_t file_size;
  };
  const Case cases[] = {
      {40, std::nullopt, 40, 100},  // a longer file keeps its bytes: it may be mapped elsewhere
      {200, std::nullopt, 100, 200},
      {200, 0, 0, 200},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "f", iota_bytes(100));
    auto w = MMapChunkMut::create(dir.path() / "f", c.size, c.data_len);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ((*w)->len(), c.len) << c.size;
    EXPECT_EQ((*w)->as_slice().size(), c.size);
    EXPECT_EQ(fs::file_size(dir.path() / "f"), c.file_size) << c.size;
    // Index 150 lies in the part added beyond the old 100 bytes, which must read as zero.
    if (c.size > 100) {
      EXPECT_EQ((*w)->as_slice()[150], 0);
    }
    // iota_bytes puts 40 at index 39, so the old contents were kept.
    EXPECT_EQ((*w)->as_slice()[39], 40);
  }
}

// A staged chunk gets its final name only once all its bytes are written. Flushing after 3 of 6
// bytes must not create the target, but flushing after 6 must.
TEST(MMapChunkMutTest, StagedFileAppearsOnlyWhenComplete) {
  TempDir dir;
  fs::path target = dir.path() / "chunk";
  auto w = MMapChunkMut::create_staged(target, 6);
  ASSERT_TRUE(w.ok());
  const uint8_t half[] = {1, 2, 3};
  ASSERT_TRUE((*w)->write(half).ok());
  ASSERT_TRUE((*w)->flush().ok());
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE((*w)->write(half).ok());
  ASSERT_TRUE((*w)->flush().ok());
  EXPECT_TRUE((*w)->published());
  EXPECT_EQ(fs::file_size(target), 6u);
  EXPECT_EQ((*w)->path(), target);
  // This resets the owning pointer and so destroys the chunk; it is not the chunk's own reset().
  w->reset();
  // Nothing but the chunk is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto dropped = MMapChunkMut::create_staged(dir.path() / "other", 6);
  ASSERT_TRUE((*dropped)->write(half).ok());
  // Destroyed with only 3 of 6 bytes written, the chunk must leave no staging file behind, so the
  // directory still holds one entry.
  dropped->reset();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The blocks of a new chunk file are allocated when it is created, not when
// the mapping is first written: a sized but unallocated file is what a full
// disk turns into SIGBUS. (The full disk itself is tested in chunk-cache.)
TEST(MMapChunkMutTest, NewFilesHaveTheirBlocksReserved) {
  TempDir dir;
  const uint64_t size = 1 << 20;
  auto staged = MMapChunkMut::create_staged(dir.path() / "staged", size);
  ASSERT_TRUE(staged.ok());
  auto grown = MMapChunkMut::create(dir.path() / "grown", size, std::nullopt);
  ASSERT_TRUE(grown.ok());
  for (const auto& p : {(*staged)->path(), (*grown)->path()}) {
    SCOPED_TRACE(p.string());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    // st_blocks counts units of 512 bytes, so 1 MiB needs at least 2048 of them. A sparse file
    // would show the right st_size but fail here.
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, size);
  }
}

// Stands in for a chunk whose read fails, so that the wrapper's error conversion can be tested
// without a broken disk.
class FailingChunk final : public Chunk {
 public:
  ConstBytes as_slice() const override { return {}; }
  ChunkMeta get_meta() const override { return MemChunkMeta{}; }
  uint64_t len() const override { return 0; }
  std::vector<uint8_t> into_vec() && override { return {}; }
  HalvoResult<size_t> read(MutBytes) override { return HalvoError(HalvoErrorCode::IoError, "disk gone"); }

 protected:
  uint64_t data_len() const override { return 0; }
};

// The first buffer is empty and must be skipped, so the three bytes land in b. The failing chunk's
// IoError must come out as InvalidInput with its message still inside.
TEST(ChunkReadTest, ReadsFromTheStartAndMapsErrors) {
  ChunkRead r(std::make_unique<MemChunk>(iota_bytes(5)));
  std::vector<uint8_t> a(0), b(3);
  const MutBytes bufs[] = {a, b};
  EXPECT_EQ(*r.read_vectored(bufs), 3u);
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3}));

  ChunkRead bad(std::make_unique<FailingChunk>());
  auto e = bad.read(b);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code(), HalvoErrorCode::InvalidInput);
  EXPECT_NE(e.error().msg().find("disk gone"), std::string::npos);
}

}  // namespace
}  // namespace tolm_chunk_lib
