/*
 * Checks the byte layout of a link: 32 id bytes, a flag byte, then 32 owner bytes if the flag is
 * 1. It also covers how decoding treats other flags and truncated input, and what is logged when a
 * step fails.
 */
#include "tolm_base/objects/object_link.h"

#include <vector>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"

namespace tolm_base::objects::object_link {
namespace {

using log::LogLevel;
constexpr std::string_view kTarget = "tolm_base::objects::object_link";

ObjectId id_of(uint8_t fill) {
  ObjectId::Bytes b;
  b.fill(fill);
  return ObjectId(b);
}

std::vector<uint8_t> bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The two forms take 33 and 65 bytes. The extra 0xEE after each must be left over, which shows
// that decoding stops at the end of the link.
TEST(ObjectLinkTest, Forms) {
  struct Case {
    const char* name;
    ObjectLink link;
    std::vector<uint8_t> expect;
  };
  const Case cases[] = {
      {"no_owner", {id_of(0x11), std::nullopt}, cat({bytes(32, 0x11), {0x00}})},
      {"owner", {id_of(0x11), id_of(0x22)}, cat({bytes(32, 0x11), {0x01}, bytes(32, 0x22)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*codec::raw::measure(c.link), c.expect.size());
    EXPECT_EQ(*codec::raw::to_vec(c.link), c.expect);
    auto d = ObjectLink::raw_decode(cat({c.expect, {0xEE}}));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->first, c.link);
    EXPECT_EQ(d->second.size(), 1u);
  }
}

// Flag 2 is read as no owner instead of being refused, so the 32 bytes after it stay unread in the
// remainder.
TEST(ObjectLinkTest, OwnerFlagOtherThanOneMeansNoOwner) {
  auto in = cat({bytes(32, 0x11), {0x02}, bytes(32, 0x22)});
  auto d = ObjectLink::raw_decode(in);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->first.obj_owner.has_value());
  EXPECT_EQ(d->second.size(), 32u);
}

TEST(ObjectLinkTest, Refusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    const char* logged;
  };
  // Each input ends inside a different part: the id, the flag, and the owner after 10 of its 32
  // bytes. The last two share a log text because flag and owner are decoded in one step.
  const Case cases[] = {
      {"short_id", bytes(31, 1), "ObjectId::raw_decode/obj_id error:"},
      {"no_flag", bytes(32, 1), "ObjectId::raw_decode/obj_owner error:"},
      {"short_owner", cat({bytes(32, 1), {0x01}, bytes(10, 2)}), "ObjectId::raw_decode/obj_owner error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    auto r = ObjectLink::raw_decode(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, c.logged));
  }
  // The id uses up all 32 bytes, so the error comes from reading the one-byte flag.
  EXPECT_EQ(ObjectLink::raw_decode(bytes(32, 1)).error().msg(), "not enough buffer for u8");

  log::ScopedCapture cap;
  // One byte short of the needed 65. The 0x5A fill lets the last check show that a refused encode
  // writes nothing.
  std::vector<uint8_t> buf(64, 0x5A);
  auto e = ObjectLink{id_of(1), id_of(2)}.raw_encode(buf, std::nullopt);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().msg(), "not enough buffer for encode ObjectLink, except=65, got=64");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "not enough buffer for encode ObjectLink"));
  EXPECT_EQ(buf, bytes(64, 0x5A));
}

}  // namespace
}  // namespace tolm_base::objects::object_link
