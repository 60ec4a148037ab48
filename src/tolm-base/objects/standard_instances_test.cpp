// The Device and File objects as the miner, the transport and the stack use
// them: their exact bytes, what their decoders refuse or tolerate, the file
// builder and the ids; and the typed ids parsed from text.
#include <gtest/gtest.h>

#include "tolm_base_testing/desc_test_support.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"

namespace tolm_base {
namespace {

using objects::desc_test::hex;
using objects::desc_test::id_of;
using objects::desc_test::test_key;
using log::LogLevel;
using log::ScopedCapture;
namespace raw = codec::raw;
using Bytes = std::vector<uint8_t>;

std::string fill(uint8_t b, size_t n = 32) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", b);
  return out;
}

const std::string kKey = "01 0a" + std::string(objects::desc_test::kKeyHex);  // key type 1, the key's raw form
const std::string kUid = "000102030405060708090a0b0c0d0e0f";

// The unique id counts from 00 to 0f, which is the text in kUid. The key is set because a device
// without one cannot be encoded.
Device bare_device() {
  UniqueId::Bytes uid;
  for (uint8_t i = 0; i < uid.size(); ++i) uid[i] = i;
  Device d;
  d.desc = DeviceDesc(DeviceDescContent{UniqueId(uid)});
  d.desc.public_key = test_key();
  return d;
}

TEST(DeviceObjectTest, KeyAndUniqueIdOnly) {
  const Device d = bare_device();
  // Type 1, the key flag 0x4000, the key, version 0, format 0, and 0x0010 for the 16 bytes of the
  // unique id.
  const Bytes want = hex("0001 4000" + kKey + "00 00 0010" + kUid);
  EXPECT_EQ(*raw::to_vec(d), want);
  auto back = Device::raw_decode(want);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->first, d);
  EXPECT_TRUE(back->second.empty());
  EXPECT_EQ(d.calculate_id()->as_array()[0], 0x44);
}

// The accepted inputs differ in form, yet all must decode to the content of bare_device and be
// written back as its exact bytes. The key type is not compared: a 2 in that place is still read
// as a single key. Content of 20 bytes loses its last 4, while 15 bytes are too few for the id.
TEST(DeviceObjectTest, DecoderRefusesAndTolerates) {
  const std::string tail = "00 00 0010" + kUid;
  // An empty msg means that only the code is checked. Accepted cases leave both code and msg
  // unset.
  const struct {
    const char* name;
    std::string in;
    bool ok;
    HalvoErrorCode code;
    std::string msg;
  } cases[] = {
      {"file_bytes", "0008 0000 00 00 0028" + fill(0, 40), false, HalvoErrorCode::Unmatch,
       "obj_type_code not match! required=1, got=8"},
      {"author_flag", "0001 2000" + fill(0x0A) + tail, false, HalvoErrorCode::InvalidData,
       "author field not support for object type=1"},
      {"without_author_flag", "0001 4000" + kKey + tail, true, {}, ""},
      {"key_type_2_read_as_single", "0001 4000 02" + kKey.substr(2) + tail, true, {}, ""},
      {"ext_skipped", "0001 c000" + kKey + "0003 aabbcc" + tail, true, {}, ""},
      {"ext_past_the_end", "0001 c000" + kKey + "0009 aabbcc", false, HalvoErrorCode::OutOfLimit, ""},
      {"content_20_bytes", "0001 4000" + kKey + "00 00 0014" + kUid + "deadbeef", true, {}, ""},
      {"content_15_bytes", "0001 4000" + kKey + "00 00 000f" + kUid.substr(0, 30), false, HalvoErrorCode::OutOfLimit,
       ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps a log line of an earlier case from satisfying a later
    // check.
    ScopedCapture cap;
    auto d = Device::raw_decode(hex(c.in));
    // The error is asked for only when there is one, because the text after the comparison depends
    // on d holding no value.
    ASSERT_EQ(d.ok(), c.ok) << c.name << (d.ok() ? "" : ": " + d.error().to_string());
    if (c.ok) {
      EXPECT_TRUE(d->second.empty()) << c.name;
      EXPECT_EQ(d->first.desc.desc_content, bare_device().desc.desc_content) << c.name;
      EXPECT_EQ(*raw::to_vec(d->first), *raw::to_vec(bare_device())) << c.name;  // the ext is not written back
      continue;
    }
    EXPECT_EQ(d.error().code(), c.code) << c.name;
    if (!c.msg.empty()) {
      EXPECT_EQ(d.error().msg(), c.msg) << c.name;
      EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::object_impl", c.msg)) << c.name;
    }
  }
}

// Reading is more lenient than writing here: flags of 0 decode without a key, and the missing key
// is noticed only when the object is encoded.
TEST(DeviceObjectTest, WithoutItsKeyADeviceCannotBeEncoded) {
  auto d = Device::raw_decode(hex("0001 0000 00 00 0010" + kUid));
  ASSERT_TRUE(d.ok());
  auto bytes = raw::to_vec(d->first);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().code(), HalvoErrorCode::InvalidFormat);
  EXPECT_EQ(bytes.error().msg(), "invalid publicKey!");
}

