/*
 * Tests the four-byte header held by NamedObjectContext, a 16-bit type followed by 16 flag bits,
 * together with the size caches that travel with it. Header tests run bytes through raw_decode and
 * raw_encode and check the values, the unused rest and the logged field name on failure. The
 * setter test goes through the flag bits one by one. The cache tests show a strict order of use: a
 * size is stored once and only then read, and breaking that order ends the process.
 */
#include "tolm_base/objects/object.h"

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"

namespace {

using tolm_base::BodyCodecContext;
using tolm_base::HalvoErrorCode;
using tolm_base::NamedObjectContext;
using tolm_base::ObjectTypeCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
namespace raw = tolm_base::codec::raw;
using Bytes = std::vector<uint8_t>;
constexpr std::string_view kTarget = "tolm_base::objects::object";

TEST(NamedObjectContextTest, DecodesHeader) {
  struct Row {
    Bytes in;
    uint16_t obj_type;
    uint16_t obj_flags;
    ObjectTypeCode code;
    size_t rest;
  };
  // The third row has one byte beyond the header, which must be left over. The second and fourth
  // rows use types 0x8001 and 0, which both map to Custom while obj_type() still returns the raw
  // number.
  const Row rows[] = {
      {{0x00, 0x01, 0x00, 0x02}, 1, 0x0002, ObjectTypeCode::Device, 0},
      {{0x80, 0x01, 0x40, 0x00}, 0x8001, 0x4000, ObjectTypeCode::Custom, 0},
      {{0x00, 0x08, 0xff, 0xff, 0xaa}, 8, 0xffff, ObjectTypeCode::File, 1},
      {{0x00, 0x00, 0x00, 0x01}, 0, 0x0001, ObjectTypeCode::Custom, 0},
  };
  for (const auto& row : rows) {
    auto d = NamedObjectContext::raw_decode(row.in);
    ASSERT_TRUE(d) << row.obj_type;
    EXPECT_EQ(d->first.obj_type(), row.obj_type);
    EXPECT_EQ(d->first.obj_flags(), row.obj_flags);
    EXPECT_EQ(d->first.obj_type_code(), row.code);
    EXPECT_EQ(d->second.size(), row.rest);
    // Every flag word survives decode and re-encode.
    Bytes out(4);
    ASSERT_TRUE(d->first.raw_encode(out, std::nullopt));
    EXPECT_EQ(out, Bytes(row.in.begin(), row.in.begin() + 4));
  }
}

TEST(NamedObjectContextTest, DerivesTypeCode) {
  // 15 and 16 mark the upper edge of the named codes: 15 is still Contract and 16 is already
  // Custom.
  const std::pair<uint16_t, ObjectTypeCode> rows[] = {
      {0, ObjectTypeCode::Custom},      {1, ObjectTypeCode::Device},  {7, ObjectTypeCode::Chunk},
      {15, ObjectTypeCode::Contract},   {16, ObjectTypeCode::Custom}, {32, ObjectTypeCode::Custom},
      {0xffff, ObjectTypeCode::Custom},
  };
  for (auto [t, code] : rows) EXPECT_EQ(NamedObjectContext(t, 0).obj_type_code(), code) << t;
}

// The type needs two bytes and the flags two more, so lengths 0 and 1 fail on obj_type and lengths
// 2 and 3 on obj_flags. The error itself is the same in each case; only the log label tells the
// field.
TEST(NamedObjectContextTest, ShortInputFailsAtItsField) {
  const std::pair<size_t, const char*> rows[] = {
      {0, "NamedObjectContext::raw_decode/obj_type error:"},
      {1, "NamedObjectContext::raw_decode/obj_type error:"},
      {2, "NamedObjectContext::raw_decode/obj_flags error:"},
      {3, "NamedObjectContext::raw_decode/obj_flags error:"},
  };
  const Bytes in = {0x00, 0x01, 0x00};
  for (auto [len, record] : rows) {
    ScopedCapture cap;
    // A view of the first len bytes. The array holds three bytes, the longest length in the table,
    // so the view never reaches past its end.
    auto d = NamedObjectContext::raw_decode(raw::ConstBytes(in.data(), len));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(d.error().msg(), "not enough buffer for u16");
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                              std::string(record) + "err: (OutOfLimit, not enough buffer for u16, None)"))
        << len;
  }
}

TEST(NamedObjectContextTest, EncodesBigEndianAndStopsAtShortBuffer) {
  NamedObjectContext ctx(0x0102, 0x4a21);
  // Two bytes more than the header needs, filled with 0xee, to show that encoding leaves what
  // follows untouched and returns it as the rest.
  Bytes out(6, 0xee);
  auto r = ctx.raw_encode(out, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(out, (Bytes{0x01, 0x02, 0x4a, 0x21, 0xee, 0xee}));
  EXPECT_EQ(*ctx.raw_measure(std::nullopt), 4u);

  ScopedCapture cap;
  // With three bytes the type fits and one byte is left, too few for the flags. A failed encode
  // can therefore leave a partly written buffer, which callers must not take for a header.
  Bytes small(3, 0xee);
  auto bad = ctx.raw_encode(small, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg(), "not enough buffer for u16");
  // The type bytes stay written.
  EXPECT_EQ(small, (Bytes{0x01, 0x02, 0xee}));
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "NamedObjectContext::raw_encode/obj_flags error:err: (OutOfLimit"));
  Bytes one(1);
  // With a single byte the type itself fails. The same capture serves both failures, as their
  // labels differ.
  auto bad_type = ctx.raw_encode(one, std::nullopt);
  ASSERT_FALSE(bad_type);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "NamedObjectContext::raw_encode/obj_type error:"));
}

