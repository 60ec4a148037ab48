// The device lists and the super-node Dir, over objects built with the codec.

#include <fstream>

#include <gtest/gtest.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/log/log.h"
#include "tolm_test/temp_dir.h"
#include "tolm_util/util/sn_dir.h"
#include "tolm_util/util/yro_util.h"

namespace tolm_util::util {
namespace {

namespace fs = std::filesystem;
namespace dir = tolm_base::objects::dir;
using tolm_base::Device;
using tolm_base::DeviceBodyContent;
using tolm_base::DeviceDescContent;
using tolm_base::Dir;
using tolm_base::DirBodyContent;
using tolm_base::DirDescContent;
using tolm_base::HalvoErrorCode;
using tolm_base::ObjectId;
using tolm_base::log::LogLevel;

constexpr const char* kGeneratorHex = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// The seed fills the unique id and goes into the name, so devices with different seeds can be told
// apart by id. The tests with swapped or misplaced devices depend on that.
Device make_device(uint8_t seed) {
  tolm_base::objects::unique_id::UniqueId::Bytes u;
  u.fill(seed);
  DeviceBodyContent body;
  body.name = "sn-" + std::to_string(seed);
  auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
               DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, std::move(body))
               .build();
  // All devices share this one public key; only the seed makes them differ.
  d.desc.public_key = *tolm_base::crypto::PublicKey::from_secp256k1(*tolm_base::base::text::hex_decode(kGeneratorHex));
  return d;
}

// A failed encoding is recorded with EXPECT, since ASSERT can't be used in a function that returns
// a value. The empty vector then lets the test run on to its own checks.
template <class T>
std::vector<uint8_t> encode(const T& v) {
  auto r = tolm_base::codec::raw::to_vec(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<uint8_t>{};
}

ObjectId id_of(const Device& d) { return tolm_base::device_id(d.desc)->object_id(); }

dir::InnerNodeInfo node(ObjectId id) { return {{}, id}; }

// The entries go into the descriptor and the objects into the body, with no check that they agree.
// The error cases use this to build Dirs whose two halves contradict each other.
Dir make_dir(std::unordered_map<std::string, dir::InnerNodeInfo> entries, DirBodyContent::ObjList objects) {
  return tolm_base::NamedObjectBuilder<tolm_base::DirType>::create(
             DirDescContent{{}, dir::NDNObjectList{std::nullopt, std::move(entries)}}, DirBodyContent{std::move(objects)})
      .build();
}

// The entries outside list/ are traps: "lists/c" has bytes meant not to decode as a device, and
// "config" is a chunk node, which the parser rejects in a list entry. If either were picked up,
// the parse would fail instead of returning two devices.
TEST(SnDirParserTest, ListsTheDevicesUnderListEntries) {
  const Device a = make_device(1), b = make_device(2), c = make_device(3);
  const Dir d = make_dir({{"list/a", node(id_of(a))}, {"//list/b", node(id_of(b))}, {"lists/c", node(id_of(c))},
                          {"config", {{}, tolm_base::ChunkId()}}},
                         {{id_of(a), encode(a)}, {id_of(b), encode(b)}, {id_of(c), {0xff}}});
  const auto bytes = encode(d);
  const ObjectId dir_id = *d.calculate_id();
  // The result has to be the same whether the caller leaves the Dir id out or passes the right
  // one.
  for (const auto& given : {std::optional<ObjectId>(), std::optional<ObjectId>(dir_id)}) {
    tolm_base::log::ScopedCapture cap;
    auto r = SnDirParser::parse(given, bytes);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u);
    // "//list/b" sorts before "list/a".
    EXPECT_EQ((*r)[0].first.object_id(), id_of(b));
    EXPECT_EQ((*r)[0].second, b);
    EXPECT_EQ((*r)[1].first.object_id(), id_of(a));
    EXPECT_EQ((*r)[1].second, a);
    EXPECT_TRUE(cap->contains(LogLevel::Info, kSnDirTarget,
                              "got sn device from dir config: dir=" + dir_id.to_string() + ", sn=" + id_of(a).to_string()));
  }
  // Without any list entry a Dir needs no body.
  Dir none = make_dir({{"config", node(id_of(a))}}, {});
  // The "config" entry still names a device, but it is outside list/, so nothing is looked up in
  // the missing body.
  none.body.reset();
  auto empty = SnDirParser::parse(std::nullopt, encode(none));
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_TRUE(empty->empty());
}

// Each case spoils one thing and expects the code and message of the check that should catch it.
// The parser stops at its first error, so the other parts of a case must get past the earlier
// checks.
TEST(SnDirParserTest, ErrorTable) {
  const Device a = make_device(1), b = make_device(2);
  const ObjectId ia = id_of(a), ib = id_of(b);
  struct Case {
    const char* what;
    Dir dir;
    std::optional<ObjectId> given;
    HalvoErrorCode code;
    std::string msg_start;  // after the Dir's id is known, see below
  };
  // Here the entry list itself is replaced by a chunk id, so the parse stops before it looks at
  // any entry.
  Dir chunk_mode = make_dir({}, {});
  chunk_mode.desc.desc_content.obj_list = tolm_base::ChunkId();
  Dir no_body = make_dir({{"list/a", node(ia)}}, {{ia, encode(a)}});
  no_body.body.reset();
  // The descriptor is a normal one and only the body's value is a chunk id, so the failure comes
  // when the first item is loaded.
  Dir chunk_body = make_dir({{"list/a", node(ia)}}, {});
  chunk_body.body->content.value = tolm_base::ChunkId();
  std::vector<Case> cases;
  cases.push_back({"chunk list", chunk_mode, {}, HalvoErrorCode::NotSupport, "dir chunk mode for sn config not support! id="});
  // The path with a leading slash still counts as a list entry. The body can stay empty because
  // the node kind is checked before the lookup.
  cases.push_back({"chunk node", make_dir({{"/list/a", {{}, tolm_base::ChunkId()}}}, {}), {}, HalvoErrorCode::NotSupport,
                   "dir desc inner node format for sn config not support! id="});
  cases.push_back({"no body", no_body, {}, HalvoErrorCode::InvalidData, "dir body content not exists! id="});
  cases.push_back({"chunk body", chunk_body, {}, HalvoErrorCode::NotSupport,
                   "dir body chunk content format for sn config not support! id="});
  // The entry names the first device, but the body holds only the second.
  cases.push_back({"missing", make_dir({{"list/a", node(ia)}}, {{ib, encode(b)}}), {}, HalvoErrorCode::NotFound,
                   "load sn item from dir body but not found! id="});
  // The second device's bytes are filed under the first one's id: the lookup and the decoding
  // succeed, and only the comparison of ids fails.
  cases.push_back({"wrong id", make_dir({{"list/a", node(ia)}}, {{ia, encode(b)}}), {}, HalvoErrorCode::InvalidData,
                   "sn device id not matched with configed in dir! dir="});
  cases.push_back({"junk", make_dir({{"list/a", node(ia)}}, {{ia, {1, 2, 3}}}), {}, HalvoErrorCode::InvalidData,
                   "invalid sn device object: dir="});
  // This Dir has no entries and would parse to an empty list; a device's id given as the Dir id is
  // the only thing wrong.
  cases.push_back({"other dir id", make_dir({}, {}), ia, HalvoErrorCode::InvalidData,
                   "sn dir id not matched with dir object! dir=" + ia.to_string() + ", real="});
  for (const auto& c : cases) {
    tolm_base::log::ScopedCapture cap;
    auto r = SnDirParser::parse(c.given, encode(c.dir));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    const std::string& msg = r.error().msg();
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message.
    EXPECT_EQ(msg.rfind(c.msg_start, 0), 0u) << c.what << ": " << msg;
    const std::string id = c.dir.calculate_id()->to_string();
    // The table can't hold the Dir's id because it follows from the built object, so it is
    // computed here and looked for anywhere in the message.
    EXPECT_NE(msg.find(id), std::string::npos) << c.what << ": " << msg;
    // The text returned to the caller must also be in the log as an error.
    EXPECT_TRUE(cap->contains(LogLevel::Error, kSnDirTarget, msg)) << c.what;
  }
  // The exact texts where they name more than the Dir.
  const Dir wrong = make_dir({{"list/a", node(ia)}}, {{ia, encode(b)}});
  const std::string wd = wrong.calculate_id()->to_string();
  EXPECT_EQ(SnDirParser::parse(std::nullopt, encode(wrong)).error().msg(),
            "sn device id not matched with configed in dir! dir=" + wd + ", config=" + ia.to_string() +
                ", real=" + ib.to_string());
  // Bytes that are no Dir fail in the decoder, unchanged.
  auto not_dir = SnDirParser::parse(std::nullopt, encode(a));
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().code(), HalvoErrorCode::Unmatch);
}

