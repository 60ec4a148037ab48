// The Device and Dir whole objects as the device files and the SN list in a
// Dir reach them, against frames written out by hand.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base_testing/desc_test_support.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/named_objects.h"

namespace {

using namespace tolm_base;  // NOLINT(google-build-using-namespace)
using log::LogLevel;
using log::ScopedCapture;
using objects::desc_test::hex;
using objects::desc_test::id_of;
using objects::desc_test::kKeyHex;

std::string fill(uint8_t b, size_t n = 32) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", b);
  return out;
}
const std::string kKey = "0a" + std::string(kKeyHex);
const std::string kArea = "2c098fa007";
// Dir desc content: attributes 0, list tag 0 and a chunk id: 37 bytes.
const std::string kDirContent = "00 25 00000000 00" + fill(0x5c);

TEST(DeviceDirObjectTest, DecodesWhatTheTypeCarries) {
  {
    // Owner, area, a key behind a key-type byte of any value, and a body
    // whose format byte 0 does not stop the protobuf decode (name "ab").
    auto d = Device::raw_decode(hex("0001 5802" + fill(0x11) + kArea + "07" + kKey + "00 00 0010" + fill(0, 16) +
                                    "00 0000000000000001 00 00 04 22026162"));
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->first.desc.owner, id_of(0x11));
    EXPECT_EQ(d->first.desc.public_key, objects::desc_test::test_key());
    ASSERT_TRUE(d->first.body);
    EXPECT_EQ(d->first.body->content.name, "ab");
  }
  {
    auto d = Dir::raw_decode(hex("0009 2800" + fill(0x11) + fill(0x22) + "00 00" + kDirContent));
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->first.desc.owner, id_of(0x11));
    EXPECT_EQ(d->first.desc.author, id_of(0x22));
    EXPECT_TRUE(std::holds_alternative<ChunkId>(d->first.desc.desc_content.obj_list));
    EXPECT_TRUE(d->second.empty());
    // What the SN list's reader compares with: the id of the Dir it decoded.
    auto id = d->first.calculate_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->obj_type_code(), ObjectTypeCode::Dir);
  }
}

TEST(DeviceDirObjectTest, DeviceAccessors) {
  Device a;
  a.desc.public_key = objects::desc_test::test_key();
  a.desc.area = *Area::create(300, 9, 4000, 2);
  auto id = device_id(a.desc);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->object_id().obj_type_code(), ObjectTypeCode::Device);
  EXPECT_EQ(objects::object_impl::category(a.desc), DeviceCategory::PC);
  EXPECT_EQ(objects::object_impl::body_content(a), nullptr);

  // Same id, other body and signatures: the same device.
  Device b = a;
  b.body = Device::BodyType{std::nullopt, 9, DeviceBodyContent{}, std::nullopt};
  b.nonce = 3;
  EXPECT_TRUE(same_device(a, b));
  ASSERT_NE(objects::object_impl::body_content(b), nullptr);
  b.desc.area.reset();
  EXPECT_FALSE(same_device(a, b));
  EXPECT_EQ(objects::object_impl::category(b.desc), DeviceCategory::Unknown);
  // A device without its key has no id.
  EXPECT_FALSE(device_id(Device().desc));
  EXPECT_FALSE(same_device(Device(), Device()));
}

template <class Obj>
HalvoError decode_error(const std::vector<uint8_t>& bytes) {
  auto r = Obj::raw_decode(bytes);
  if (r) return HalvoError(HalvoErrorCode::Ok, "decoded");
  return std::move(r).error();
}

TEST(DeviceDirObjectTest, Refusals) {
  struct Case {
    const char* name;
    bool device;
    std::string hex;
    HalvoErrorCode code;
    std::string msg;
  };
  const Case cases[] = {
      {"device_author_flag_after_owner_and_area", true, "0001 3800" + fill(0x11) + kArea + fill(0x22),
       HalvoErrorCode::InvalidData, "author field not support for object type=1"},
      {"dir_area_flag", false, "0009 1800" + fill(0x11) + kArea, HalvoErrorCode::InvalidData,
       "area field not support for object type=9"},
      {"dir_key_flag", false, "0009 4000 01" + kKey, HalvoErrorCode::InvalidData,
       "public key field not support for object type=9"},
      {"dir_content_short", false, "0009 0000 00 00 0003 000000", HalvoErrorCode::OutOfLimit,
       "not enough buffer for u32"},
      {"dir_list_tag_2", false, "0009 0000 00 00 0005 00000000 02", HalvoErrorCode::NotSupport, ""},
      {"dir_given_to_device", true, "0009 0000 00 00" + kDirContent, HalvoErrorCode::Unmatch,
       "obj_type_code not match! required=1, got=9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture cap;
    const auto bytes = hex(c.hex);
    const HalvoError err = c.device ? decode_error<Device>(bytes) : decode_error<Dir>(bytes);
    EXPECT_EQ(err.code(), c.code);
    if (!c.msg.empty()) {
      EXPECT_EQ(err.msg(), c.msg);
    }
    // Desc failures end in the whole object's desc line.
    if (c.code != HalvoErrorCode::Unmatch) {
      EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::object_impl",
                                "NamedObjectBase<O>::raw_decode/desc error:"));
    }
  }
}

}  // namespace
