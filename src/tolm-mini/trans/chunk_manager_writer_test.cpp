// The chunk manager writer over the object stack's MySQL cache and tracker:
// what a written chunk leaves in them, and which failure stops where.
#include "tolm_mini/trans/chunk_manager_writer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tolm_base/log/log.h"
#include "tolm_chunk_lib/mmap_chunk.h"
#include "tolm_test/temp_dir.h"
#include "yro_store/test_util.h"
#include "tolm_mini/yro_store/yro_stores.h"
#include "trans_test_util.h"

namespace tolm_mini::trans {
namespace {

using test::CheckingChunkCache;
using test::device_of;
using test::pattern;
namespace chunk = tolm_yro::ndn::chunk;

// Follows one chunk through a first write, a repeated write through a clone, a refused write and a
// read, and looks at the cache, the ndc and the tracker in between. The steps build on each other,
// so their order matters.
TEST(ChunkManagerWriterTest, ChunksAreIndexedReadyAndTrackedOverMysql) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_TRUE(db.error().empty()) << db.error();
  auto cache = std::make_shared<CheckingChunkCache>();
  yro_store::test::run_coro([&]() -> boost::asio::awaitable<void> {
    auto pool = co_await yro_store::test::open_pool(db);
    EXPECT_TRUE(pool.ok());
    // The ASSERT macros use a plain return, which a coroutine does not allow. Hence the pairs of
    // an EXPECT and a co_return wherever the following lines need the value.
    if (!pool.ok()) co_return;
    auto stores = co_await yro_store::open_yro_stores(*pool, device_of(1));
    EXPECT_TRUE(stores.ok());
    if (!stores.ok()) co_return;
    const auto bytes = pattern(4096, 3);
    // The id is computed from the bytes themselves, so the cache can accept the pair.
    const auto id = *tolm_base::ChunkId::calculate(bytes);
    const std::vector<uint8_t> cp{0, 0, 16, 0};
    // The download recorded the file's chunks before any arrives.
    tolm_util::cache::ndc_store::NdcInsertChunkRequest known;
    known.chunk_id = id;
    EXPECT_TRUE((co_await stores->ndc->insert_chunk(known)).ok());
    ChunkManagerWriter writer(cache, stores->ndc->clone_handle(), stores->tracker->clone_handle(), cp);
    EXPECT_EQ(writer.to_string(), "ChunkManager writer");
    {
      tolm_base::log::ScopedCapture cap;
      EXPECT_TRUE((co_await writer.write(id, chunk::ChunkContent(bytes))).ok());
      EXPECT_TRUE(cap->contains("ChunkWrite write chunk " + id.to_string() + " success"));
    }
    // The same chunk again: the tracker's AlreadyExists counts as done.
    auto copy = writer.clone_as_writer();
    EXPECT_TRUE((co_await copy->write(id, chunk::ChunkContent(bytes))).ok());
    tolm_util::cache::ndc_store::NdcGetChunkRequest get;
    get.chunk_id = id;
    auto got = co_await stores->ndc->get_chunk(get);
    // The record inserted above now reads Ready, which shows that the write updated the ndc and
    // did not stop at the cache.
    EXPECT_TRUE(got.ok() && got->has_value() && (*got)->state == tolm_base::ChunkState::Ready);
    tolm_util::cache::tracker_cache::TrackerGetPositionRequest pos;
    pos.id = id.to_string();
    auto positions = co_await stores->tracker->get_positions(pos);
    EXPECT_TRUE(positions.ok());
    if (positions.ok()) {
      // One position after two writes: the repeated one added no second entry.
      EXPECT_EQ(positions->size(), 1u);
      if (!positions->empty()) {
        EXPECT_EQ((*positions)[0].direction, tolm_util::cache::tracker_cache::TrackerDirection::Store);
        EXPECT_EQ((*positions)[0].pos.to_pos(), (std::pair<uint8_t, std::string>{4, "ChunkManager"}));
      }
    }
    // One entry for each of the two writes so far, so the clone's write reached the same cache
    // object.
    EXPECT_EQ(cache->params.size(), 2u);
    EXPECT_EQ(cache->params[0], std::optional<std::vector<uint8_t>>(cp));

    // Bytes that are not the chunk's: refused by the cache, nothing else
    // touched, nothing logged by the writer.
    const auto other = pattern(100, 9);
    // The id belongs to these 100 bytes, but the write below passes the 4096 bytes from before, so
    // id and content do not match.
    const auto other_id = *tolm_base::ChunkId::calculate(other);
    {
      tolm_base::log::ScopedCapture cap;
      auto bad = co_await writer.write(other_id, chunk::ChunkContent(bytes));
      EXPECT_FALSE(bad.ok());
      EXPECT_FALSE(cap->contains("update chunk state error"));
    }
    get.chunk_id = other_id;
    auto none = co_await stores->ndc->get_chunk(get);
    // The lookup itself succeeds and finds no record, because write returns at the cache's error
    // before it marks anything.
    EXPECT_TRUE(none.ok() && !none->has_value());

    // Copies share the error code; finish does nothing.
    EXPECT_TRUE((co_await copy->err(HalvoErrorCode::Timeout)).ok());
    // The code was set on the clone and is read from the first writer, which works through the
    // state they share.
    EXPECT_EQ(writer.last_error(), std::optional<HalvoErrorCode>(HalvoErrorCode::Timeout));
    EXPECT_TRUE((co_await writer.finish()).ok());

    // The reader answers from the same cache.
    YroChunkReader reader(cache);
    EXPECT_TRUE(co_await reader.exists(id));
    EXPECT_FALSE(co_await reader.exists(other_id));
    auto content = co_await reader.get(id);
    EXPECT_TRUE(content.ok() && std::equal(bytes.begin(), bytes.end(), content->bytes().begin()));
    auto clone = reader.clone_as_reader();
    // The clone reads from the same cache, and a chunk that is not there comes back as an error,
    // not as empty content.
    EXPECT_FALSE((co_await clone->get(other_id)).ok());
  });
}

// Answers every chunk from one chunk file, as the local cache does, and
// remembers where the last answer's mapping lies.
class MappedChunkCache final : public tolm_chunk_lib::TransChunkCache {
 public:
  explicit MappedChunkCache(std::filesystem::path path) : path_(std::move(path)) {}
  tolm_chunk_lib::Task<std::unique_ptr<tolm_chunk_lib::Chunk>> get_chunk(
      tolm_chunk_lib::ChunkId) override {
    HALVO_CO_TRY(auto chunk, tolm_chunk_lib::MMapChunk::open(path_, std::nullopt));
    // Taken before the chunk is moved into the result. Moving the owning pointer does not move the
    // mapped bytes, so the address stays right.
    mapped = chunk->as_slice().data();
    co_return std::unique_ptr<tolm_chunk_lib::Chunk>(std::move(chunk));
  }
  tolm_chunk_lib::Task<void> index_chunk(tolm_chunk_lib::ChunkId, const tolm_chunk_lib::Chunk&,
                                                       std::optional<std::vector<uint8_t>>) override {
    // Only there to complete the interface; the reader under test does not write.
    co_return HalvoError(HalvoErrorCode::NotSupport, "read only");
  }
  boost::asio::awaitable<bool> has_chunk(tolm_chunk_lib::ChunkId) override { co_return true; }
  // Does not own anything: the address is good for reading only while the chunk handed out last is
  // alive. The test below just compares it.
  const uint8_t* mapped = nullptr;

