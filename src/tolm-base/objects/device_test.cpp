/*
 * Pins the text and raw forms of UniqueId, and the device desc content built on it. Short buffers
 * are checked for their exact error text and for whether they are logged, since encode and decode
 * differ there.
 */
#include "tolm_base/objects/device.h"

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"

namespace {

using tolm_base::DeviceDescContent;
using tolm_base::DeviceId;
using tolm_base::HalvoErrorCode;
using tolm_base::UniqueId;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
namespace raw = tolm_base::codec::raw;
using Bytes = std::vector<uint8_t>;

// The sixteen bytes all differ, so a swapped or shifted byte shows up in the comparisons.
const UniqueId::Bytes kUid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(UniqueIdTest, TextAndRawForms) {
  UniqueId id(kUid);
  EXPECT_EQ(id.to_string(), "8DfbjXLth7APvt3qQPgtf");
  EXPECT_EQ(id.debug_string(), "UniqueId: 8DfbjXLth7APvt3qQPgtf");
  Bytes in(kUid.begin(), kUid.end());
  auto d = raw::decode<UniqueId>(in);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, id);
  EXPECT_TRUE(d->second.empty());

  ScopedCapture cap;
  // One byte short of the id, the nearest size that must fail.
  auto s = raw::decode<UniqueId>(Bytes(15));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(s.error().msg(), "not enough buffer for decode UniqueId, except=16, got=15");
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::unique_id", s.error().msg()));
  Bytes fifteen(15);
  auto e = id.raw_encode(fifteen, std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg(), "not enough buffer for encode UniqueId, except=16, got=15");
}

TEST(DeviceDescContentTest, IsTheUniqueIdsSixteenBytes) {
  DeviceDescContent c{UniqueId(kUid)};
  EXPECT_EQ(DeviceDescContent::obj_type(), 1);
  // The content has no separate hash form: it measures 16 bytes with no purpose and with Hash
  // alike.
  for (auto p : {raw::Purpose(), raw::Purpose(raw::RawEncodePurpose::Hash)}) EXPECT_EQ(*c.raw_measure(p), 16u);
  Bytes out(16);
  auto rest = c.raw_encode(out, std::nullopt);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(out, Bytes(kUid.begin(), kUid.end()));
  auto back = raw::decode<DeviceDescContent>(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, c);
}

TEST(DeviceDescContentTest, ShortBuffers) {
  DeviceDescContent c{UniqueId(kUid)};
  {
    ScopedCapture cap;
    Bytes fifteen(15);
    auto e = c.raw_encode(fifteen, std::nullopt);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(e.error().msg(), "[raw_encode] not enough buffer for DeviceDescContent, except 16, actual 15");
    // The content's own size check returns before anything is logged, whereas the decode below
    // must leave a log line for the same shortage.
    EXPECT_TRUE(cap->entries().empty());
  }
  ScopedCapture cap;
  auto d = raw::decode<DeviceDescContent>(Bytes(15));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::device", "DeviceDescContent::raw_decode error:"));
}

TEST(DeviceIdTest, IsTypedByTheDeviceContent) {
  // The leading byte of an id carries its object type: even a default DeviceId has it set, and
  // try_from refuses an otherwise zero id that starts with 0x60.
  EXPECT_EQ(DeviceId().object_id().as_array()[0], 0x44);
  tolm_base::ObjectId::Bytes file{};
  file[0] = 0x60;
  EXPECT_FALSE(DeviceId::try_from(tolm_base::ObjectId(file)));
}

}  // namespace
