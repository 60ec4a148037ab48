// The transport's table of files between two stacks on loopback, once over
// the object stack's SQL stores on MariaDB (a database per stack) in place
// of each stack's in-memory tracker: the source's chunks are found through
// its cache and tracker rows, and the receiver's writer records them there.
#include <gtest/gtest.h>

#include "tolm_yro_testing/two_stack_rig.h"
#include "tolm_test/temp_dir.h"
#include "tolm_test/test_db.h"
#include "yro_store/test_util.h"

namespace tolm_mini::yro_store {
namespace {

TEST(SqlStoresTransferTest, FilesArriveByteExactOverTheSqlStores) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db_a(params);
  tolm_test::TestDatabase db_b(params);
  ASSERT_EQ(db_a.error(), "");
  ASSERT_EQ(db_b.error(), "");
  tolm_test::TestTempDir dir;
  tolm_yro::test::IoThreads io{3};
  auto on_a = io.run(test::open_cache_stores(db_a));
  ASSERT_TRUE(on_a.ok()) << on_a.error().to_string();
  auto on_b = io.run(test::open_cache_stores(db_b));
  ASSERT_TRUE(on_b.ok()) << on_b.error().to_string();
  tolm_yro::ndn::test::TwoStackRig rig(io);
  using namespace std::chrono_literals;
  auto a = rig.open(tolm_yro::protocol::test::secp_identity(), {}, 500ms, 5s,
                    {std::move(on_a->ndc), std::move(on_a->tracker)});
  auto b = rig.open(tolm_yro::protocol::test::secp_identity2(), {a->local_desc().clone()}, 500ms, 5s,
                    {std::move(on_b->ndc), std::move(on_b->tracker)});
  // Neither stack made a tracker of its own.
  EXPECT_FALSE(a.ndn()->mem_tracker());
  EXPECT_FALSE(b.ndn()->mem_tracker());
  rig.expect_files_arrive_byte_exact(a, b, dir.path());
}

}  // namespace
}  // namespace tolm_mini::yro_store
