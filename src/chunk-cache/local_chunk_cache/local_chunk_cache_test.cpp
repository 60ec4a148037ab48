/*
 * Tests the cache over several directories on real temporary ones: where a chunk is placed, what a
 * start reads from and writes to the history files, how weights are settled, and how chunks move
 * once the layout changes. Each open_cache call plays one start of the program, so opening the
 * same directories again with other sizes is a restart under a new configuration, and it finds the
 * files that the earlier open left. Results are mostly read back from the file system, as file
 * contents, existence and inode numbers.
 */
#include "chunk_cache/local_chunk_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "local_chunk_cache/weighted.h"
#include "test/test_util.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_test/run_coro.h"

namespace chunk_cache::local_chunk_cache {
namespace {

using tolm_test::run_coro;
using namespace chunk_cache::test;
using tolm_base::log::LogLevel;
using tolm_chunk_lib::MemRefChunk;

// Must equal the target the cache logs under, or the check for the startup message finds nothing.
constexpr std::string_view kTarget = "chunk_cache::local_chunk_cache";

// Reports a failed create and returns null instead of ending the test. A test that expects the
// start to fail calls create itself.
std::shared_ptr<LocalChunkCache> open_cache(std::vector<CachePathConfig> cfg) {
  auto r = run_coro(LocalChunkCache::create("default", std::move(cfg)));
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : nullptr;
}

// The root is the configured path plus the name passed to create, and the history records this
// text, not the configured path.
std::string root_text(const fs::path& p) { return (p / "default").string(); }

// One placement worked out by hand, outside this code: the chunk of the 18
// bytes "placement vector 6" on the directories a (2 GiB, weight 2) and b
// (6 GiB, weight 6), configured by relative path so the root texts are fixed.
//   id = 5c 12000000 then the first 27 bytes of SHA-256 of the data
//   path_hash(a/default) = SHA-256("a/default"), likewise b
//   h = SipHash-1-3, zero key, over id || path_hash; x = h * 2^-64
//   score = ln(x) / weight: a -0.04476949049887344, b -0.17962813385731136
// so a wins although b weighs three times as much.
TEST(PlacementVectorTest, OneVectorByHand) {
  const std::string data = "placement vector 6";
  const auto id = tolm_chunk_lib::chunk_id_calculate({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  EXPECT_EQ(tolm_base::base::text::hex_encode(tolm_chunk_lib::chunk_id_bytes(id)),
            "5c1200000033dedf75b144a0566e3a6a986f3c2b183dc1888577fda9c7b7d0ab");
  EXPECT_EQ(tolm_chunk_lib::chunk_id_text(id), "7CQRo4WdAvxWduX9atktctU5BKvs2cjahnLnEsB3FBy4");

  TempDir dir;
  const fs::path here = fs::current_path();
  fs::current_path(dir.path());
  // Restores the working directory on every way out, a failed ASSERT included. Declared after dir,
  // it is destroyed first, so the process has left the temporary directory before dir goes.
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{here};

  auto cache = open_cache({{"a", 2 * kGiB}, {"b", 6 * kGiB}});
  ASSERT_TRUE(cache);
  auto disks = cache->disks();
  ASSERT_EQ(disks.size(), 2u);
  struct Expect {
    const char* root;
    uint32_t weight;
    const char* path_hash;
    uint64_t h;
    double score;
  };
  const Expect expect[] = {
      {"a/default", 2, "0fd8bbfc825f4873c2643364417227bc9630f58b337db81e87227957f3013f44", 0xea130370b9c44415ULL,
       -0.04476949049887344},
      {"b/default", 6, "0f62e4593e5fe070b5711331135ebf916c13f006c9f4b4407cc03bd8e7f73326", 0x572171d9a3b23552ULL,
       -0.17962813385731136},
  };
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expect[i].root);
    const auto& disk = *disks[i].first;
    EXPECT_EQ(disk.root().string(), expect[i].root);
    EXPECT_EQ(disks[i].second, expect[i].weight);
    EXPECT_EQ(disk.path_hash().to_hex_string(), expect[i].path_hash);
    // The hash input is the 32 bytes of the id followed by the 32 of the path hash; swapped, they
    // would give another h.
    uint8_t msg[64];
    std::memcpy(msg, tolm_chunk_lib::chunk_id_bytes(id).data(), 32);
    std::memcpy(msg + 32, tolm_chunk_lib::hash_bytes(disk.path_hash()).data(), 32);
    static constexpr std::array<uint8_t, 16> kZero{};
    // The raw hash is checked apart from the score, so a failure shows whether the hashing or the
    // logarithm step changed.
    EXPECT_EQ(siphash(kZero, msg, 1, 3), expect[i].h);
    // For a, h / 2^64 is about 0.914, its logarithm -0.0895, and divided by weight 2 that is
    // -0.0448. For b, about 0.340 gives -1.078, and a sixth of that is -0.1796. The score nearer
    // to zero wins.
    EXPECT_DOUBLE_EQ(placement_score(id, disk.path_hash(), expect[i].weight), expect[i].score);
  }
  auto chosen = cache->alloc_disk(id);
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ((*chosen)->root().string(), "a/default");
  MemRefChunk chunk({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  ASSERT_TRUE(run_coro(cache->put_chunk(id, chunk)).ok());
  // The id text ends in B3FBy4, so the directories are y4, FB and B3, taken from the back, and the
  // other 38 characters name the file.
  EXPECT_TRUE(fs::is_regular_file("a/default/y4/FB/B3/7CQRo4WdAvxWduX9atktctU5BKvs2cjahnLnEs"));
  EXPECT_FALSE(fs::exists("b/default/y4"));
}

// gtest builds a new fixture for each test, so each one begins with two directories that hold no
// history.
class StartupTest : public ::testing::Test {
 protected:
  TempDir a_, b_;
};

TEST_F(StartupTest, FirstStartWritesOneGenerationToEveryRoot) {
  // The capture has to exist before the open, which is when the message is logged.
  tolm_base::log::ScopedCapture cap;
  auto cache = open_cache({{a_.path(), 100 * kGiB}, {b_.path(), 200 * kGiB}});
  ASSERT_TRUE(cache);
  auto disks = cache->disks();
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].second, 100u);
  EXPECT_EQ(disks[1].second, 200u);
  EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "chunk cache change.item count 1"));
  const CachePathPairs expect = {{root_text(a_.path()), 100}, {root_text(b_.path()), 200}};
  for (const auto& dir : {a_.path(), b_.path()}) {
    auto m = CacheMeta::load(dir / "default");
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->len(), 1u);
    EXPECT_FALSE(m->get(0)->prev_hash);
    EXPECT_EQ(m->get(0)->paths, expect);
    // The mask keeps just the nine permission bits, which must come to 0750: nothing for other
    // users.
    EXPECT_EQ(fs::status(dir / "default").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
}

TEST_F(StartupTest, UnchangedOrReorderedRestartWritesNothing) {
  ASSERT_TRUE(open_cache({{a_.path(), 100 * kGiB}, {b_.path(), 200 * kGiB}}));
  // A save puts a new file in place of the old one, so an unchanged inode number shows that
  // nothing was saved. Equal contents would not show that.
  ino_t ia = inode_of(a_.path() / "default" / "cache.meta");
  ino_t ib = inode_of(b_.path() / "default" / "cache.meta");
  ASSERT_TRUE(open_cache({{a_.path(), 100 * kGiB}, {b_.path(), 200 * kGiB}}));
  // The same pairs in another order count as the same layout.
  ASSERT_TRUE(open_cache({{b_.path(), 200 * kGiB}, {a_.path(), 100 * kGiB}}));
  EXPECT_EQ(inode_of(a_.path() / "default" / "cache.meta"), ia);
  EXPECT_EQ(inode_of(b_.path() / "default" / "cache.meta"), ib);
}

TEST_F(StartupTest, SweepClearsTemporariesACrashLeft) {
  ASSERT_TRUE(open_cache({{a_.path(), 100 * kGiB}}));
  // What a put killed between write and rename leaves beside the chunk.
  const fs::path sub = a_.path() / "default" / "zz" / "yy" / "xx";
  fs::create_directories(sub);
  // Named as a writer names its temporaries, for a process that is not running, so a sweep may
  // delete it.
  const fs::path stale = sub / ".chunkname.2147483000.7.tmp";
  write_all(stale, std::vector<uint8_t>(64));
  ino_t meta = inode_of(a_.path() / "default" / "cache.meta");
  auto cache = open_cache({{a_.path(), 100 * kGiB}});
  ASSERT_TRUE(cache);
  // An unchanged restart does not walk the tree: the leftover is still there.
  EXPECT_TRUE(fs::exists(stale));
  auto swept = cache->sweep_stale_temporaries_sync();
  ASSERT_TRUE(swept) << swept.error().msg();
  EXPECT_FALSE(fs::exists(stale));
  // The sweep removed the leftover without touching the history file.
  EXPECT_EQ(inode_of(a_.path() / "default" / "cache.meta"), meta);
}

TEST_F(StartupTest, LongestHistoryWinsAndReachesEveryRoot) {
  // The shorter history goes to a, which is configured first, so the test would fail if the first
  // file found were used instead of the longest.
  CacheMeta three, two;
  for (uint32_t w : {10u, 20u, 30u}) three.push({{"/old/default", w}});
  for (uint32_t w : {10u, 20u}) two.push({{"/old/default", w}});
  fs::create_directories(a_.path() / "default");
  fs::create_directories(b_.path() / "default");
  ASSERT_TRUE(two.save(a_.path() / "default").ok());
  ASSERT_TRUE(three.save(b_.path() / "default").ok());
  ASSERT_TRUE(open_cache({{a_.path(), 4 * kGiB}, {b_.path(), 4 * kGiB}}));
  auto ma = CacheMeta::load(a_.path() / "default");
  auto mb = CacheMeta::load(b_.path() / "default");
  // Three generations from b's file, plus one because the configured layout differs from the last
  // recorded one.
  ASSERT_EQ(ma->len(), 4u);
  EXPECT_EQ(ma->items(), mb->items());
  EXPECT_EQ(ma->get(3)->prev_hash, std::optional<HashValue>(three.get(2)->hash()));
}

TEST_F(StartupTest, SmallDirectoryTakesNoChunksButItsHistoryCounts) {
  CacheMeta history;
  // The history lies on a but names only b, so it can be found only if a's file is read although a
  // takes no chunks.
  history.push({{root_text(b_.path()), 8}});
  fs::create_directories(a_.path() / "default");
  ASSERT_TRUE(history.save(a_.path() / "default").ok());
  ino_t ia = inode_of(a_.path() / "default" / "cache.meta");
  auto cache = open_cache({{a_.path(), kGiB}, {b_.path(), 8 * kGiB}});
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->disks().size(), 1u);
  EXPECT_EQ(cache->disks()[0].first->root(), b_.path() / "default");
  // b's configured weight equals a's record: nothing changed, nothing written.
  EXPECT_EQ(cache->meta().len(), 1u);
  EXPECT_FALSE(fs::exists(b_.path() / "default" / "cache.meta"));
  EXPECT_EQ(inode_of(a_.path() / "default" / "cache.meta"), ia);
}

