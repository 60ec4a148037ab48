#include "tolm_test/eventually.h"

#include <chrono>

#include <gtest/gtest.h>

namespace tolm_test {
namespace {

using namespace std::chrono_literals;

// The condition is asked until it holds, at least once even with no time to
// wait (a zero bound that never asked passed every check), and a condition
// that never holds fails after the bound with the bound in the message.
TEST(EventuallyTest, AsksUntilItHoldsAndFailsAfterTheBound) {
  int asked = 0;
  EXPECT_TRUE(eventually([&] { return ++asked == 3; }, 5s));
  EXPECT_EQ(asked, 3);

  asked = 0;
  EXPECT_TRUE(eventually([&] { return ++asked > 0; }, 0ms));
  EXPECT_FALSE(eventually([] { return false; }, 0ms));

  const auto start = std::chrono::steady_clock::now();
  const auto never = eventually([] { return false; }, 30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(never);
  EXPECT_NE(std::string(never.message()).find("limit 30 ms"), std::string::npos) << never.message();
}

}  // namespace
}  // namespace tolm_test