// The loaders take a root path, so each test gets its own temporary tree with fresh devices and
// doesn't touch the process-wide root.
class DeviceListTest : public ::testing::Test {
 protected:
  // The path is relative to the temporary root. Missing parent directories are created first,
  // because opening an ofstream doesn't create them.
  void write(const fs::path& rel, const std::vector<uint8_t>& bytes) {
    const fs::path p = root_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  }
  tolm_test::TestTempDir root_;
  const Device a_ = make_device(1), b_ = make_device(2), c_ = make_device(3);
};

// Two of these files hold a valid device that must not be listed: readme.txt has the wrong
// extension, and sn.desc lies beside the sn directory, which takes precedence. The file x.desc is
// too short to decode; it is logged and skipped without stopping the others.
TEST_F(DeviceListTest, DirectoryOfDeviceFiles) {
  write("etc/desc/sn/a.desc", encode(a_));
  auto with_tail = encode(b_);
  // Extra bytes after a complete device must not make the file invalid.
  with_tail.insert(with_tail.end(), {0xde, 0xad});
  write("etc/desc/sn/sub/b.desc", with_tail);
  write("etc/desc/sn/readme.txt", encode(c_));
  write("etc/desc/sn/x.desc", {0x01, 0x02});
  write("etc/desc/sn.desc", encode(c_));
  tolm_base::log::ScopedCapture cap;
  const DeviceList list = load_device_desc_list_in(root_.path(), "sn");
  // The order is part of the check: the file directly in sn comes before the one in its
  // subdirectory.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first.object_id(), id_of(a_));
  EXPECT_EQ(list[0].second, a_);
  EXPECT_EQ(list[1].first.object_id(), id_of(b_));
  const fs::path sn = root_.path() / "etc/desc/sn";
  EXPECT_TRUE(cap->contains(LogLevel::Error, kYroUtilTarget,
                            "invalid local device object: file=" + (sn / "x.desc").string() + ", "));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kYroUtilTarget,
                            "load local device object: file=" + (sn / "a.desc").string() + ", id=" + id_of(a_).to_string()));

  // An empty directory still wins over the file.
  fs::remove_all(sn);
  fs::create_directory(sn);
  EXPECT_TRUE(load_device_desc_list_in(root_.path(), "sn").empty());
  // Once the directory is gone, the single file is read, and its third device shows which source
  // was used.
  fs::remove(sn);
  const DeviceList from_file = load_device_desc_list_in(root_.path(), "sn");
  ASSERT_EQ(from_file.size(), 1u);
  EXPECT_EQ(from_file[0].second, c_);
}