TEST_F(StartupTest, RemovedDirectoryLeavesTheEarlierGenerationNamingIt) {
  ASSERT_TRUE(open_cache({{a_.path(), 4 * kGiB}, {b_.path(), 4 * kGiB}}));
  // Leaving b out changes the layout and adds a generation. The earlier one has to stay, since it
  // is what leads a later lookup to chunks placed under the old layout.
  auto cache = open_cache({{a_.path(), 4 * kGiB}});
  ASSERT_TRUE(cache);
  auto m = cache->meta();
  ASSERT_EQ(m.len(), 2u);
  EXPECT_EQ(m.get(1)->paths, (CachePathPairs{{root_text(a_.path()), 4}}));
  EXPECT_EQ(m.get(0)->paths.size(), 2u);
}

// A directory that is gone at a restart (its disk not mounted) is made
// again and named as missing, and the chunks the recorded layout put there
// are placed in it; a directory added at that restart is missing too but
// holds none of them; one that takes no chunks is not named.
TEST_F(StartupTest, MissingDirectoriesAreNamedWithTheChunksTheRecordedLayoutPutThere) {
  TempDir c;
  auto first = open_cache({{a_.path(), 2 * kGiB}, {b_.path(), 6 * kGiB}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->missing_at_open(),
            (std::vector<fs::path>{a_.path() / "default", b_.path() / "default"}));
  std::vector<TestChunk> chunks;
  for (uint32_t i = 0; i < 40; ++i) chunks.push_back(make_chunk(8, i));
  std::vector<fs::path> placed;
  for (const auto& ch : chunks) placed.push_back((*first->find_disk(ch.id))->root());
  // b's copy of the history goes with the directory; the copy on a still records the layout.
  fs::remove_all(b_.path() / "default");
  TempDir unused;
  auto again = open_cache({{a_.path(), 2 * kGiB}, {b_.path(), 6 * kGiB}, {c.path(), 8 * kGiB}, {unused.path(), 0}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->missing_at_open(), (std::vector<fs::path>{b_.path() / "default", c.path() / "default"}));
  EXPECT_TRUE(fs::is_directory(b_.path() / "default"));
  size_t on_b = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Answers must follow the recorded weights 2 and 6, although c now joins with 8 and the
    // current layout may place the same chunk elsewhere.
    EXPECT_EQ(again->recorded_place(chunks[i].id), std::optional<fs::path>(placed[i]));
    if (placed[i] == b_.path() / "default") ++on_b;
  }
  // Guards the loop above: with no chunk on b it would prove nothing about the missing directory.
  // By weight, about 30 of the 40 belong there.
  EXPECT_GT(on_b, 0u);
  // With no layout recorded at all, the current placement answers.
  EXPECT_EQ(first->recorded_place(chunks[0].id), std::optional<fs::path>(placed[0]));
}

TEST_F(StartupTest, EmptyConfigurationHasNoDirectories) {
  auto cache = open_cache({});
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->disks().empty());
  auto c = make_chunk(8, 1);
  auto got = run_coro(cache->get_chunk(c.id, ChunkType::Mem));
  ASSERT_FALSE(got.ok());
  // The two messages tell a failed lookup from a failed allocation; both come from the same empty
  // list.
  EXPECT_EQ(got.error().msg(), "not find chunk cache");
  auto w = run_coro(cache->new_chunk(c.id));
  EXPECT_EQ(w.error().msg(), "not alloc chunk cache");
  EXPECT_FALSE(run_coro(cache->exist(c.id)));
}

