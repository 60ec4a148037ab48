/*
 * Checks loading objects from files and the rules for trusted files, using real files in a
 * temporary folder. The first tests go through Device::load_from_file and look at the decoded
 * length, the buffer and the error for each kind of bad input. The later ones call the read
 * functions directly, for the size limit and for the folder, symlink and mode checks. Many tests
 * also look at the buffer after a refusal, since callers pass in their own.
 */
#include "tolm_base/objects/object_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base_testing/desc_test_support.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_base/objects/trusted_file.h"
#include "tolm_test/temp_dir.h"

namespace {

using namespace tolm_base;  // NOLINT(google-build-using-namespace)
using objects::desc_test::test_key;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The fixture holds the temporary folder as a member, so each test gets a new one and no files
// carry over between tests.
class ObjectFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }

  // The name is taken relative to the test folder, and an existing file is overwritten. The stream
  // is a temporary that closes at the end of its statement, so the bytes are written out before
  // the path is returned.
  std::string write(const std::string& name, const Bytes& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

  // The key is set because a desc with an invalid key cannot be encoded. The body makes the result
  // more than a desc alone.
  static Bytes device_bytes() {
    Device d;
    d.desc.public_key = test_key();
    d.body = Device::BodyType{std::nullopt, 1, DeviceBodyContent{}, std::nullopt};
    return *codec::raw::to_vec(d);
  }

  tolm_test::TestTempDir temp_;
  fs::path dir_;
};

TEST_F(ObjectFileTest, DeviceWithTrailingBytesAndAFilledBuffer) {
  const Bytes dev = device_bytes();
  Bytes file = dev;
  // The two extra bytes are not part of the device. The returned length must stop before them,
  // while the buffer still holds the whole file.
  file.insert(file.end(), {0xde, 0xad});
  const std::string path = write("dev.desc", file);

  Bytes buf;
  auto r = Device::load_from_file(path, buf);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->second, dev.size());
  EXPECT_EQ(buf, file);

  // Bytes already in the buffer come first and count.
  const std::string bare = write("bare.desc", {});
  // The file is empty and the device is already in the buffer, so loading succeeds only if
  // decoding starts at the buffer's beginning and not at the bytes just read.
  Bytes held = dev;
  auto again = Device::load_from_file(bare, held);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, dev.size());
}