// Calls each setter twice on a context that already has bit 0x0001. The bit must be combined with
// OR: for with_body the result stays 0x0003, whereas toggling would give 0x0001 and adding would
// give 0x0005.
TEST(NamedObjectContextTest, SettersOrTheirBitsOnce) {
  using Setter = NamedObjectContext& (NamedObjectContext::*)();
  using Tester = bool (NamedObjectContext::*)() const;
  struct Row {
    Setter set;
    Tester has;
    uint16_t bit;
  };
  const Row rows[] = {
      {&NamedObjectContext::with_body, &NamedObjectContext::has_body, 0x0002},
      {&NamedObjectContext::with_desc_signs, &NamedObjectContext::has_desc_signs, 0x0004},
      {&NamedObjectContext::with_body_signs, &NamedObjectContext::has_body_signs, 0x0008},
      {&NamedObjectContext::with_nonce, &NamedObjectContext::has_nonce, 0x0010},
      {&NamedObjectContext::with_dec_id, &NamedObjectContext::has_dec_id, 0x0020},
      {&NamedObjectContext::with_ref_objects, &NamedObjectContext::has_ref_objects, 0x0040},
      {&NamedObjectContext::with_prev, &NamedObjectContext::has_prev, 0x0080},
      {&NamedObjectContext::with_create_timestamp, &NamedObjectContext::has_create_timestamp, 0x0100},
      {&NamedObjectContext::with_create_time, &NamedObjectContext::has_create_time, 0x0200},
      {&NamedObjectContext::with_expired_time, &NamedObjectContext::has_expired_time, 0x0400},
      {&NamedObjectContext::with_owner, &NamedObjectContext::has_owner, 0x0800},
      {&NamedObjectContext::with_area, &NamedObjectContext::has_area, 0x1000},
      {&NamedObjectContext::with_author, &NamedObjectContext::has_author, 0x2000},
      {&NamedObjectContext::with_public_key, &NamedObjectContext::has_public_key, 0x4000},
  };
  for (const auto& row : rows) {
    // The starting bit belongs to none of the rows, so it shows both that the tester looks only at
    // its own bit and that setting keeps other flags.
    NamedObjectContext ctx(1, 0x0001);
    EXPECT_FALSE((ctx.*row.has)());
    ((ctx.*row.set)().*row.set)();
    EXPECT_TRUE((ctx.*row.has)());
    EXPECT_EQ(ctx.obj_flags(), 0x0001 | row.bit);
  }
  // The top bit is tested from a raw flag word and not through a setter. The next check chains two
  // setters, which works because each returns the context: 0x0800 | 0x1000 = 0x1800.
  EXPECT_TRUE(NamedObjectContext(1, 0x8000).has_ext());
  EXPECT_EQ(NamedObjectContext(1, 0).with_owner().with_area().obj_flags(), 0x1800);
}

// A cached size of 0 counts as stored and can be read back. The body size is written through the
// mutable body context and read through the const one, so both must refer to the same object.
TEST(NamedObjectContextTest, SizeCachesHoldOneValue) {
  NamedObjectContext ctx(1, 0);
  ctx.cache_desc_content_size(0);
  EXPECT_EQ(ctx.desc_content_cached_size(), 0);
  ctx.body_context_mut().cache_body_content_size(77);
  EXPECT_EQ(ctx.body_context().body_content_cached_size(), 77u);
}

// Storing a size twice stops the process even when the value is the same, and so does reading one
// that was never stored. Each statement runs in a child process, so the test program survives. The
// expected texts are regular expressions, hence the escaped parentheses.
TEST(NamedObjectContextDeathTest, SizeCacheContractsStopTheProcess) {
  EXPECT_DEATH(
      {
        NamedObjectContext ctx(1, 0);
        ctx.cache_desc_content_size(0);
        ctx.cache_desc_content_size(0);
      },
      "assertion failed: self.desc_content_cached_size.is_none\\(\\)");
  EXPECT_DEATH((void)NamedObjectContext(1, 0).desc_content_cached_size(), "called `Option::unwrap\\(\\)` on a `None` value");
  EXPECT_DEATH(
      {
        BodyCodecContext body;
        body.cache_body_content_size(1);
        body.cache_body_content_size(1);
      },
      "assertion failed: self.body_content_cached_size.is_none\\(\\)");
  EXPECT_DEATH((void)BodyCodecContext().body_content_cached_size(), "called `Option::unwrap\\(\\)` on a `None` value");
}

}  // namespace
