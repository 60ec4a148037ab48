#pragma once
// Test helpers of the chunk writers: a temporary folder beside an
// in-memory cache, seen as the ndc and the tracker a writer takes, and the
// names their tests use.

#include <memory>
#include <optional>
#include <vector>

#include "ndn/chunk/test_util.h"
#include "tolm_yro_testing/test_files.h"
#include "tolm_test/temp_dir.h"
#include "tolm_yro/ndn/utils/mem_tracker.h"

namespace tolm_yro::ndn::utils::test {

using chunk::ChunkContent;
using chunk::test::chunk_of;
using chunk::test::pattern_bytes;
using chunk::test::run_coro;
using tolm_base::ChunkId;
using tolm_base::ChunkState;
using tolm_base::HalvoErrorCode;
namespace nd = tolm_util::cache::ndc_store;
namespace trk = tolm_util::cache::tracker_cache;

// The lookups answer the cache's result as it is: each test decides what
// a failed one means to it.
struct TrackedDirFixture {
  tolm_test::TestTempDir dir;
  MemTracker mem{MemTrackerSettings{1000}};
  std::unique_ptr<nd::NdcStore> ndc = mem.clone_as_ndc();
  std::unique_ptr<trk::TrackerCache> tracker = mem.clone_as_tracker();

  // A Pending record, as a download makes one before its writer runs.
  tolm_util::cache::Task<void> insert_pending(ChunkId id) {
    nd::NdcInsertChunkRequest r{id, ChunkState::Pending, 0, std::nullopt, std::nullopt};
    co_return co_await ndc->insert_chunk(r);
  }
  tolm_util::cache::Task<std::optional<nd::NdcChunkData>> lookup_record(ChunkId id) {
    nd::NdcGetChunkRequest q{0, id};
    co_return co_await ndc->get_chunk(q);
  }
  tolm_util::cache::Task<std::vector<trk::TrackerPositionData>> lookup_positions(ChunkId id) {
    trk::TrackerGetPositionRequest q{id.to_string(), std::nullopt};
    co_return co_await tracker->get_positions(q);
  }
};

}  // namespace tolm_yro::ndn::utils::test