TEST_F(DeviceListTest, SingleFileThatDoesNotDecode) {
  write("etc/desc/pn.desc", {0x00});
  tolm_base::log::ScopedCapture cap;
  EXPECT_TRUE(load_device_desc_list_in(root_.path(), "pn").empty());
  // Only records of the loader's own target are counted, so messages from other parts, such as the
  // decoder, can't upset the number.
  size_t records = 0;
  for (const auto& e : cap->entries()) records += e.target == kYroUtilTarget ? 1 : 0;
  EXPECT_EQ(records, 1u);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kYroUtilTarget, "invalid local device object: file="));
  // A name with neither a directory nor a file gives an empty list.
  EXPECT_TRUE(load_device_desc_list_in(root_.path(), "none").empty());
}

// Peers are looked for at any depth. The upper-case extension in peer.DESC doesn't count, and
// bad.desc is left out without a record under the loader's target, unlike an undecodable file in
// the device list.
TEST_F(DeviceListTest, KnownPeers) {
  write("etc/known_peers/a.desc", encode(a_));
  write("etc/known_peers/deep/er/b.desc", encode(b_));
  write("etc/known_peers/peer.DESC", encode(c_));
  write("etc/known_peers/bad.desc", {0x07});
  // The link leads back to an ancestor of its own directory. A walk that followed it would meet
  // the same files again, and the count of two below would not hold.
  fs::create_directory_symlink(root_.path() / "etc", root_.path() / "etc/known_peers/deep/loop");
  tolm_base::log::ScopedCapture cap;
  auto peers = load_known_peers_in(root_.path());
  ASSERT_EQ(peers.size(), 2u);
  // Either order is accepted, so nothing should rely on the order of known peers.
  EXPECT_TRUE((peers[0] == a_ && peers[1] == b_) || (peers[0] == b_ && peers[1] == a_));
  for (const auto& e : cap->entries()) EXPECT_NE(e.target, kYroUtilTarget) << e.message;
  EXPECT_TRUE(load_known_peers_in(root_.path() / "nowhere").empty());
}