TEST(DeviceObjectTest, OwnerAndAreaAreWrittenAndRead) {
  Device d = bare_device();
  d.desc.owner = id_of(0x0C);
  d.desc.area = *Area::create(300, 9, 4000, 7);
  // 0x5800 is 0x4000 for the key, 0x1000 for the area and 0x0800 for the owner. The bytes follow
  // in the order owner, area, key.
  const Bytes want = hex("0001 5800" + fill(0x0C) + "2c098fa007" + kKey + "00 00 0010" + kUid);
  EXPECT_EQ(*raw::to_vec(d), want);
  EXPECT_EQ(Device::raw_decode(want)->first, d);
}

// Setting body, signatures and nonce must leave the descriptor's hash as it was, while one changed
// descriptor field must alter it.
TEST(DeviceObjectTest, DescHashCoversTheDescOnly) {
  Device d = bare_device();
  const HashValue h = *d.desc.raw_hash_value();
  d.body = Device::BodyType{std::nullopt, 5, DeviceBodyContent{}, std::nullopt};
  d.signs = crypto::ObjectSigns(crypto::ObjectSigns::List{}, crypto::ObjectSigns::List{});
  d.nonce = 9;
  EXPECT_EQ(*d.desc.raw_hash_value(), h);
  d.desc.expired_time = 1;
  EXPECT_NE(*d.desc.raw_hash_value(), h);
  // The body hash follows the body alone.
  const HashValue b = *d.body->raw_hash_value();
  d.body->update_time = 6;
  EXPECT_NE(*d.body->raw_hash_value(), b);
}

// The content is an 8 byte length and a 32 byte hash, 40 bytes in all, which is the 0028 in the
// expected encodings.
FileDesc file_desc() {
  FileDesc d(FileDescContent{0x0102030405060708, HashValue(*HashValue::try_from_slice(hex(fill(0x77))))});
  return d;
}
const std::string kFileContent = "0102030405060708" + fill(0x77);

TEST(FileObjectTest, HashInputAndId) {
  // No optional field: 48 bytes, the id their SHA-256 with byte 0 0x60.
  EXPECT_EQ(*file_desc().raw_hash_encode(), hex("0008 0000 00 00 0028" + kFileContent));
  EXPECT_EQ(*file_desc().calculate_id(),
            *ObjectId::try_from(hex("6000000000 9f55037ba04165a0af983c9d3767e272805a5203f69e80014237e6")));

  // As the downloader makes it: the all-zero owner, no create time. 80 bytes.
  File f = new_file(ObjectId(), 0x0102030405060708, file_desc().desc_content.hash,
                    ChunkList{objects::file::ChunkInList{}})
               .clear_create_time()
               .build();
  // An owner of all zeros still counts as present: it sets 0x0800 and adds 32 bytes to the 48 of
  // the bare descriptor, so its id differs from the one above.
  EXPECT_EQ(*f.desc.raw_hash_encode(), hex("0008 0800" + fill(0) + "00 00 0028" + kFileContent));
  EXPECT_EQ(*f.calculate_id(),
            *ObjectId::try_from(hex("6000000000 687dd1c37656309a1976b4e6ecedd98e349854528e4183fdd0c252")));
  // Bytes 2 and 3 hold the flags, high byte first, behind the two bytes of the type. The owner's
  // 0x0800 shows in byte 2, the body's 0x0002 in byte 3.
  EXPECT_EQ(raw::to_vec(f)->at(3), 0x02);  // the whole object adds the body flag
  EXPECT_EQ(raw::to_vec(f)->at(2), 0x08);

  // Body, signatures and nonce never enter the id.
  File g = f;
  g.body.reset();
  g.nonce = 1;
  EXPECT_EQ(*g.calculate_id(), *f.calculate_id());
}

// Measuring is used here to read presence: the flags show a create time (0x0200) and an owner
// (0x0800) and no other field. The stamped time itself is not compared.
TEST(FileObjectTest, BuilderStampsCreateTimeAndOwner) {
  File f = new_file(id_of(0x0C), 1, HashValue(), ChunkList{}).build();
  NamedObjectContext ctx(f.desc.obj_type, 0);
  ASSERT_TRUE(f.desc.raw_measure_with_context(ctx, std::nullopt).ok());
  EXPECT_EQ(ctx.obj_flags(), 0x0200 | 0x0800);
  EXPECT_TRUE(f.body.has_value());
}

