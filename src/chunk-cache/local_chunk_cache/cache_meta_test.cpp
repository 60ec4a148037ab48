/*
 * Checks the history file's byte format, its decode failures, the hash chain between generations,
 * the comparison with the last generation and a save that is cut short. The format tests share one
 * hand-written file image, and the crash test forks so that the process doing the save can really
 * die.
 */
#include "chunk_cache/cache_meta.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test/test_util.h"

namespace chunk_cache::local_chunk_cache {
namespace {

using namespace chunk_cache::test;

// One generation without a hash, holding (/data/default, 100).
const std::vector<uint8_t> kOneGeneration = {0x01, 0x00, 0x01, 0x00, 0x0d, '/', 'd', 'a', 't', 'a', '/',
                                             'd',  'e',  'f',  'a',  'u',  'l', 't', 0x00, 0x00, 0x00, 0x64};

TEST(CacheMetaTest, ExampleFileLoadsAndSavesByteForByte) {
  TempDir dir;
  write_all(dir.path() / "cache.meta", kOneGeneration);
  auto m = CacheMeta::load(dir.path());
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  ASSERT_EQ(m->len(), 1u);
  EXPECT_FALSE(m->get(0)->prev_hash.has_value());
  EXPECT_EQ(m->get(0)->paths, (CachePathPairs{{"/data/default", 100}}));
  // An index past the end gives a null pointer.
  EXPECT_EQ(m->get(1), nullptr);

  // Saved into a second directory, so the bytes compared cannot be those the test wrote itself.
  TempDir out;
  ASSERT_TRUE(m->save(out.path()).ok());
  EXPECT_EQ(read_all(out.path() / "cache.meta"), kOneGeneration);
}

TEST(CacheMetaTest, DecodeTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    const char* msg;
  };
  auto extra = kOneGeneration;
  extra.push_back(0xAB);
  // Half of the 22 bytes: the count promises one generation, but the input ends before it does.
  auto cut = std::vector<uint8_t>(kOneGeneration.begin(), kOneGeneration.begin() + 11);
  const Case cases[] = {
      {"trailing bytes are ignored", extra, true, ""},
      {"no generations", {0x00}, true, ""},
      {"empty file", {}, false, "not enough buffer for vec"},
      {"cut inside a generation", cut, false, ""},
      {"count of 2^32", {0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, false, "vec len overflow"},
  };
  for (const auto& c : cases) {
    auto m = CacheMeta::decode(c.bytes);
    EXPECT_EQ(m.ok(), c.ok) << c.name;
    if (!m.ok()) {
      EXPECT_EQ(m.error().code(), tolm_base::HalvoErrorCode::OutOfLimit) << c.name;
      // An empty msg in the table leaves the text unchecked; the error code is checked for each
      // failure.
      if (*c.msg) {
        EXPECT_EQ(m.error().msg(), c.msg) << c.name;
      }
    }
  }
}

TEST(CacheMetaTest, MissingFileIsAnEmptyHistory) {
  TempDir dir;
  auto m = CacheMeta::load(dir.path());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->len(), 0u);
  // With no last generation, even an empty list is not the same as it.
  EXPECT_FALSE(m->is_same_as_last({}));
  EXPECT_EQ(m->weight_in_last("/data/default"), std::nullopt);
}

TEST(CacheMetaTest, PushChainsToTheEncodedPreviousGeneration) {
  auto m = CacheMeta::decode(kOneGeneration);
  ASSERT_TRUE(m.ok());
  // The same path with another weight: weight_in_last must then answer 120 from the new
  // generation, not the first one's 100.
  m->push({{"/data/default", 120}});
  ASSERT_EQ(m->len(), 2u);
  // The first generation's bytes are the file's bytes after the count.
  std::vector<uint8_t> first(kOneGeneration.begin() + 1, kOneGeneration.end());
  EXPECT_EQ(m->get(1)->prev_hash, std::optional<HashValue>(tolm_chunk_lib::hash_data(first)));
  EXPECT_EQ(m->weight_in_last("/data/default"), std::optional<uint32_t>(120));
}

TEST(CacheMetaTest, LastGenerationComparesAsASet) {
  CacheMeta m;
  m.push({{"/a/default", 10}, {"/b/default", 20}});
  struct Case {
    CachePathPairs pairs;
    bool same;
  };
  // Order alone makes no difference, but a weight of 21 for 20, a missing pair or an extra pair
  // does.
  const Case cases[] = {
      {{{"/b/default", 20}, {"/a/default", 10}}, true},
      {{{"/a/default", 10}, {"/b/default", 21}}, false},
      {{{"/a/default", 10}}, false},
      {{{"/a/default", 10}, {"/b/default", 20}, {"/c/default", 2}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.is_same_as_last(c.pairs), c.same);
}

TEST(CacheMetaTest, CrashDuringSaveKeepsThePreviousFile) {
  TempDir dir;
  CacheMeta old;
  old.push({{"/a/default", 10}});
  ASSERT_TRUE(old.save(dir.path()).ok());
  // A copy that is one generation longer; old stays as it is, for the comparison after the crash.
  CacheMeta next = old;
  next.push({{"/a/default", 10}, {"/b/default", 40}});

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child dies after writing the first part of the new file.
    tolm_chunk_lib::file_util::AtomicWriteOptions opts;
    // The encoded history is longer than 8 bytes, so the save needs more than one write and the
    // hook ends the process before the file is complete.
    opts.max_write = 8;
    // _exit runs no destructors or exit handlers, so the child dies as in a crash and leaves the
    // parent's temporary directory alone.
    opts.after_write = [](uint64_t) { ::_exit(7); };
    (void)next.save(dir.path(), opts);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 7 proves that the hook ran. With 0 the save would have finished, and the checks below
  // would say nothing about a crash.
  ASSERT_EQ(WEXITSTATUS(status), 7) << "the save was not cut";

  auto loaded = CacheMeta::load(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->items(), old.items());

  // The next save goes through whole.
  ASSERT_TRUE(next.save(dir.path()).ok());
  EXPECT_EQ(CacheMeta::load(dir.path())->items(), next.items());
}

}  // namespace
}  // namespace chunk_cache::local_chunk_cache
