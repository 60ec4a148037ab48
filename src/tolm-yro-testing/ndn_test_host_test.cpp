#include "tolm_yro_testing/ndn_test_host.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace tolm_yro::ndn::test {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

// A wait that runs out fails the test with a message and hands back an
// error in place of the result; the operation, which ends later (here in the
// rig's teardown), writes into a slot that is still there.
TEST(NdnTestRigTest, AWaitThatRunsOutFailsTheTestAndReadsNoResult) {
  TestRig rig;
  auto later = []() -> boost::asio::awaitable<HalvoResult<int>> { co_return 7; };
  HalvoResult<int> got = 0;
  EXPECT_NONFATAL_FAILURE(got = run(rig, later(), std::chrono::seconds(0)), "did not end within 0 s");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), HalvoErrorCode::Timeout);
  // With time to end, the same operation hands back its result.
  auto again = run(rig, later());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 7);
}

}  // namespace
}  // namespace tolm_yro::ndn::test
