/*
 * Checks the byte layout of ObjectSigns and how it cooperates with NamedObjectContext. The encode
 * helper measures first, which sets the presence flags, then encodes with the same context and
 * returns flags and bytes together. The round-trip tests build a new context from those flags
 * alone and decode with it. The remaining tests cover refused input and a full buffer, and read
 * the captured log to see which list was blamed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base_testing/desc_test_support.h"
#include "tolm_base/crypto/signature.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/object.h"

namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::NamedObjectContext;
using tolm_base::crypto::ObjectSigns;
using tolm_base::crypto::SignData;
using tolm_base::crypto::Signature;
using tolm_base::crypto::SignatureSource;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using tolm_base::objects::desc_test::hex;
namespace raw = tolm_base::codec::raw;
using Bytes = std::vector<uint8_t>;
using List = ObjectSigns::List;
constexpr std::string_view kTarget = "tolm_base::objects::object_signs";

// Only the index, key index and time vary; the signature data is a constant 64 bytes of 0xAB, so
// expected bytes can be written by hand. Each such signature takes 1 + 1 + 8 + 1 + 64 = 75 bytes.
Signature ref_sig(uint8_t index, uint8_t key_index, uint64_t time) {
  return Signature(SignatureSource::ref_index(index), key_index, time,
                   *SignData::create(SignData::Kind::Ecc, Bytes(64, 0xAB)));
}

// Control byte (key index << 2 | source kind 0), the index, sign_time, kind
// byte 05 (Ecc) and the 64 signature bytes.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}
const std::string kEcc = repeat("ab", 64);
const std::string kSigA = "00 00 0000000000000001 05" + kEcc;  // ref_sig(0, 0, 1)
// Key index 1 gives the control byte 1 << 2 | 0 = 04, followed by the source index 09; the
// distinct time bytes show that the time is stored big-endian.
const std::string kSigB = "04 09 0102030405060708 05" + kEcc;  // ref_sig(9, 1, 0x0102030405060708)

struct Encoded {
  uint16_t flags;
  Bytes bytes;
};

// Measure must come before encode, since it yields the buffer size and also sets the flags
// returned at the end. The checks are EXPECT and not ASSERT because a fatal assertion cannot be
// used in a function that returns a value.
Encoded encode(const ObjectSigns& s) {
  NamedObjectContext ctx(1, 0);
  auto n = s.raw_measure_with_context(ctx, std::nullopt);
  EXPECT_TRUE(n);
  // Three bytes more than measured: if encode wrote more or less than measure promised, the
  // remaining size would not be 3.
  Bytes out(*n + 3, 0xEE);
  auto rest = s.raw_encode_with_context(raw::MutBytes(out), ctx, std::nullopt);
  EXPECT_TRUE(rest);
  EXPECT_EQ(rest->size(), 3u);  // the bytes behind are the caller's
  out.resize(*n);
  return {ctx.obj_flags(), out};
}

TEST(ObjectSignsTest, ListsInTheirFlaggedOrder) {
  struct Case {
    const char* name;
    ObjectSigns signs;
    uint16_t flags;
    std::string hex;
  };
  // An absent list writes nothing and sets no flag, while an empty one writes the count 00 and
  // sets its flag. With both present the flags are 0x0004 | 0x0008 = 0x000C, and the desc bytes
  // come first.
  const Case cases[] = {
      {"none", ObjectSigns(), 0x0000, ""},
      {"desc_empty", ObjectSigns(List{}, std::nullopt), 0x0004, "00"},
      {"body_only", ObjectSigns(std::nullopt, List{ref_sig(0, 0, 1)}), 0x0008, "01" + kSigA},
      {"desc_two_body_empty", ObjectSigns(List{ref_sig(0, 0, 1), ref_sig(9, 1, 0x0102030405060708)}, List{}),
       0x000C, "02" + kSigA + kSigB + "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = encode(c.signs);
    EXPECT_EQ(e.flags, c.flags);
    EXPECT_EQ(e.bytes, hex(c.hex));
    // A trailing byte stays with the caller.
    Bytes input = e.bytes;
    input.push_back(0x77);
    // The new context holds only the type and the flags, so decoding cannot lean on state left
    // over from encoding.
    auto d = ObjectSigns::raw_decode_with_context(input, NamedObjectContext(1, c.flags));
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->first, c.signs);
    EXPECT_EQ(d->second.size(), 1u);
  }
}

TEST(ObjectSignsTest, CountPrefixWidens) {
  // These counts sit on either side of the one-byte limit. 63 fits in six bits and is written as
  // 3f; 64 needs two bytes, with 01 in the top two bits in front of the value 0x0040, giving 4040.
  // The totals are 1 + 63 * 75 = 4726 and 2 + 64 * 75 = 4802 bytes.
  for (size_t count : {size_t{63}, size_t{64}}) {
    SCOPED_TRACE(count);
    ObjectSigns s(List(count, ref_sig(0, 0, 1)), std::nullopt);
    auto e = encode(s);
    const Bytes prefix = count == 63 ? hex("3f") : hex("4040");
    ASSERT_EQ(e.bytes.size(), prefix.size() + count * 75);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), e.bytes.begin()));
    auto d = ObjectSigns::raw_decode_with_context(e.bytes, NamedObjectContext(1, e.flags));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first.desc_signs()->size(), count);
  }
}

TEST(ObjectSignsTest, DecodeFailuresNameTheList) {
  struct Case {
    const char* name;
    uint16_t flags;
    std::string hex;
    HalvoErrorCode code;
    std::string msg;
    std::string line;
  };
  // In the bad-kind case the leading 00 is a valid empty desc list, so the failure has to be
  // reported for the body list. In the last case the eight bytes hold 0x100000000 once the top
  // marker bit is removed, one more than a u32 can hold.
  const Case cases[] = {
      {"desc_list_at_end", 0x0004, "", HalvoErrorCode::OutOfLimit, "not enough buffer for vec",
       "ObjectSigns::raw_decode_with_context/desc_signs error:err: (OutOfLimit, not enough buffer for vec, None)"},
      {"body_list_bad_kind_after_good_desc", 0x000C, "00 01 00 00 0000000000000001 03", HalvoErrorCode::NotMatch,
       "Invalid Signature KeyType:3", "ObjectSigns::raw_decode_with_context/body_signs error:err: (NotMatch, "},
      {"body_list_cut_short", 0x0008, "01 00 00 0000000000000001 05 abab", HalvoErrorCode::OutOfLimit,
       "not enough buffer for secp256k1 signature", "ObjectSigns::raw_decode_with_context/body_signs error:"},
      {"count_beyond_u32", 0x0004, "80 00 00 01 00 00 00 00", HalvoErrorCode::OutOfLimit, "vec len overflow",
       "ObjectSigns::raw_decode_with_context/desc_signs error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to exist before the decode call to catch its log record; a new one per case keeps
    // records of earlier cases out of the check.
    ScopedCapture cap;
    auto d = ObjectSigns::raw_decode_with_context(hex(c.hex), NamedObjectContext(1, c.flags));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code(), c.code);
    EXPECT_EQ(d.error().msg(), c.msg);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, c.line));
  }
}

// Even an empty list needs its one count byte, so a buffer of size zero is the smallest input that
// makes encoding fail.
TEST(ObjectSignsTest, EncodeIntoNoRoomIsRefused) {
  ObjectSigns s(List{}, std::nullopt);
  NamedObjectContext ctx(1, 0);
  ASSERT_EQ(*s.raw_measure_with_context(ctx, std::nullopt), 1u);
  ScopedCapture cap;
  auto r = s.raw_encode_with_context(raw::MutBytes(), ctx, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "not enough buffer for vec");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "ObjectSigns::raw_encode_with_context/desc_signs error:"));
}

}  // namespace
