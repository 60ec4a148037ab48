/*
 * Tests the two directory walks on trees built in a temporary directory: DirLoader, which reads
 * desc files breadth first, and walk_desc_entries, which lists matching paths depth first without
 * reading them. The trees include linked directories, a dangling link, a FIFO and an oversized
 * file. The system does not promise an order within one directory, so results are compared by
 * index only where each directory yields at most one file, and are otherwise sorted first.
 */
#include "tolm_util/util/dir_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_base/objects/object_file.h"
#include "tolm_test/temp_dir.h"

namespace tolm_util::util {
namespace {

namespace fs = std::filesystem;
using tolm_base::log::LogLevel;

constexpr std::string_view kTarget = "tolm_util::util::dir_loader";

// Creates missing parent directories, so one call can set up a nested path.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DescFileNameTest, ExactLowerCaseExtensionOnly) {
  struct Case {
    const char* name;
    bool desc;
  };
  // The rule follows path::extension(): "a.desc.bak" has the extension ".bak", and ".desc" is a
  // name with a leading dot and no extension at all.
  const Case cases[] = {{"a.desc", true}, {"a.b.desc", true},  {"a.DESC", false}, {"a.desc.bak", false},
                        {"desc", false},  {".desc", false},    {"a.descx", false}, {"a.", false}};
  for (const auto& c : cases) EXPECT_EQ(is_desc_file_name(c.name), c.desc) << c.name;
}

TEST(DirLoaderTest, BreadthFirstAndOnlyDescFiles) {
  tolm_test::TestTempDir tmp;
  const fs::path root = tmp.path() / "sn";
  write_file(root / "sub" / "deeper" / "c.desc", "C");
  write_file(root / "sub" / "b.desc", "B");
  write_file(root / "a.desc", "A");
  write_file(root / "readme.txt", "not a device");
  write_file(root / "peer.DESC", "wrong case");
  tolm_base::log::ScopedCapture cap;
  // The first member is the list of directories to walk, the second receives the loaded files.
  DirLoader loader{{root}, {}};
  loader.load();
  ASSERT_EQ(loader.files.size(), 3u);
  // One loadable file per level makes the order certain: the root's file, then sub's, then
  // deeper's.
  EXPECT_EQ(loader.files[0], std::make_pair(root / "a.desc", bytes("A")));
  EXPECT_EQ(loader.files[1], std::make_pair(root / "sub" / "b.desc", bytes("B")));
  EXPECT_EQ(loader.files[2], std::make_pair(root / "sub" / "deeper" / "c.desc", bytes("C")));
  // The walk appends the directories it meets to roots: the one handed in plus sub and deeper.
  EXPECT_EQ(loader.roots.size(), 3u);
  EXPECT_TRUE(cap->contains(LogLevel::Debug, kTarget, "not desc file: " + (root / "readme.txt").string()));
  EXPECT_TRUE(cap->contains(LogLevel::Debug, kTarget, "not desc file: " + (root / "peer.DESC").string()));
}

TEST(DirLoaderTest, LinkedDirectoryLoopEndsAndLinkedFileIsRead) {
  tolm_test::TestTempDir tmp;
  const fs::path root = tmp.path() / "pn";
  write_file(root / "sub" / "a.desc", "A");
  write_file(tmp.path() / "elsewhere.desc", "E");
  // Points back to the root, so a walk that followed it would go round in a loop.
  fs::create_directory_symlink(root, root / "sub" / "up");
  // A name that fits but a directory behind it: the link must be neither entered nor read as a
  // file.
  fs::create_directory_symlink(root / "sub", root / "sub" / "again.desc");
  fs::create_symlink(tmp.path() / "elsewhere.desc", root / "linked.desc");
  fs::create_symlink(tmp.path() / "missing", root / "dangling.desc");
  // Opening a FIFO for reading blocks while it has no writer, so it must be turned away by its
  // type before any open.
  ASSERT_EQ(::mkfifo((root / "fifo.desc").c_str(), 0600), 0);
  tolm_base::log::ScopedCapture cap;
  DirLoader loader{{root}, {}};
  loader.load();
  ASSERT_EQ(loader.files.size(), 2u);
  // Stored under the link's own path, with the content of its target.
  EXPECT_EQ(loader.files[0], std::make_pair(root / "linked.desc", bytes("E")));
  EXPECT_EQ(loader.files[1], std::make_pair(root / "sub" / "a.desc", bytes("A")));
  // Only the root and sub; neither linked directory was added.
  EXPECT_EQ(loader.roots.size(), 2u);
  for (const auto& name : {fs::path("sub") / "up", fs::path("sub") / "again.desc", fs::path("dangling.desc"),
                           fs::path("fifo.desc")}) {
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget, "path is not file: " + (root / name).string())) << name;
  }
}

TEST(DirLoaderTest, UnreadableFilesAreLoggedAndTheRestLoads) {
  tolm_test::TestTempDir tmp;
  const fs::path root = tmp.path() / "sn";
  // An empty file is no error: it is loaded with empty content.
  write_file(root / "empty.desc", "");
  write_file(root / "small.desc", "S");
  // Sparse: only its size matters, it is refused before any read.
  write_file(root / "big.desc", "");
  // One byte over the limit.
  fs::resize_file(root / "big.desc", tolm_base::objects::object_file::kMaxObjectFileSize + 1);
  tolm_base::log::ScopedCapture cap;
  // The missing root comes first, to show that it does not stop the walk of the next one.
  DirLoader loader{{tmp.path() / "missing", root}, {}};
  loader.load();
  std::vector<fs::path> got;
  for (const auto& f : loader.files) got.push_back(f.first);
  // Both files share a directory, so their order is not fixed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<fs::path>{root / "empty.desc", root / "small.desc"}));
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                            "load object from file failed! file=" + (root / "big.desc").string() + ", "));
  // A root that is no directory is passed over without a record.
  EXPECT_FALSE(cap->contains((tmp.path() / "missing").string()));
}

TEST(WalkDescEntriesTest, DepthFirstWithoutFollowingLinkedDirectories) {
  tolm_test::TestTempDir tmp;
  const fs::path root = tmp.path() / "known_peers";
  write_file(root / "a.desc", "");
  write_file(root / "peer.DESC", "");
  // A directory whose own name ends in .desc: it is listed itself, and so is the file in it.
  write_file(root / "d.desc" / "inner.desc", "");
  write_file(root / "x" / "y" / "z.desc", "");
  fs::create_directory_symlink(root, root / "x" / "loop");
  // Has a matching name, so unlike the link above it is listed, though not entered.
  fs::create_directory_symlink(root, root / "x" / "loop.desc");
  auto got = walk_desc_entries(root);
  // Gives got.size() for a path that is absent.
  auto pos = [&got](const fs::path& p) { return std::find(got.begin(), got.end(), p) - got.begin(); };
  std::vector<fs::path> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  // The link is an entry like any other, but is not walked into.
  EXPECT_EQ(sorted, (std::vector<fs::path>{root / "a.desc", root / "d.desc", root / "d.desc" / "inner.desc",
                                           root / "x" / "loop.desc", root / "x" / "y" / "z.desc"}));
  // Depth first means that a directory's content follows it at once. d.desc holds a single file,
  // which must therefore be the very next entry, whatever order the root's entries come in.
  EXPECT_EQ(pos(root / "d.desc" / "inner.desc"), pos(root / "d.desc") + 1);
  EXPECT_TRUE(walk_desc_entries(tmp.path() / "missing").empty());
}

}  // namespace
}  // namespace tolm_util::util
