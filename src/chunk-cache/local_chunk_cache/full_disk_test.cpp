// A full disk on a real file system: a 1 MiB tmpfs in a mount namespace of
// its own (where the test may mount: root, or an unprivileged user
// namespace), else a 1 MiB file-size limit. The cache runs in a child
// process of this binary, so a SIGBUS kills the child and fails this test
// instead of the whole run; a time limit kills a child that hangs.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "chunk_cache/single_disk_chunk_cache.h"
#include "test/test_util.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_test/run_coro.h"

namespace chunk_cache::local_chunk_cache {
namespace {

using tolm_test::run_coro;
using namespace chunk_cache::test;

constexpr const char* kRootVar = "TOLM_FULL_DISK_ROOT";
constexpr const char* kChild = "SingleDiskFullTest.DISABLED_InsideASmallFileSystem";

// Regular files anywhere under dir (directories do not count).
size_t files_under(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

// Runs in the child, on a file system of 1 MiB (or under a 1 MiB file-size
// limit). Not run by itself: the parent test below starts it.
TEST(SingleDiskFullTest, DISABLED_InsideASmallFileSystem) {
  const char* root = std::getenv(kRootVar);
  ASSERT_NE(root, nullptr) << "started without " << kRootVar;
  SingleDiskChunkCache cache(fs::path(root) / "default");

  // Four times what the file system holds.
  auto big = make_chunk(4 << 20, 11);
  {
    auto w = run_coro(cache.new_chunk(big.id));
    EXPECT_FALSE(w.ok());
    if (w.ok()) {
      // The fault itself: the writes land in a hole that the disk cannot
      // fill, and the kernel answers with SIGBUS.
      ASSERT_EQ(*(*w)->write(big.data), big.data.size());
      (void)(*w)->flush();
    } else {
      EXPECT_EQ(w.error().code(), HalvoErrorCode::Failed);
      const std::string& msg = w.error().msg();
      EXPECT_TRUE(msg.find("No space left on device") != std::string::npos ||
                  msg.find("File too large") != std::string::npos)
          << msg;
    }
  }
  // The temporary file is gone with the failure.
  EXPECT_EQ(files_under(root), 0u);
  EXPECT_FALSE(run_coro(cache.exist(big.id)));

  tolm_chunk_lib::MemRefChunk whole(big.data);
  auto put = run_coro(cache.put_chunk(big.id, whole));
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().code(), HalvoErrorCode::Failed);
  EXPECT_EQ(files_under(root), 0u);

  // A chunk that fits still goes in, both ways.
  auto small = make_chunk(64 << 10, 12);
  auto w = run_coro(cache.new_chunk(small.id));
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  ASSERT_EQ(*(*w)->write(small.data), small.data.size());
  ASSERT_TRUE((*w)->flush().ok());
  EXPECT_TRUE(run_coro(cache.exist(small.id)));
  auto other = make_chunk(64 << 10, 13);
  tolm_chunk_lib::MemRefChunk other_chunk(other.data);
  EXPECT_TRUE(run_coro(cache.put_chunk(other.id, other_chunk)).ok());
  EXPECT_EQ(files_under(root), 2u);
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

int run_shell(const std::string& line) { return std::system(line.c_str()); }

TEST(SingleDiskFullTest, NewChunkOnAFullDiskFailsCleanly) {
  TempDir dir;
  const std::string mount = (dir.path() / "fs").string();
  fs::create_directory(mount);
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The child: this binary, running only the test above; "$1" is the binary.
  const std::string child = fmt::format("exec \"$1\" --gtest_filter={} --gtest_also_run_disabled_tests", kChild);
  ::setenv(kRootVar, mount.c_str(), 1);

  // Where this process may mount: as root a mount namespace of its own,
  // otherwise perhaps a user namespace; the probe mounts and leaves at once.
  std::string how;
  for (const char* ns : {"unshare -m --propagation private", "unshare -rm --propagation private"}) {
    std::string probe = fmt::format("{} sh -c 'mount -t tmpfs -o size=64k tmpfs \"$0\"' {} >/dev/null 2>&1", ns,
                                    quoted(mount));
    if (run_shell(probe) == 0) {
      how = ns;
      break;
    }
  }
  std::string line;
  if (!how.empty()) {
    line = fmt::format("timeout -s KILL 240 {} sh -c 'mount -t tmpfs -o size=1m tmpfs \"$0\" && {}' {} {}", how,
                       child, quoted(mount), quoted(exe));
  } else {
    // No mount possible: a file-size limit makes the same writes fail (with
    // EFBIG instead of ENOSPC); SIGXFSZ is ignored so that the call fails
    // rather than the process.
    line = fmt::format("timeout -s KILL 240 bash -c 'ulimit -f 1024 && trap \"\" XFSZ && {}' _ {}", child,
                       quoted(exe));
  }
  SCOPED_TRACE(line);
  int status = run_shell(line);
  ::unsetenv(kRootVar);
  ASSERT_TRUE(WIFEXITED(status)) << "shell ended by signal " << WTERMSIG(status);
  int code = WEXITSTATUS(status);
  // The shell reports a child killed by a signal as 128 + its number.
  EXPECT_NE(code, 128 + SIGBUS) << "the cache died of SIGBUS on the full file system";
  EXPECT_NE(code, 128 + SIGKILL) << "the child hung and was killed";
  EXPECT_EQ(code, 0) << "the child test failed (its output is above)";
}

}  // namespace
}  // namespace chunk_cache::local_chunk_cache
