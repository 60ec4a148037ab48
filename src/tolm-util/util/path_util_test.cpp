/*
 * Checks how the root is fixed, shared between threads and extended with service directories, and
 * what happens when a directory can't be created. The root is process-wide, so tests that need it
 * go through use_temp_root, while the failure tests call the detail functions on a private
 * temporary directory and leave the shared root alone.
 */
#include "tolm_util/util/path_util.h"

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_test/temp_dir.h"
#include "tolm_test/temp_root.h"

namespace tolm_util::util {
namespace {

namespace fs = std::filesystem;
using tolm_base::log::LogLevel;
constexpr std::string_view kTarget = "tolm_util::util::path_util";

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(PathUtilTest, DefaultRootIsFixed) { EXPECT_EQ(default_tolm_root(), fs::path("/tolm")); }

TEST(PathUtilTest, TestRootIsPreparedOnceAndSharedByAllThreads) {
  auto root = tolm_test::use_temp_root();
  ASSERT_TRUE(root.ok()) << root.error().to_string();
  EXPECT_TRUE(fs::is_directory(*root));

  // Each thread writes only its own element and the vector isn't resized, so no lock is needed;
  // the joins come before the reads.
  std::vector<fs::path> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = get_tolm_root(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : seen) EXPECT_EQ(p, *root);

  // Once in use, the root does not move.
  EXPECT_TRUE(set_root_for_test(*root).ok());
  auto moved = set_root_for_test(*root / "elsewhere");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().code(), tolm_base::HalvoErrorCode::ErrorState);
  EXPECT_EQ(get_tolm_root(), *root);
}

TEST(PathUtilTest, AppDataDirIsCreatedUnderRoot) {
  auto root = tolm_test::use_temp_root();
  ASSERT_TRUE(root.ok());
  tolm_base::log::ScopedCapture cap;
  fs::path dir = get_app_data_dir(kRevevServiceName);
  EXPECT_EQ(dir, *root / "data" / "app" / "zel-revev");
  EXPECT_TRUE(fs::is_directory(dir));
  // A second call finds the directory already there, which create_directories doesn't treat as an
  // error, so the log stays empty.
  EXPECT_EQ(get_app_data_dir(kRevevServiceName), dir);
  EXPECT_TRUE(cap->entries().empty());
}

TEST(PathUtilTest, RootBlockedByFileIsLoggedAndStillReturned) {
  tolm_test::TestTempDir tmp;
  fs::path blocked = tmp.path() / "tolm";
  // A regular file where the root should be makes the creation fail, and the file has to survive
  // the attempt.
  touch(blocked);
  tolm_base::log::ScopedCapture cap;
  detail::prepare_root(blocked);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                            "create tolm root dir failed! dir=" + blocked.string() + ", err="));
  EXPECT_TRUE(fs::is_regular_file(blocked));

  cap->clear();
  detail::prepare_root(tmp.path());  // an existing directory is left alone
  EXPECT_TRUE(cap->entries().empty());
}

TEST(PathUtilTest, AppDataDirThatCannotBeCreatedIsLoggedAndReturned) {
  tolm_test::TestTempDir tmp;
  // With data being a file, the app and svc levels below it can't be created, yet the full path
  // still comes back.
  touch(tmp.path() / "data");
  tolm_base::log::ScopedCapture cap;
  fs::path dir = detail::make_app_data_dir(tmp.path(), "svc");
  EXPECT_EQ(dir, tmp.path() / "data" / "app" / "svc");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                            "create app data dir failed! dir=" + dir.string() + ", err="));
}

}  // namespace
}  // namespace tolm_util::util