TEST_F(StartupTest, UnreadableHistoryStopsTheStart) {
  fs::create_directories(a_.path() / "default");
  // The count promises a generation that these three bytes do not complete. The start must fail
  // rather than go on with an empty history, which would lose the way to chunks in earlier places.
  write_all(a_.path() / "default" / "cache.meta", {0x01, 0x00, 0x01});
  std::vector<CachePathConfig> cfg = {{a_.path(), 4 * kGiB}};
  auto r = run_coro(LocalChunkCache::create("default", std::move(cfg)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
}

TEST(ReconcileWeightTest, Table) {
  struct Case {
    const char* name;
    uint32_t c;
    std::optional<uint32_t> r;
    uint64_t scanned_gib;  // what the scan reports
    uint32_t w;
    bool scans;
  };
  // The scanned content is added to the configured weight and the sum compared with the record.
  // 150 + 10 = 160 is 60 above 100 and is taken; 130 + 10 = 140 is only 40 above, so 100 stays;
  // 500 + 40 = 540 is 50 above 490 but only about a tenth, so 490 stays. In the tiny rows 5 + 96 =
  // 101 is close enough to keep 100, while 5 + 40 = 45 replaces it.
  const Case cases[] = {
      {"new directory", 100, std::nullopt, 0, 100, false},
      {"growth below 50", 130, 100, 10, 100, true},
      {"growth of 60 and 60%", 150, 100, 10, 160, true},
      {"growth of 50 but 10%", 500, 490, 40, 490, true},
      {"shrink above 10", 20, 100, 0, 100, false},
      {"unchanged", 100, 100, 0, 100, false},
      {"shrink to a fifth", 5, 20, 0, 20, false},
      {"tiny, content near record", 5, 100, 96, 100, true},
      {"tiny, content off record", 5, 100, 40, 45, true},
      {"tiny, content matches", 5, 100, 95, 100, true},
      // More content than recorded: no wrapped difference.
      {"tiny, content above record", 5, 100, 200, 205, true},
  };
  for (const auto& c : cases) {
    // Records whether the scan ran. It walks the whole directory, so rows such as a new directory
    // or an unchanged weight must settle without it.
    bool scanned = false;
    auto scan = [&]() -> HalvoResult<uint64_t> {
      scanned = true;
      return c.scanned_gib * kGiB;
    };
    auto w = reconcile_weight(c.c, c.r, scan);
    ASSERT_TRUE(w.ok()) << c.name;
    EXPECT_EQ(*w, c.w) << c.name;
    EXPECT_EQ(scanned, c.scans) << c.name;
  }
  auto failing = []() -> HalvoResult<uint64_t> { return HalvoError(HalvoErrorCode::Failed, "scan path x err"); };
  // A failed scan passes its error on; the recorded weight is not used as a fallback.
  EXPECT_EQ(reconcile_weight(150, 100, failing).error().msg(), "scan path x err");
}

TEST_F(StartupTest, GrowthUsesTheScannedContent) {
  ASSERT_TRUE(open_cache({{a_.path(), 100 * kGiB}}));
  // Nothing stored: the new figure is 150 configured + 0 scanned, 50 above
  // the record and half of it, so it is taken.
  auto cache = open_cache({{a_.path(), 150 * kGiB}});
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->disks()[0].second, 150u);
  // The weight went from 100 to 150, which is a changed layout and so a second generation.
  EXPECT_EQ(cache->meta().len(), 2u);
}

// ---- placement and migration ----------------------------------------------------

class PlacementTest : public ::testing::Test {
 protected:
  TempDir a_, b_;
};

TEST_F(PlacementTest, OneDirectoryTakesEverything) {
  auto cache = open_cache({{a_.path(), 2 * kGiB}});
  // With one directory the score plays no part, so ids of any kind must land there.
  for (uint32_t i = 0; i < 20; ++i) {
    auto d = cache->find_disk(make_chunk(8, i).id);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ((*d)->root(), a_.path() / "default");
  }
}

TEST_F(PlacementTest, ChoiceIsStableAndFollowsTheWeights) {
  auto cache = open_cache({{a_.path(), 2 * kGiB}, {b_.path(), 6 * kGiB}});
  auto again = open_cache({{a_.path(), 2 * kGiB}, {b_.path(), 6 * kGiB}});
  constexpr int kIds = 4000;
  int on_a = 0;
  for (uint32_t i = 0; i < kIds; ++i) {
    auto id = make_chunk(8, i).id;
    auto d = cache->find_disk(id);
    // Lookup in one instance must agree with allocation in another, or chunks written before a
    // restart would be sought in the wrong directory after it.
    EXPECT_EQ((*d)->root(), (*again->alloc_disk(id))->root());
    if ((*d)->root() == a_.path() / "default") ++on_a;
  }
  // A quarter, within a margin far wider than the binomial spread (~27).
  EXPECT_GT(on_a, kIds / 4 - 150);
  EXPECT_LT(on_a, kIds / 4 + 150);
}

// A chunk that the two-directory set puts on b.
TestChunk chunk_placed_on(const LocalChunkCache& cache, const fs::path& root) {
  // The loop has no limit, so root must be a directory of this cache with a fair share of the ids.
  // With weights 2 and 200, b receives about 99 in 100 and the search ends quickly.
  for (uint32_t seed = 0;; ++seed) {
    auto c = make_chunk(256, seed);
    if ((*cache.find_disk(c.id))->root() == root) return c;
  }
}

// Sets up a chunk that lies on a while the current layout places it on b, the state in which each
// operation has to fall back on the history.
class MigrationTest : public PlacementTest {
 protected:
  void SetUp() override {
    // First only a holds chunks; then b joins with a large weight.
    auto first = open_cache({{a_.path(), 2 * kGiB}});
    // first keeps its view of a single directory after this second open, so a put through it still
    // lands on a, even for an id that cache_ assigns to b.
    cache_ = open_cache({{a_.path(), 2 * kGiB}, {b_.path(), 200 * kGiB}});
    ASSERT_TRUE(first && cache_);
    // Two generations are needed, because a migration searches only those before the last.
    ASSERT_EQ(cache_->meta().len(), 2u);
    chunk_ = chunk_placed_on(*cache_, b_.path() / "default");
    MemRefChunk src(chunk_.data);
    ASSERT_TRUE(run_coro(first->put_chunk(chunk_.id, src)).ok());
    old_file_ = first->disks()[0].first->chunk_file_path(chunk_.id);
    new_file_ = cache_->disks()[1].first->chunk_file_path(chunk_.id);
    ASSERT_TRUE(fs::exists(old_file_));
  }
  std::shared_ptr<LocalChunkCache> cache_;
  TestChunk chunk_;
  fs::path old_file_, new_file_;
};

TEST_F(MigrationTest, GetMovesTheChunkFromTheEarlierPlace) {
  auto got = run_coro(cache_->get_chunk(chunk_.id, ChunkType::Mem));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  auto s = (*got)->as_slice();
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.end()), chunk_.data);
  EXPECT_FALSE(fs::exists(old_file_));
  // The new file must hold the complete data, not merely exist.
  EXPECT_EQ(read_all(new_file_), chunk_.data);
}

