/*
 * Pins the wire codec to bytes written out by hand, in both directions. The table of writes runs
 * each case twice, first on a Writer without a buffer to learn the size, then on one that fits
 * exactly. Most read tests go through read_all, which drains a Reader and stops at the first
 * error. Groups are covered both skipped and reported, and malformed inputs are listed with a
 * piece of the message each must give.
 */
#include "tolm_base/codec/protobuf/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolm_base::codec::protobuf {
namespace {

using Bytes = std::vector<uint8_t>;

// A read error is passed on and the fields collected before it are dropped. Length-delimited
// fields still point into b, which has to stay alive while their bytes are inspected.
HalvoResult<std::vector<Field>> read_all(const Bytes& b) {
  Reader r(b);
  std::vector<Field> out;
  Field f;
  for (;;) {
    HALVO_TRY(bool more, r.next(f));
    if (!more) return out;
    out.push_back(f);
  }
}

TEST(ProtobufWire, WriterVarintsAndFields) {
  struct Case {
    const char* name;
    void (*write)(Writer&);
    Bytes want;
  };
  // A tag is the field number times 8 plus the wire type: field 5 as a varint is 0x28, while field
  // 16 gives 128 and spills into a second byte, 80 01.
  const Case cases[] = {
      {"varint_zero", [](Writer& w) { w.varint(0); }, {0x00}},
      {"varint_300", [](Writer& w) { w.varint(300); }, {0xAC, 0x02}},
      {"varint_max",
       [](Writer& w) { w.varint(~uint64_t{0}); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"field_5_varint", [](Writer& w) { w.varint_field(5, 1); }, {0x28, 0x01}},
      {"field_16_tag_two_bytes", [](Writer& w) { w.varint_field(16, 1); }, {0x80, 0x01, 0x01}},
      {"bytes_field", [](Writer& w) { w.bytes_field(2, Bytes{0xAA}); }, {0x12, 0x01, 0xAA}},
      {"nested",
       [](Writer& w) { w.message_field(1, [](Writer& n) { n.varint_field(1, 2); }); },
       {0x0A, 0x02, 0x08, 0x02}},
  };
  for (const auto& c : cases) {
    Writer counter;
    c.write(counter);
    Bytes buf(counter.size());
    Writer w(buf);
    c.write(w);
    EXPECT_FALSE(w.overflowed()) << c.name;
    EXPECT_EQ(buf, c.want) << c.name;
  }
}

TEST(ProtobufWire, WriterPastTheBufferOnlyFlags) {
  Bytes buf(2, 0xEE);
  // The writer gets only the first of the two bytes; the second is a sentinel that must keep 0xEE.
  Writer w(std::span<uint8_t>(buf).first(1));
  w.bytes_field(1, Bytes{1, 2});
  EXPECT_TRUE(w.overflowed());
  EXPECT_EQ(buf[1], 0xEE);
}

TEST(ProtobufWire, ReadsEveryWireType) {
  const Bytes in = {0x08, 0x96, 0x01,                                      // 1: varint 150
                    0x11, 1, 0, 0, 0, 0, 0, 0, 0x80,                       // 2: fixed64
                    0x1A, 0x02, 'h', 'i',                                  // 3: bytes
                    0x25, 0x04, 0x03, 0x02, 0x01,                          // 4: fixed32
                    0x2B, 0x08, 0x01, 0x33, 0x08, 0x02, 0x34, 0x2C,        // 5: group with a group, skipped
                    0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x07};                   // 2^29-1: varint 7
  auto fields = read_all(in);
  ASSERT_TRUE(fields.ok()) << fields.error().to_string();
  // The group under 5 is skipped, so five of the six entries come back and index 4 is the last
  // one.
  ASSERT_EQ(fields->size(), 5U);
  EXPECT_EQ((*fields)[0].value, 150U);
  EXPECT_EQ((*fields)[1].value, 0x8000000000000001ULL);
  EXPECT_EQ(std::string((*fields)[2].bytes.begin(), (*fields)[2].bytes.end()), "hi");
  EXPECT_EQ((*fields)[3].value, 0x01020304U);
  EXPECT_EQ((*fields)[4].number, kMaxFieldNumber);
  EXPECT_EQ((*fields)[4].value, 7U);
}

TEST(ProtobufWire, GroupsAreReportedOnRequest) {
  // A group under 5 holding a nested group, then a varint under 1.
  const Bytes in = {0x2B, 0x08, 0x01, 0x33, 0x08, 0x02, 0x34, 0x2C, 0x08, 0x07};
  Reader r(in);
  Field f;
  auto more = r.next_with_groups(f);
  ASSERT_TRUE(more.ok() && *more);
  EXPECT_EQ(f.number, 5U);
  EXPECT_EQ(f.type, WireType::StartGroup);
  // The first call has already consumed the whole group, so this one returns the field after 2C,
  // not the 08 01 inside the group.
  more = r.next_with_groups(f);
  ASSERT_TRUE(more.ok() && *more);
  EXPECT_EQ(f.number, 1U);
  EXPECT_EQ(f.value, 7U);
  more = r.next_with_groups(f);
  ASSERT_TRUE(more.ok());
  EXPECT_FALSE(*more);
}

TEST(ProtobufWire, MalformedInputFails) {
  Bytes deep;
  // 0x0B opens group 1. It takes one start more than kMaxGroupDepth to fail, since the outermost
  // group counts towards the depth.
  for (size_t i = 0; i <= kMaxGroupDepth; ++i) deep.push_back(0x0B);
  // In field_too_big the key decodes to 2^32, whose field number 2^29 is one above the largest
  // allowed.
  const struct {
    const char* name;
    Bytes in;
    const char* text;
  } cases[] = {
      {"truncated_tag", {0x80}, "truncated tag"},
      {"truncated_varint", {0x08, 0x80}, "truncated varint"},
      {"varint_11_bytes", {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "longer than 10"},
      {"field_zero", {0x00, 0x00}, "invalid field number 0"},
      {"field_too_big", {0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, "invalid field number"},
      {"wire_type_6", {0x0E}, "invalid wire type 6"},
      {"wire_type_7", {0x0F}, "invalid wire type 7"},
      {"length_past_end", {0x0A, 0x03, 0x01, 0x02}, "past the end"},
      {"huge_length", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "past the end"},
      {"truncated_fixed64", {0x09, 1, 2, 3}, "truncated fixed-width"},
      {"truncated_fixed32", {0x0D, 1, 2, 3}, "truncated fixed-width"},
      {"end_group_alone", {0x0C}, "end of group outside"},
      {"group_unclosed", {0x0B, 0x08, 0x01}, "truncated tag"},
      {"group_mismatched_end", {0x0B, 0x14}, "does not match"},
      {"groups_too_deep", deep, "nested too deep"},
  };
  for (const auto& c : cases) {
    auto r = read_all(c.in);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat) << c.name;
    EXPECT_NE(r.error().msg().find(c.text), std::string::npos) << c.name << ": " << r.error().msg();
  }
}

TEST(ProtobufWire, TenthVarintByteDropsBitsPast64) {
  // Nine FF bytes fill bits 0 to 62. Of the final 7F only the lowest bit fits, as bit 63; the
  // other six are ignored, not rejected.
  auto r = read_all({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].value, ~uint64_t{0});
}

}  // namespace
}  // namespace tolm_base::codec::protobuf
