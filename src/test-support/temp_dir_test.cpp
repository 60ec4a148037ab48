#include "tolm_test/temp_dir.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace tolm_test {
namespace {

namespace fs = std::filesystem;

// A folder made under the parent a benchmark names goes with what it holds,
// unless it was kept for measuring.
TEST(TestTempDirTest, UnderAParentItGoesUnlessKept) {
  TestTempDir parent;
  fs::path gone, kept;
  {
    TestTempDir dir(parent.path());
    gone = dir.path();
    EXPECT_EQ(gone.parent_path(), parent.path());
    fs::create_directories(gone / "a" / "b");
  }
  EXPECT_FALSE(fs::exists(gone));
  {
    TestTempDir dir(parent.path());
    kept = dir.path();
    dir.keep();
  }
  EXPECT_TRUE(fs::is_directory(kept));
}

}  // namespace
}  // namespace tolm_test
