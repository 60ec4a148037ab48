// What the daemon serves and proves of a contract's stored data, on the
// whole road of one machine (the owner's device, the daemon, the chain
// stand-in that checks answers against the owner's tree): a slice over a
// contract still syncing is never a 200 that cuts its body, and a chunk
// whose bytes change on disk after the merkle root is on chain is found
// before anything is answered over it, refused on /slice, fetched again
// from the owner and then proved.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "chunk_cache/single_disk_chunk_cache.h"
#include "tolm_base/log/log.h"
#include "tolm_mini/stack/owner_folder.h"
#include "tolm_test/temp_dir.h"
#include "zel_road_testing/contract_road.h"

namespace zel_road_testing {
namespace {

using namespace std::chrono_literals;
using tolm_base::log::ScopedCapture;
namespace fs = std::filesystem;

constexpr uint32_t kServedChunk = 64 * 1024;

void dump_served_road_log(const HalvoResult<void>& outcome, ScopedCapture& cap) {
  // ROAD_LOG=1 shows the road's log of a passing test too.
  if (outcome.ok() && std::getenv("ROAD_LOG") == nullptr) return;
  for (const auto& e : cap->entries()) std::cerr << e.target << ": " << e.message << "\n";
}

// Bytes [from, to) of the owner's data.
std::string owner_bytes(const ContractRoad& road, uint64_t from, uint64_t to) {
  std::ifstream in(tolm_mini::stack::owner_folder::data_dir(road.folders()[0].root) / "contract.bin",
                   std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string out(static_cast<size_t>(to - from), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// A road of three chunks of 64 KiB.
class ServedDataRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLM_REQUIRE_TEST_DB(params);
    auto made = ContractRoad::make(dir_.path(), params, RoadOptions{});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    road_ = std::move(*made);
    ASSERT_EQ(road_->contract().chunks.size(), 3u);
  }
  // The owner's device, the daemon and the owner's challenge to it.
  Task<void> open_and_post() {
    HALVO_CO_CHECK(co_await road_->open_owner());
    HALVO_CO_CHECK(co_await road_->start_daemon());
    co_return co_await road_->post_challenge();
  }

  tolm_test::TestTempDir dir_;
  std::unique_ptr<ContractRoad> road_;
  ScopedCapture cap_;
};

TEST_F(ServedDataRoadTest, ASliceOverAContractStillSyncingIsNoCut200) {
  auto& road = *road_;
  // The owner's device gives the first chunk only, until the test lets the
  // others go.
  road.gate_uploads(1);
  ContractRoad::HttpGot all, first;
  uint64_t stored = 0;
  auto outcome = road.run(
      [&]() -> Task<void> {
        HALVO_CO_CHECK(co_await open_and_post());
        std::vector<tolm_base::ChunkId> in;
        for (int i = 0; i < 600 && in.empty(); ++i) {
          HALVO_CO_TRY(in, co_await road.indexed_chunks());
          co_await road.sleep(100ms);
        }
        EXPECT_EQ(in.size(), 1u);
        HALVO_CO_CHECK(co_await road.map_contract_path());
        HALVO_CO_TRY(all, co_await road.http_get("/slice/0/3/contract.bin"));
        HALVO_CO_TRY(first, co_await road.http_get("/slice/0/1/contract.bin"));
        road.gate_uploads(SIZE_MAX);
        std::function<bool()> done = [&] { return !road.proofs().empty() && !road.merkle_pushes().empty(); };
        HALVO_CO_CHECK(co_await road.wait_until(std::move(done), 60s, "addmerkle and the proof"));
        HALVO_CO_TRY(stored, co_await road.check_stored());
        co_return co_await road.stop_daemon();
      },
      150s);
  dump_served_road_log(outcome, cap_);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  // Two chunks not yet stored: a 500, not a 200 that promises three chunks
  // and closes after one.
  EXPECT_EQ(all.status, 500u) << all.content_length << " bytes promised, " << all.body.size() << " sent";
  // The stored chunk alone is served whole.
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.content_length, kServedChunk);
  EXPECT_TRUE(first.body == owner_bytes(road, 0, kServedChunk)) << first.body.size() << " bytes";
  EXPECT_EQ(stored, road.contract().data_size);
}

TEST_F(ServedDataRoadTest, ADamagedLeafIsNotProvedIsRefusedAndIsFetchedAgainThenProved) {
  auto& road = *road_;
  const auto chunks = road.contract().chunks;
  const uint64_t leaves_per_chunk = kServedChunk / 1024;
  const fs::path damaged_file =
      chunk_cache::local_chunk_cache::SingleDiskChunkCache(dir_.path() / "miner-chunks" / "default")
          .chunk_file_path(chunks[2]);
  ContractRoad::HttpGot refused, others, again;
  size_t reads_before = 0;
  uint64_t stored = 0;
  auto outcome = road.run(
      [&]() -> Task<void> {
        HALVO_CO_CHECK(co_await open_and_post());
        std::function<bool()> done = [&] { return !road.proofs().empty() && !road.merkle_pushes().empty(); };
        HALVO_CO_CHECK(co_await road.wait_until(std::move(done), 60s, "addmerkle and the proof"));
        HALVO_CO_TRY(stored, co_await road.check_stored());
        EXPECT_EQ(stored, road.contract().data_size);
        // The object stack lets go of what it held of the download.
        co_await road.sleep(3s);

        // One byte of leaf 5 of the last chunk changes on disk; the owner's
        // device holds that chunk back for a while.
        {
          std::fstream f(damaged_file, std::ios::in | std::ios::out | std::ios::binary);
          EXPECT_TRUE(f.good()) << damaged_file;
          f.seekg(5 * 1024 + 100);
          const int was = f.get();
          f.seekp(5 * 1024 + 100);
          f.put(static_cast<char>(was ^ 0x20));
        }
        reads_before = road.owner()->chunk_reads(chunks[2]);
        road.gate_uploads(2);
        road.open_chain_challenge(road.meta_leaves() + 2 * leaves_per_chunk + 5);

        // Found before an answer: the slice of that chunk is refused.
        for (int i = 0; i < 300; ++i) {
          HALVO_CO_TRY(refused, co_await road.http_get("/slice/2/3/contract.bin"));
          if (refused.status == 500) break;
          co_await road.sleep(200ms);
        }
        HALVO_CO_TRY(others, co_await road.http_get("/slice/0/2/contract.bin"));
        EXPECT_TRUE(road.chain().anschallenges().empty());
        EXPECT_TRUE(road.chain().refusals().empty());

        road.gate_uploads(SIZE_MAX);
        HALVO_CO_CHECK(co_await road.wait_until([&] { return road.chain_challenge_closed(); }, 90s,
                                                "the chain challenge's right answer"));
        HALVO_CO_TRY(again, co_await road.http_get("/slice/2/3/contract.bin"));
        HALVO_CO_TRY(stored, co_await road.check_stored());
        co_return co_await road.stop_daemon();
      },
      240s);
  dump_served_road_log(outcome, cap_);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(refused.status, 500u);
  EXPECT_TRUE(cap_->contains("marked damaged"));
  EXPECT_EQ(others.status, 200u);
  EXPECT_TRUE(others.body == owner_bytes(road, 0, 2 * kServedChunk)) << others.body.size() << " bytes";
  // Fetched again from the owner's device, then answered right: the chain
  // refused nothing, the stored bytes are the owner's again.
  EXPECT_GT(road.owner()->chunk_reads(chunks[2]), reads_before);
  EXPECT_TRUE(road.chain().refusals().empty());
  EXPECT_FALSE(road.chain().anschallenges().empty());
  EXPECT_EQ(again.status, 200u);
  EXPECT_TRUE(again.body == owner_bytes(road, 2 * kServedChunk, road.contract().data_size));
  EXPECT_EQ(stored, road.contract().data_size);
}

}  // namespace
}  // namespace zel_road_testing
