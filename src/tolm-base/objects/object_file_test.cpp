#include "tolm_base/objects/object_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desc_test_support.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/named_objects.h"

namespace {

using namespace tolm_base;  // NOLINT(google-build-using-namespace)
using objects::desc_test::test_key;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class ObjectFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "object_file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const Bytes& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

  static Bytes device_bytes() {
    Device d;
    d.desc.public_key = test_key();
    d.body = Device::BodyType{std::nullopt, 1, DeviceBodyContent{}, std::nullopt};
    return *codec::raw::to_vec(d);
  }

  fs::path dir_;
};

TEST_F(ObjectFileTest, DeviceWithTrailingBytesAndAFilledBuffer) {
  const Bytes dev = device_bytes();
  Bytes file = dev;
  file.insert(file.end(), {0xde, 0xad});
  const std::string path = write("dev.desc", file);

  Bytes buf;
  auto r = Device::load_from_file(path, buf);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->second, dev.size());
  EXPECT_EQ(buf, file);

  // Bytes already in the buffer come first and count.
  const std::string bare = write("bare.desc", {});
  Bytes held = dev;
  auto again = Device::load_from_file(bare, held);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, dev.size());
}

TEST_F(ObjectFileTest, Failures) {
  Dir dir;
  const std::string dir_file = write("dir.obj", *codec::raw::to_vec(dir));
  Bytes truncated = device_bytes();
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
    EXPECT_EQ(r.error().msg().rfind(c.msg_start, 0), 0u) << r.error().msg();
  }
  Bytes buf;
  EXPECT_FALSE(Device::load_from_file((dir_ / "none.desc").string(), buf));
  EXPECT_TRUE(buf.empty());
}

TEST_F(ObjectFileTest, SizeCapHoldsBeforeReading) {
  const std::string path = write("big", Bytes(9, 1));
  Bytes buf;
  auto r = objects::object_file::read_file_into(path, buf, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_TRUE(buf.empty());
  ASSERT_TRUE(objects::object_file::read_file_into(path, buf, 9));
  EXPECT_EQ(buf, Bytes(9, 1));
}

}  // namespace