TEST_F(ObjectFileTest, Failures) {
  Dir dir;
  const std::string dir_file = write("dir.obj", *codec::raw::to_vec(dir));
  Bytes truncated = device_bytes();
  // Half of the encoding is enough to start decoding but not to finish it.
  truncated.resize(truncated.size() / 2);
  const std::string cut = write("cut.desc", truncated);
  const std::string empty = write("empty.desc", {});
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string path;
    HalvoErrorCode code;
    std::string msg_start;
  };
  // The path with a NUL needs its length, 9, given: without it the string would end after "dev".
  // The truncated case leaves its message start empty, because where the decoder runs out is not
  // the point there.
  const Case cases[] = {
      {"missing", (dir_ / "none.desc").string(), HalvoErrorCode::NotFound, "io_error: "},
      {"empty", empty, HalvoErrorCode::OutOfLimit, "not enough buffer for u16"},
      {"a_dir_read_as_a_device", dir_file, HalvoErrorCode::Unmatch, "obj_type_code not match! required=1, got=9"},
      {"truncated", cut, HalvoErrorCode::OutOfLimit, ""},
      {"nul_in_path", std::string("dev\0.desc", 9), HalvoErrorCode::InvalidInput,
       "io_error: file name contained an unexpected NUL byte"},
      {"directory", dir_.string(), HalvoErrorCode::UnknownIOError, "io_error: "},
      // No writer ever comes: the open must not wait for one.
      {"fifo", fifo, HalvoErrorCode::InvalidInput, "load_from_file: not a regular file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf;
    auto r = Device::load_from_file(c.path, buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
    // rfind with position 0 tests for a prefix, so an empty msg_start accepts any message.
    EXPECT_EQ(r.error().msg().rfind(c.msg_start, 0), 0u) << r.error().msg();
  }
  Bytes buf;
  EXPECT_FALSE(Device::load_from_file((dir_ / "none.desc").string(), buf));
  // A file that cannot be opened must leave the buffer untouched.
  EXPECT_TRUE(buf.empty());
}

TEST_F(ObjectFileTest, SizeCapHoldsBeforeReading) {
  const std::string path = write("big", Bytes(9, 1));
  Bytes buf;
  // Nine bytes against a limit of 8 must fail, and the empty buffer shows that it failed before
  // anything was read. The limit is inclusive: the same file passes with a limit of 9.
  auto r = objects::object_file::read_file_into(path, buf, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_TRUE(buf.empty());
  ASSERT_TRUE(objects::object_file::read_file_into(path, buf, 9));
  EXPECT_EQ(buf, Bytes(9, 1));
}

// A key or a known peer's description is read only from a folder nobody
// else writes, never through a symlink, and with its mode checked on the
// descriptor that is read: what the bits of the file allow decides, not
// whether it is readable.
TEST_F(ObjectFileTest, TrustedFilesRefuseWhatOthersCouldChange) {
  namespace of = objects::object_file;
  const fs::path open_dir = dir_ / "open";
  fs::create_directory(open_dir);
  // This folder later gets mode 1777. The sticky bit limits who may delete files, but others can
  // still create them, so it has to be refused like the open one.
  const fs::path sticky = dir_ / "sticky";
  fs::create_directory(sticky);
  struct Case {
    const char* name;
    fs::path folder;
    mode_t mode;
    unsigned forbidden;
    bool link = false;
    std::string msg;  // empty: read
  };
  // The expected messages contain full paths, so this one is built before the table.
  const std::string f = (dir_ / "f").string();
  // Each refusal has one cause. Mode 0622 sets only write bits for others and 0610 only an execute
  // bit, so each of the three words in the message gets its own case. Mode 0400 passes because
  // fewer rights than needed are no reason to refuse.
  const Case cases[] = {
      {"key 0600", dir_, 0600, of::kKeyFileForbiddenBits, false, ""},
      {"key 0400", dir_, 0400, of::kKeyFileForbiddenBits, false, ""},
      {"key 0622", dir_, 0622, of::kKeyFileForbiddenBits, false,
       "sec file is writable by others! file=" + f + ", mode=0622, need 0600"},
      {"key 0602", dir_, 0602, of::kKeyFileForbiddenBits, false,
       "sec file is writable by others! file=" + f + ", mode=0602, need 0600"},
      {"key 0640", dir_, 0640, of::kKeyFileForbiddenBits, false,
       "sec file is readable by others! file=" + f + ", mode=0640, need 0600"},
      {"key 0610", dir_, 0610, of::kKeyFileForbiddenBits, false,
       "sec file is executable by others! file=" + f + ", mode=0610, need 0600"},
      {"key in an open folder", open_dir, 0600, of::kKeyFileForbiddenBits, false,
       "sec file's folder is writable by others! file=" + (open_dir / "f").string() + ", folder=" + open_dir.string() +
           ", mode=0777, need no group or other write bit"},
      {"key in a sticky open folder", sticky, 0600, of::kKeyFileForbiddenBits, false,
       "sec file's folder is writable by others! file=" + (sticky / "f").string() + ", folder=" + sticky.string() +
           ", mode=1777, need no group or other write bit"},
      {"key through a symlink", dir_, 0600, of::kKeyFileForbiddenBits, true,
       "sec file is a symlink! file=" + (dir_ / "link").string() + ", need the file itself"},
      {"shared 0644", dir_, 0644, of::kSharedFileForbiddenBits, false, ""},
      {"shared 0664", dir_, 0664, of::kSharedFileForbiddenBits, false,
       "sec file is writable by others! file=" + f + ", mode=0664, need 0644"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = c.folder / "f";
    // write() puts dir_ in front of the name, so the path is first made relative to it, giving for
    // example "open/f".
    write(fs::relative(p, dir_).string(), {1, 2, 3});
    // chmod sets the exact mode whatever the umask, and it comes after the write because mode 0400
    // would not let the owner write. The folders need it for the same umask reason.
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    fs::path read_path = p;
    // The link points to a file with mode 0600 in a folder that passes, so only the link itself
    // can cause the refusal.
    if (c.link) {
      read_path = dir_ / "link";
      fs::remove(read_path);
      fs::create_symlink(p, read_path);
    }
    Bytes buf;
    auto r = of::read_trusted_file_into(read_path.string(), "sec file", c.forbidden, buf);
    if (c.msg.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(buf, (Bytes{1, 2, 3}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), HalvoErrorCode::PermissionDenied);
      EXPECT_EQ(r.error().msg(), c.msg);
      // The checks come before the first read, so a refused file leaves no bytes behind.
      EXPECT_TRUE(buf.empty());
    }
    ::chmod(p.c_str(), 0600);
    // Most cases share the path dir_/f, so the file is removed to let the next case start with a
    // new one and not with the old mode.
    fs::remove(p);
  }
  Bytes buf;
  // The folder passes its check here, so a missing file is reported as not found and not as a
  // permission error.
  EXPECT_EQ(of::read_trusted_file_into((dir_ / "none").string(), "sec file", of::kKeyFileForbiddenBits, buf)
                .error()
                .code(),
            HalvoErrorCode::NotFound);
}

}  // namespace
