// What the daemon serves and proves of a contract's stored data, on the
// whole road of one machine (the owner's device, the daemon, the chain
// stand-in that checks answers against the owner's tree): a slice over a
// contract still syncing is never a 200 that cuts its body.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "tolm_base/log/log.h"
#include "tolm_mini/stack/owner_folder.h"
#include "tolm_util/util/test_temp_dir.h"
#include "zel_road_testing/contract_road.h"

namespace zel_road_testing {
namespace {

using namespace std::chrono_literals;
using tolm_base::log::ScopedCapture;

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

TEST(ServedDataRoadTest, ASliceOverAContractStillSyncingIsNoCut200) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_util::util::TestTempDir dir;
  RoadOptions options;  // three chunks
  auto made = ContractRoad::make(dir.path(), params, options);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto& road = **made;
  ASSERT_EQ(road.contract().chunks.size(), 3u);
  // The owner's device gives the first chunk only, until the test lets the
  // others go.
  road.gate_uploads(1);
  ScopedCapture cap;
  ContractRoad::HttpGot all, first;
  uint64_t stored = 0;
  auto outcome = road.run(
      [&]() -> Task<void> {
        HALVO_CO_CHECK(co_await road.open_owner());
        HALVO_CO_CHECK(co_await road.start_daemon());
        HALVO_CO_CHECK(co_await road.post_challenge());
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
  dump_served_road_log(outcome, cap);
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

}  // namespace
}  // namespace zel_road_testing
