/*
 * Checks where a named device list is looked up and how a super node's entry is taken from a Dir
 * object. The lookup test builds real etc/desc trees in a temporary directory, while the others
 * call is_sn_entry_path and SnDirParser::load_sn_item on values in memory. The failure table ties
 * each unusable input to its exact error code and message, and to a log record with the same text.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_test/temp_dir.h"
#include "tolm_util/util/sn_dir.h"
#include "tolm_util/util/yro_util.h"

namespace tolm_util::util {
namespace {

namespace fs = std::filesystem;
namespace dir = tolm_base::objects::dir;
using tolm_base::HalvoErrorCode;
using tolm_base::ObjectId;
using tolm_base::log::LogLevel;

// Repeats one byte through the whole id, so different fills give ids that cannot be equal.
ObjectId id_of(uint8_t fill) {
  ObjectId::Bytes b;
  b.fill(fill);
  return ObjectId(b);
}

TEST(DeviceListSourceTest, DirectoryOverFile) {
  struct Case {
    const char* name;
    // What to create on disk. dir and dir_is_file use the same path, as do file and file_dangling,
    // so a row sets at most one of each pair.
    bool dir, dir_is_file, file, file_dangling;
    DeviceListSource::Kind want;
  };
  const Case cases[] = {
      {"both", true, false, true, false, DeviceListSource::Dir},
      {"dir-only", true, false, false, false, DeviceListSource::Dir},
      {"file-only", false, false, true, false, DeviceListSource::File},
      // A plain file where the directory would be is not a directory.
      {"dir-is-file", false, true, true, false, DeviceListSource::File},
      {"dangling", false, false, false, true, DeviceListSource::None},
      {"nothing", false, false, false, false, DeviceListSource::None},
  };
  for (const auto& c : cases) {
    // A new root per row keeps one row's files from deciding another's result.
    tolm_test::TestTempDir root;
    const fs::path desc = root.path() / "etc" / "desc";
    fs::create_directories(desc);
    if (c.dir) fs::create_directory(desc / c.name);
    if (c.dir_is_file) std::ofstream(desc / c.name) << "x";
    if (c.file) std::ofstream(desc / (std::string(c.name) + ".desc")) << "x";
    // The link itself exists but its target does not. The expected None shows that existence is
    // judged by the target.
    if (c.file_dangling) fs::create_symlink(root.path() / "none", desc / (std::string(c.name) + ".desc"));
    const auto got = locate_device_list(root.path(), c.name);
    EXPECT_EQ(got.kind, c.want) << c.name;
    // The path is compared only for Dir and File; None has no location to check.
    if (c.want == DeviceListSource::Dir) {
      EXPECT_EQ(got.path, desc / c.name);
    } else if (c.want == DeviceListSource::File) {
      EXPECT_EQ(got.path, desc / (std::string(c.name) + ".desc"));
    }
  }
}

TEST(SnDirTest, EntryPaths) {
  struct Case {
    const char* path;
    bool sn;
  };
  // Leading slashes do not matter, but "list" must be the whole first component in exactly this
  // case and be followed by a slash. Nothing need come after that slash, so "///list/" counts
  // while "list" does not.
  const Case cases[] = {{"list/x", true}, {"/list/x", true}, {"///list/", true}, {"list", false},
                        {"lists/x", false}, {"config", false}, {"/", false},     {"", false},
                        {"a/list/x", false}, {"List/x", false}};
  for (const auto& c : cases) EXPECT_EQ(is_sn_entry_path(c.path), c.sn) << c.path;
}

TEST(SnDirTest, LoadSnItemErrorTable) {
  const ObjectId dir_id = id_of(0x11);
  const ObjectId sn = id_of(0x22);
  const std::vector<uint8_t> encoded = {1, 2, 3};
  // Three bodies: one holding the wanted id, one holding only another id, and one that refers to a
  // chunk instead of listing objects.
  tolm_base::DirBodyContent with_sn{tolm_base::DirBodyContent::ObjList{{sn, encoded}}};
  tolm_base::DirBodyContent other{tolm_base::DirBodyContent::ObjList{{id_of(0x33), encoded}}};
  tolm_base::DirBodyContent chunk_body{tolm_base::ChunkId()};
  const dir::InnerNodeInfo by_id{{}, sn};
  const dir::InnerNodeInfo by_chunk{{}, tolm_base::ChunkId()};
  const dir::InnerNodeInfo by_index{{}, dir::IndexInParentChunk{3, 4}};
  const std::string d = dir_id.to_string();

  auto ok = SnDirParser::load_sn_item(dir_id, &with_sn, by_id);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, sn);
  EXPECT_EQ(ok->second, encoded);

  struct Case {
    const tolm_base::DirBodyContent* body;
    const dir::InnerNodeInfo* info;
    HalvoErrorCode code;
    std::string msg;
  };
  // The first two rows use the body that does hold the item, so only the node's form can be the
  // cause. The last three use a valid node, so the fault lies in the body: absent, a chunk, or
  // without the id.
  const Case cases[] = {
      {&with_sn, &by_chunk, HalvoErrorCode::NotSupport,
       "dir desc inner node format for sn config not support! id=" + d + ", node=Chunk(" +
           tolm_base::ChunkId().to_string() + ")"},
      {&with_sn, &by_index, HalvoErrorCode::NotSupport,
       "dir desc inner node format for sn config not support! id=" + d + ", node=IndexInParentChunk(start=3, len=4)"},
      {nullptr, &by_id, HalvoErrorCode::InvalidData, "dir body content not exists! id=" + d},
      {&chunk_body, &by_id, HalvoErrorCode::NotSupport,
       "dir body chunk content format for sn config not support! id=" + d},
      {&other, &by_id, HalvoErrorCode::NotFound,
       "load sn item from dir body but not found! id=" + d + ", sn=" + sn.to_string()},
  };
  for (const auto& c : cases) {
    // Opened per row, so the record found below comes from this call.
    tolm_base::log::ScopedCapture cap;
    auto r = SnDirParser::load_sn_item(dir_id, c.body, *c.info);
    ASSERT_FALSE(r.ok()) << c.msg;
    EXPECT_EQ(r.error().code(), c.code) << c.msg;
    EXPECT_EQ(r.error().msg(), c.msg);
    EXPECT_EQ(r.error().origin(), nullptr);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kSnDirTarget, c.msg));
  }
}

}  // namespace
}  // namespace tolm_util::util
