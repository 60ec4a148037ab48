#include "tolm_chunk_lib/file_util.h"
#include "tolm_test/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tolm_chunk_lib::file_util {
namespace {

namespace fs = std::filesystem;

// Each directory create_dirs makes has its parent synced; one that is there
// already costs no sync.
TEST(CreateDirsTest, SyncsTheParentOfEveryDirectoryItMakes) {
  const tolm_test::TestTempDir temp;
  const fs::path root = temp.path();
  uint64_t before = dir_syncs();
  ASSERT_TRUE(create_dirs(root / "a" / "b" / "c").ok());
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  EXPECT_EQ(dir_syncs() - before, 3u);
  ASSERT_TRUE(create_dirs(root / "a" / "b" / "d").ok());
  EXPECT_EQ(dir_syncs() - before, 4u);
  ASSERT_TRUE(create_dirs(root / "a" / "b" / "c").ok());
  EXPECT_EQ(dir_syncs() - before, 4u);

  // A file in the way is an error, and nothing is made beneath it.
  std::ofstream(root / "file") << "x";
  auto r = create_dirs(root / "file" / "x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().msg().find("create dir"), std::string::npos) << r.error().msg();
  EXPECT_EQ(dir_syncs() - before, 4u);

  // Deferred: the made directories are listed, outermost first, and synced
  // only when asked.
  std::vector<fs::path> made;
  ASSERT_TRUE(create_dirs(root / "x" / "y", kDirMode, &made).ok());
  EXPECT_EQ(made, (std::vector<fs::path>{root / "x", root / "x" / "y"}));
  EXPECT_EQ(dir_syncs() - before, 4u);
  ASSERT_TRUE(sync_parents(made).ok());
  EXPECT_EQ(dir_syncs() - before, 6u);
  ASSERT_TRUE(create_dirs(root / "x" / "y", kDirMode, &made).ok());
  EXPECT_TRUE(made.empty());
}

}  // namespace
}  // namespace tolm_chunk_lib::file_util