// A known peer names the endpoints the stack dials: a file others may
// write, one in a folder others may write, or a symlink is left out, with
// an error line naming it.
TEST_F(DeviceListTest, KnownPeersOthersCouldChangeAreLeftOut) {
  // The linked file holds a device that is used nowhere else in this test, so following the link
  // would show up as an extra peer.
  const Device d = make_device(4);
  write("etc/known_peers/group.desc", encode(a_));
  write("etc/known_peers/open/b.desc", encode(b_));
  write("etc/known_peers/fine.desc", encode(c_));
  write("etc/elsewhere.desc", encode(d));
  const fs::path peers_dir = root_.path() / "etc/known_peers";
  // The three cases are kept apart: here the file itself is writable by the group, next only the
  // folder is writable by others, and last comes a link to a file outside the peers directory.
  fs::permissions(peers_dir / "group.desc", fs::perms::group_write, fs::perm_options::add);
  fs::permissions(peers_dir / "open", fs::perms::others_write, fs::perm_options::add);
  fs::create_symlink(root_.path() / "etc/elsewhere.desc", peers_dir / "linked.desc");
  tolm_base::log::ScopedCapture cap;
  auto peers = load_known_peers_in(root_.path());
  // Only fine.desc is left, which shows that one refused file doesn't discard the rest.
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0], c_);
  for (const char* name : {"group.desc", "open/b.desc", "linked.desc"}) {
    EXPECT_TRUE(cap->contains(LogLevel::Error, kYroUtilTarget,
                              "invalid local device object: file=" + (peers_dir / name).string() +
                                  ", err: (PermissionDenied, known peer file"))
        << name;
  }
}

// The steps depend on their order. Parsing alone doesn't set the list, and a rejected setting
// leaves it open, so the valid one after it still succeeds. Nothing in the same process may fix
// the list before this test runs.
TEST(BuiltinSnListTest, SettingIsCheckedAndFixedOnFirstUse) {
  const Device a = make_device(1);
  const Dir d = make_dir({{"list/a", node(id_of(a))}}, {{id_of(a), encode(a)}});
  const std::string hex = tolm_base::base::text::hex_encode(encode(d));
  EXPECT_TRUE(parse_builtin_sn_list("")->empty());
  auto parsed = parse_builtin_sn_list(hex);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].second, a);
  {
    tolm_base::log::ScopedCapture quiet;
    EXPECT_EQ(parse_builtin_sn_list("zz").error().code(), HalvoErrorCode::InvalidFormat);
    // Cutting two hex digits removes exactly one byte, so the text is still valid hex and the
    // failure comes from the incomplete object.
    EXPECT_FALSE(set_builtin_sn_list(tolm_base::get_channel(), hex.substr(0, hex.size() - 2)).ok());
  }
  ASSERT_TRUE(set_builtin_sn_list(tolm_base::get_channel(), hex).ok());
  const DeviceList& list = get_default_sn_desc_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].second, a);
  // Equal addresses show that later calls return the same stored list and don't build a new one.
  EXPECT_EQ(&get_default_sn_desc_list(), &list);
  // After the list has been set and read, even an empty setting is refused.
  EXPECT_EQ(set_builtin_sn_list(tolm_base::get_channel(), "").error().code(), HalvoErrorCode::ErrorState);
}

}  // namespace
}  // namespace tolm_util::util