 private:
  std::filesystem::path path_;
};

// Checks two things about served content: it points into the mapping itself, and it keeps that
// mapping alive on its own.
TEST(YroChunkReaderTest, TheServedContentIsTheChunkFilesMappingAndKeepsItMapped) {
  tolm_test::TestTempDir dir;
  const auto bytes = pattern(1 << 20, 5);
  const auto path = dir.path() / "chunk";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the cache opens the file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto id = *tolm_base::ChunkId::calculate(bytes);
  // Declared outside the block below, so that it outlives the cache and the reader.
  std::optional<chunk::ChunkContent> content;
  const uint8_t* mapped = nullptr;
  {
    auto cache = std::make_shared<MappedChunkCache>(path);
    // The reader that is cloned is gone after this line. The clone holds the cache by itself.
    auto reader = YroChunkReader(cache).clone_as_reader();
    test::run_coro([&]() -> boost::asio::awaitable<void> {
      auto got = co_await reader->get(id);
      EXPECT_TRUE(got.ok());
      if (got.ok()) content = std::move(*got);
    });
    // Copied out while the cache still exists, for the comparison after the block.
    mapped = cache->mapped;
  }
  ASSERT_TRUE(content.has_value());
  ASSERT_NE(mapped, nullptr);
  // Equal addresses show that nothing was copied; equal bytes alone would not.
  EXPECT_EQ(content->bytes().data(), mapped);
  // The cache, the reader and the file are gone; the content still reads.
  std::filesystem::remove(path);
  // Comparing with both end iterators also checks the length of the content.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), content->bytes().begin(), content->bytes().end()));
}

}  // namespace
}  // namespace tolm_mini::trans