// The area and key cases hold only the type and the flags, so the refusal must come from the flag
// itself, before any field is read. In the last refused case the length says 41 while 40 bytes
// remain.
TEST(FileObjectTest, DecoderRefusesAndTolerates) {
  const std::string desc = "00 00 0028" + kFileContent;
  const struct {
    const char* name;
    std::string in;
    HalvoErrorCode code;
    std::string msg;
  } refused[] = {
      {"dir_bytes", "0009 0000" + desc, HalvoErrorCode::Unmatch, "obj_type_code not match! required=8, got=9"},
      {"area_flag", "0008 1000", HalvoErrorCode::InvalidData, "area field not support for object type=8"},
      {"key_flag", "0008 4000", HalvoErrorCode::InvalidData, "public key field not support for object type=8"},
      {"content_past_the_end", "0008 0000 00 00 0029" + kFileContent, HalvoErrorCode::OutOfLimit,
       "invalid desc content buffer size: expect=41, buf=40"},
  };
  for (const auto& c : refused) {
    auto d = File::raw_decode(hex(c.in));
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().code(), c.code) << c.name;
    EXPECT_EQ(d.error().msg(), c.msg) << c.name;
  }
  // Version 3 and format 1 read like 0 and 0.
  auto v = File::raw_decode(hex("0008 0000 03 01 0028" + kFileContent));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->first.desc, file_desc());
  // A content of 41 bytes: the first 40 are read, decoding goes on after 41.
  auto w = File::raw_decode(hex("0008 0010 00 00 0029" + kFileContent + "ee" + fill(0, 15) + "05"));
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  EXPECT_EQ(*w->first.nonce, raw::u128{5});
  // 4 bytes of type and flags, 44 of descriptor and 16 of nonce. The 41st content byte is not
  // kept, so the result is one byte shorter than the input.
  EXPECT_EQ(raw::to_vec(w->first)->size(), 4 + 44 + 16u);
}

// A typed id parses the text as a general id first and then compares the type it carries, so a
// valid id of another kind and unreadable text fail in different ways, and only the second is
// logged.
TEST(TypedIdTest, ParseFromTextChecksTheKind) {
  const ObjectId file_id = *file_desc().calculate_id();
  {
    ScopedCapture cap;
    auto d = DeviceId::from_str(file_id.to_string());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().code(), HalvoErrorCode::InvalidParam);
    EXPECT_EQ(d.error().msg(),
              "try convert from object id to named object id failed, mismatch obj_type_code, expect obj_type_code "
              "is: 1, current obj_type_code is:8");
    EXPECT_TRUE(cap->entries().empty());  // a kind mismatch is not logged
  }
  EXPECT_EQ(FileId::from_str(file_id.to_string())->object_id(), file_id);
  // These ids are zero apart from the first byte. All three must be refused by each of the typed
  // ids and reported as type 16.
  for (uint8_t b0 : {uint8_t{0x80}, uint8_t{0xC0}, uint8_t{0x40}}) {
    ObjectId::Bytes b{};
    b[0] = b0;
    const std::string text = ObjectId(b).to_string();
    for (const auto& msg : {DeviceId::from_str(text).error().msg(), FileId::from_str(text).error().msg(),
                            DirId::from_str(text).error().msg()}) {
      // Searching for the "current" part keeps the expected type, which differs between the three
      // classes, out of the comparison.
      EXPECT_NE(msg.find(", current obj_type_code is:16"), std::string::npos) << int(b0);
    }
  }
  // A default DeviceId is not all zeros: its first byte already marks a device, so its text can be
  // parsed back.
  const DeviceId def;
  EXPECT_EQ(def.object_id().as_array()[0], 0x44);
  EXPECT_EQ(*DeviceId::from_str(def.to_string()), def);
  ScopedCapture cap;
  EXPECT_FALSE(DirId::from_str("not an id").ok());
  size_t lines = 0;
  // The comparison yields 0 or 1, so the sum counts the messages that start with this text. It
  // must be 1: the failure is logged under this text once, not repeated on the way up.
  for (const auto& e : cap->entries()) lines += e.message.rfind("NamedObjectId::from_str error:", 0) == 0;
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::named_object_id", "NamedObjectId::from_str error:"));
  EXPECT_EQ(fmt::format("{}", def), def.to_string());
}

}  // namespace
}  // namespace tolm_base