TEST_F(MigrationTest, OpeningTheSourceMovesTheChunk) {
  auto got = run_coro(cache_->open_chunk_source(chunk_.id));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // A valid descriptor shows that the source reads from the chunk's file and not from a mapped
  // chunk.
  EXPECT_GE(got->fd(), 0);
  EXPECT_EQ(got->len(), chunk_.data.size());
  EXPECT_FALSE(fs::exists(old_file_));
  EXPECT_EQ(read_all(new_file_), chunk_.data);
}

TEST_F(MigrationTest, ExistMovesTheChunk) {
  // A plain question is enough to move the chunk, as the two checks below show.
  EXPECT_TRUE(run_coro(cache_->exist(chunk_.id)));
  EXPECT_FALSE(fs::exists(old_file_));
  EXPECT_TRUE(fs::exists(new_file_));
}

TEST_F(MigrationTest, RemoveDeletesTheEarlierCopyWithoutMoving) {
  ASSERT_TRUE(run_coro(cache_->remove_chunk(chunk_.id)).ok());
  EXPECT_FALSE(fs::exists(old_file_));
  // The chunk was deleted where it lay; it must not have passed through its current place on the
  // way.
  EXPECT_FALSE(fs::exists(new_file_));
}

TEST_F(MigrationTest, ChunkHeldNowhereIsNotFound) {
  // The search begins at the same seed as in SetUp and can return the fixture's own chunk, which
  // is stored. The loop below then swaps it for one that is not.
  auto other = chunk_placed_on(*cache_, b_.path() / "default");
  while (other.id == chunk_.id) other = make_chunk(300, 99);
  auto got = run_coro(cache_->get_chunk(other.id, ChunkType::MMap));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), HalvoErrorCode::NotFound);
  // This text comes from the search through the generations; a cache without directories answers
  // "not find chunk cache" instead.
  EXPECT_EQ(got.error().msg(), "not find");
  // Removing a chunk that is nowhere succeeds, so a remove can be repeated.
  EXPECT_TRUE(run_coro(cache_->remove_chunk(other.id)).ok());
  EXPECT_FALSE(run_coro(cache_->exist(other.id)));
}

TEST_F(PlacementTest, GetDiskByPathIgnoresSeparators) {
  auto cache = open_cache({{a_.path(), 2 * kGiB}});
  // Joined as text to keep the doubled and the trailing slash in the path under test.
  EXPECT_TRUE(cache->get_disk_by_path(a_.path().string() + "//default/"));
  EXPECT_FALSE(cache->get_disk_by_path(a_.path() / "other"));
}

}  // namespace
}  // namespace chunk_cache::local_chunk_cache
