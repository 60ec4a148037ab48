// Integers, the USize length prefix, optional values, TailedOwnedData, H256,
// structures, enumerations and to_vec, against bytes written out by hand.
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "codec/raw/raw_test_util.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/log/log.h"

namespace tolm_base::codec::raw {
namespace {

using log::LogLevel;
using log::ScopedCapture;
using testing::bytes_of;
using testing::fails_with;
using testing::decode_hex;
using testing::hex;
using testing::HexFailure;
using testing::out_of_limit;

// ---- USize ----

TEST(USizeTest, EncodesShortestFormAtEveryBoundary) {
  struct Case {
    uint64_t value;
    const char* bytes;
  };
  // The rows stand on both sides of each change of width: 63 is the last one-byte value and 64 the
  // first of two bytes, 16383 and 16384 part two bytes from four, and 1073741823 and 1073741824
  // part four from eight. The last row is the largest value there is a form for, all 62 value bits
  // set behind the tag 10.
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {63, "3F"},
      {64, "40 40"},
      {16383, "7F FF"},
      {16384, "C0 00 40 00"},
      {1073741823, "FF FF FF FF"},
      {1073741824, "80 00 00 00 40 00 00 00"},
      {4294967296, "80 00 00 01 00 00 00 00"},
      {4611686018427387903, "BF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto expect = hex(c.bytes);
    auto n = measure(USize(c.value));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, expect.size());
    EXPECT_EQ(bytes_of(USize(c.value)), expect);

    auto input = expect;
    input.push_back(0xEE);  // the rest must start right after the prefix
    auto back = decode<USize>(input);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->first.value(), c.value);
    EXPECT_EQ(std::vector<uint8_t>(back->second.begin(), back->second.end()), hex("EE"));
  }
}

// A decoder accepts a value in a wider form than it needs, so decoding and encoding again may give
// fewer bytes: C0 00 00 05 reads as 5, which is written as 05. In 3F 3F the first byte is complete
// by itself and the second is left as the rest.
TEST(USizeTest, DecodesEveryFormIncludingLongerThanNeeded) {
  struct Case {
    const char* bytes;
    uint64_t value;
    size_t rest;
  };
  const Case cases[] = {
      {"40 05", 5, 0},
      {"C0 00 00 05", 5, 0},
      {"80 00 00 00 00 00 00 07", 7, 0},
      {"80 00 00 00 00 00 00 07 01", 7, 1},
      {"3F 3F", 63, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = decode_hex<USize>(c.bytes);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first.value(), c.value);
    EXPECT_EQ(r->second.size(), c.rest);
  }
}

// The first byte alone decides which width is reported missing: 7F starts with the bits 01 and
// asks for u16, FF with 11 for u32, BF with 10 for u64. With no first byte to look at, the error
// names u8.
TEST(USizeTest, ShortInputFailsWithTheWidthOfItsForm) {
  const HexFailure cases[] = {
      {"", "not enough buffer for u8"},
      {"40", "not enough buffer for u16"},
      {"7F", "not enough buffer for u16"},
      {"C0 00 00", "not enough buffer for u32"},
      {"FF", "not enough buffer for u32"},
      {"80 00 00 00 00 00 00", "not enough buffer for u64"},  // 0x80 and six more
      {"BF", "not enough buffer for u64"},
  };
  for (const auto& c : cases) {
    // The temporary bytes live until the end of the whole expression, which is long enough because
    // only the error is looked at, not the rest.
    EXPECT_TRUE(out_of_limit(decode<USize>(hex(c.bytes)), c.msg)) << c.bytes;
  }
}

TEST(USizeTest, ShortBufferFailsWithoutWriting) {
  struct Case {
    uint64_t value;
    size_t room;
    const char* msg;
  };
  // Each room is one byte less than the value's form needs.
  const Case cases[] = {
      {0, 0, "not enough buffer for u8"},
      {64, 1, "not enough buffer for u16"},
      {16384, 3, "not enough buffer for u32"},
      {1073741824, 7, "not enough buffer for u64"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 8> buf;
    buf.fill(0xEE);
    // The encoder sees only c.room bytes, but the array behind them has eight, so the loop below
    // also notices a write past the end of the span.
    EXPECT_TRUE(out_of_limit(encode(USize(c.value), MutBytes(buf.data(), c.room)), c.msg)) << c.value;
    for (uint8_t b : buf) EXPECT_EQ(b, 0xEE) << c.value;
  }
}

TEST(USizeTest, ValueBeyondTheFormIsNotSupported) {
  // 2 to the power of 62 is the first value that would reach into the two tag bits.
  const USize too_big(uint64_t{1} << 62);
  ScopedCapture cap;
  const char* measure_msg =
      "not enough buffer for size larger then 4611686018427387903, value=4611686018427387904";
  EXPECT_TRUE(fails_with(measure(too_big), HalvoErrorCode::NotSupport, measure_msg));
  EXPECT_TRUE(cap->contains(LogLevel::Error, kRawTarget, measure_msg));

  // Drops what measure logged, so that the check for no entries speaks of encode alone.
  cap->clear();
  std::array<uint8_t, 16> buf{};
  EXPECT_TRUE(fails_with(encode(too_big, MutBytes(buf)), HalvoErrorCode::NotSupport,
                         "not enough buffer for size large then u64"));
  EXPECT_TRUE(cap->entries().empty());
  EXPECT_TRUE(fails_with(encode(USize(std::numeric_limits<uint64_t>::max()), MutBytes(buf)),
                         HalvoErrorCode::NotSupport, "not enough buffer for size large then u64"));
}

// ---- fixed-width integers ----

template <class T>
void expect_int_form(T value, const char* bytes) {
  SCOPED_TRACE(bytes);
  const auto expect = hex(bytes);
  // The size known from the type, without a value, has to match what encode writes below.
  EXPECT_EQ(raw_bytes<T>(), std::optional<size_t>(sizeof(T)));
  EXPECT_EQ(bytes_of(value), expect);
  auto back = decode<T>(expect);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->first == value);
  EXPECT_TRUE(back->second.empty());
}

// Signed values are written as two's complement: -2 ends in FE and the smallest int64_t has just
// its top bit set. For u128 the high half comes first, so 0x0102 shifted by 64 lands in bytes 6
// and 7 and 0x0304 in the last two.
TEST(FixedIntTest, BigEndianForms) {
  expect_int_form<uint8_t>(0xAB, "AB");
  expect_int_form<uint16_t>(0x0102, "01 02");
  expect_int_form<uint32_t>(258, "00 00 01 02");
  expect_int_form<uint64_t>(0x0102030405060708, "01 02 03 04 05 06 07 08");
  expect_int_form<int64_t>(-1, "FF FF FF FF FF FF FF FF");
  expect_int_form<int64_t>(std::numeric_limits<int64_t>::min(), "80 00 00 00 00 00 00 00");
  expect_int_form<int64_t>(-2, "FF FF FF FF FF FF FF FE");
  expect_int_form<u128>(1, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01");
  expect_int_form<u128>((u128{0x0102} << 64) | 0x0304,
                        "00 00 00 00 00 00 01 02 00 00 00 00 00 00 03 04");
}

// Tries both directions with one byte too few. It takes sizeof(T) for the encoded width, so it
// suits fixed-width types only, not USize or texts, whose width depends on the value. For uint8_t
// one byte less means empty input and an empty buffer.
template <class T>
void expect_short(const char* msg) {
  SCOPED_TRACE(msg);
  std::vector<uint8_t> input(sizeof(T) - 1, 0x11);
  EXPECT_TRUE(out_of_limit(decode<T>(input), msg));
  std::vector<uint8_t> buf(sizeof(T), 0xEE);
  EXPECT_TRUE(out_of_limit(encode(T{}, MutBytes(buf.data(), sizeof(T) - 1)), msg));
  for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);  // nothing written
}

TEST(FixedIntTest, ShortBufferAndInputTexts) {
  expect_short<uint8_t>("not enough buffer for u8");
  expect_short<uint16_t>("not enough buffer for u16");
  expect_short<uint32_t>("not enough buffer for u32");
  expect_short<uint64_t>("not enough buffer for u64");
  expect_short<int64_t>("not enough buffer for i64");
  expect_short<u128>("not enough buffer for u128");
  // Same width, other spelling of the type: same text.
  expect_short<unsigned long long>("not enough buffer for u64");
  expect_short<long long>("not enough buffer for i64");
  expect_short<H256>("not enough buffer for H256");
}

// ---- optional values ----

TEST(OptionalTest, FlagByteThenValue) {
  // A present value costs one flag byte plus its own width, so a uint16_t measures 1 + 2 = 3; an
  // absent one is the single byte 00.
  EXPECT_EQ(bytes_of(std::optional<uint16_t>(0x0102)), hex("01 01 02"));
  EXPECT_EQ(bytes_of(std::optional<uint16_t>()), hex("00"));
  EXPECT_EQ(*measure(std::optional<uint16_t>(7)), 3u);
  EXPECT_EQ(*measure(std::optional<uint16_t>()), 1u);
  EXPECT_TRUE(out_of_limit(encode(std::optional<uint16_t>(), MutBytes()), "not enough buffer for u8"));
  std::array<uint8_t, 2> two{};
  // The flag takes the first of the two bytes, and the one left is too short for the value, so the
  // error is the value's and not the flag's.
  EXPECT_TRUE(out_of_limit(encode(std::optional<uint16_t>(5), MutBytes(two)), "not enough buffer for u16"));
}

TEST(OptionalTest, DecodeFlags) {
  struct Case {
    const char* bytes;
    std::optional<uint16_t> value;
    size_t rest;
  };
  const Case cases[] = {
      {"00", std::nullopt, 0},
      {"00 AA", std::nullopt, 1},
      {"02 AA", std::nullopt, 1},  // any flag but 1 is absent and takes one byte
      {"FF", std::nullopt, 0},
      {"01 01 02", 0x0102, 0},
      {"01 01 02 03", 0x0102, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = decode_hex<std::optional<uint16_t>>(c.bytes);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, c.value);
    EXPECT_EQ(r->second.size(), c.rest);
  }
  // With no input it is the flag that is missing; in 01 01 the flag says present and only one of
  // the value's two bytes follows.
  EXPECT_TRUE(out_of_limit(decode<std::optional<uint16_t>>(hex("")), "not enough buffer for u8"));
  EXPECT_TRUE(out_of_limit(decode<std::optional<uint16_t>>(hex("01 01")), "not enough buffer for u16"));
}

TEST(OptionalTest, OptionalTextPassesTheTextErrorThrough) {
  // The text's error counts from after the flag, hence buf=1 though the input has two bytes.
  EXPECT_TRUE(out_of_limit(decode<std::optional<std::string>>(hex("01 00")),
                           "not enough buffer for String: bytes=2, buf=1"));
  // After an absent flag nothing more is read, so the second 00 is handed back as the rest and not
  // taken for a length.
  auto absent = decode_hex<std::optional<std::string>>("00 00");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->first.has_value());
  EXPECT_EQ(absent->second, hex("00"));
}

// ---- TailedOwnedData and H256 ----

struct Tailed {
  uint8_t tag = 0;
  // Has to stay the last member: its decoder takes everything that is left, and a member after it
  // would be decoded from an empty input.
  TailedOwnedData tail;
  HALVO_RAW_FIELDS(tag, tail)
};

TEST(TailedOwnedDataTest, TakesTheRestAndHasNoLength) {
  // No bytes at all is a valid encoding of an empty tail, not a short input.
  auto empty = decode<TailedOwnedData>(ConstBytes());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->first.data.empty());
  EXPECT_TRUE(empty->second.empty());

  auto t = decode_hex<Tailed>("05 AA BB");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->first.tag, 5);
  EXPECT_EQ(t->first.tail.data, hex("AA BB"));
  EXPECT_TRUE(t->second.empty());
  EXPECT_EQ(bytes_of(t->first), hex("05 AA BB"));

  TailedOwnedData data(hex("01 02 03"));
  std::array<uint8_t, 3> buf{0xEE, 0xEE, 0xEE};
  // Three bytes do not fit in two; the size is checked before the copy, so not even the first two
  // are written.
  EXPECT_TRUE(out_of_limit(encode(data, MutBytes(buf.data(), 2)), "not enough buffer for TailedOwnedData"));
  EXPECT_EQ(buf, (std::array<uint8_t, 3>{0xEE, 0xEE, 0xEE}));
}

TEST(H256Test, ThirtyTwoBytesUnchanged) {
  H256 h;
  // Every byte gets a different value, so a swapped or reversed order would show.
  for (size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(i);
  auto bytes = bytes_of(h);
  EXPECT_EQ(std::vector<uint8_t>(h.bytes.begin(), h.bytes.end()), bytes);
  bytes.push_back(0x77);
  auto back = decode<H256>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first, h);
  EXPECT_EQ(back->second.size(), 1u);
}

// ---- structures, enumerations, purpose ----

struct Record {
  uint32_t id = 0;
  uint8_t kind = 0;
  std::optional<uint16_t> flags;
  std::string name;
  HALVO_RAW_FIELDS(id, kind, flags, name)
};

TEST(StructTest, MembersBackToBackInDeclarationOrder) {
  Record r{0x01020304, 9, 0x0A0B, "hi"};
  // Four bytes of id, one of kind, the flag 01 with its two-byte value, then the text as a
  // two-byte length and its characters: 4 + 1 + 3 + 4 = 12 bytes, with no padding or count between
  // members.
  const auto expect = hex("01 02 03 04  09  01 0A 0B  00 02 68 69");
  EXPECT_EQ(*measure(r), expect.size());
  EXPECT_EQ(bytes_of(r), expect);
  auto back = decode<Record>(expect);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first.id, r.id);
  EXPECT_EQ(back->first.kind, r.kind);
  EXPECT_EQ(back->first.flags, r.flags);
  EXPECT_EQ(back->first.name, r.name);

  // The first failing member's error comes back unchanged.
  EXPECT_TRUE(out_of_limit(decode<Record>(hex("01 02 03 04 09 01 0A")), "not enough buffer for u16"));
  EXPECT_TRUE(out_of_limit(decode<Record>(hex("01 02 03")), "not enough buffer for u32"));
  // Six bytes hold the id, the kind and the flag byte, and leave none for the value of flags.
  std::array<uint8_t, 6> small{};
  EXPECT_TRUE(out_of_limit(encode(r, MutBytes(small)), "not enough buffer for u16"));

  // A tuple is written like a structure, its elements back to back and without a count.
  std::tuple<uint8_t, uint16_t> t{1, 2};
  EXPECT_EQ(bytes_of(t), hex("01 00 02"));
}

using Choice = std::variant<std::monostate, uint16_t, std::string>;

TEST(VariantTest, IndexThenPayload) {
  struct Case {
    Choice value;
    const char* bytes;
  };
  // The payload is written in its own type's form after the index of the alternative. The
  // monostate has no payload, so its index is the whole encoding.
  const Case cases[] = {
      {Choice(std::monostate{}), "00"},
      {Choice(uint16_t{0x0102}), "01 01 02"},
      {Choice(std::string("ab")), "02 00 02 61 62"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(bytes_of(c.value), hex(c.bytes));
    EXPECT_EQ(*measure(c.value), hex(c.bytes).size());
    auto back = decode_hex<Choice>(c.bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->first, c.value);
  }
  // An empty input fails on the index; 01 01 chooses the uint16_t and then has only one of its two
  // bytes.
  EXPECT_TRUE(out_of_limit(decode<Choice>(hex("")), "not enough buffer for u8"));
  EXPECT_TRUE(out_of_limit(decode<Choice>(hex("01 01")), "not enough buffer for u16"));
}

TEST(VariantTest, UnknownIndexIsNotSupport) {
  // Choice has the indexes 0 to 2. The inputs give 3, 64 and 3 again in the eight-byte form, so an
  // index is refused by its value, whatever width it is written in.
  for (const char* bytes : {"03", "40 40", "80 00 00 00 00 00 00 03"}) {
    auto r = decode_hex<Choice>(bytes);
    ASSERT_FALSE(r.ok()) << bytes;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::NotSupport);
    // The message carries the source file and line where the error was made, so only its shape is
    // compared; a fixed text would break with each edit of that source.
    EXPECT_TRUE(r.error().msg().starts_with("file:")) << r.error().msg();
    EXPECT_NE(r.error().msg().find(" line:"), std::string::npos);
    EXPECT_TRUE(r.error().msg().ends_with(" NotSupport")) << r.error().msg();
  }
}

// Writes one byte telling which purpose reached it.
struct PurposeProbe {
  // Filled by decoding only. Encoding ignores it and writes what it was told: 0 for no purpose,
  // otherwise one more than the purpose's number.
  uint8_t seen = 0;
  static constexpr std::optional<size_t> raw_bytes() { return 1; }
  HalvoResult<size_t> raw_measure(Purpose p) const {
    // A measure result has no room to show which purpose arrived, so a lost one is turned into an
    // error, which makes to_vec fail.
    if (p != RawEncodePurpose::Hash) return HalvoError(HalvoErrorCode::Failed, "purpose lost in measure");
    return size_t{1};
  }
  HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose p) const {
    if (buf.empty()) return not_enough_buffer("PurposeProbe");
    buf[0] = p ? static_cast<uint8_t>(1 + static_cast<uint8_t>(*p)) : 0;
    return buf.subspan(1);
  }
  static HalvoResult<Decoded<PurposeProbe>> raw_decode(ConstBytes buf) {
    if (buf.empty()) return not_enough_buffer("PurposeProbe");
    return Decoded<PurposeProbe>{PurposeProbe{buf[0]}, buf.subspan(1)};
  }
};

// Has a probe inside each kind of holder: a structure, an optional, a vector, a variant, a map, a
// pair and a tuple. The last two members put one holder in another, so the purpose has to pass
// through two levels.
struct Composite {
  PurposeProbe direct;
  std::optional<PurposeProbe> maybe;
  std::vector<PurposeProbe> list;
  std::variant<std::monostate, PurposeProbe> choice;
  std::map<uint8_t, PurposeProbe> by_key;
  std::pair<PurposeProbe, std::tuple<PurposeProbe>> nested;
  std::vector<std::optional<PurposeProbe>> deep;
  HALVO_RAW_FIELDS(direct, maybe, list, choice, by_key, nested, deep)
};

TEST(PurposeTest, CompositesPassThePurposeToEveryMember) {
  Composite c;
  c.maybe = PurposeProbe{};
  // Two elements show that the purpose reaches more than the first. Their count is also written as
  // 02, so the list's group in the expected bytes is a count followed by two probes.
  c.list.resize(2);
  c.choice = PurposeProbe{};
  c.by_key[7] = PurposeProbe{};
  c.deep.emplace_back(PurposeProbe{});
  auto bytes = to_vec(c, RawEncodePurpose::Hash);
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  // 02 marks a probe that saw Hash.
  EXPECT_EQ(*bytes, hex("02  01 02  02 02 02  01 02  01 07 02  02 02  01 01 02"));
}

// ---- to_vec and decode_all ----

struct Disagrees {
  // Claims three bytes while raw_encode moves on by only two, so one byte of a buffer of the
  // measured size is left unwritten.
  HalvoResult<size_t> raw_measure(Purpose) const { return size_t{3}; }
  HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose) const { return buf.subspan(2); }
  static HalvoResult<Decoded<Disagrees>> raw_decode(ConstBytes buf) { return Decoded<Disagrees>{{}, buf}; }
};

TEST(ToVecTest, MeasuresOnceAndEncodesExactly) {
  // An empty vector still writes its count, the single byte 00.
  EXPECT_EQ(bytes_of(std::vector<H256>{}), hex("00"));
  H256 h;
  h.bytes.fill(0x5C);
  EXPECT_EQ(bytes_of(h), std::vector<uint8_t>(32, 0x5C));
  // A measure error comes back before anything is encoded.
  std::vector<USize> bad{USize(1), USize(uint64_t{1} << 62)};
  // The first element has a valid form, so the error comes from the second. The text with the
  // value in it is the one measure gives; encode would have returned its shorter one, which tells
  // the two steps apart.
  EXPECT_TRUE(fails_with(to_vec(bad), HalvoErrorCode::NotSupport,
                         "not enough buffer for size larger then 4611686018427387903, "
                         "value=4611686018427387904"));
}

TEST(ToVecDeathTest, MeasureAndEncodeDisagreeingStopsTheProcess) {
  // The threadsafe style runs the test in a newly started process instead of continuing from a
  // fork, which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is searched for in the child's stderr, so the message must be printed there and
  // not only logged.
  EXPECT_DEATH((void)to_vec(Disagrees{}), "raw_measure and raw_encode disagree");
}

TEST(DecodeAllTest, RefusesBytesAfterTheValue) {
  auto whole = decode_all<uint16_t>(hex("01 02"));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, 0x0102);
  // The first two bytes alone are the valid value from above; the third is what turns it into
  // InvalidData. When the input is too short, the value's own error comes back instead.
  auto longer = decode_all<uint16_t>(hex("01 02 03"));
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_TRUE(out_of_limit(decode_all<uint16_t>(hex("01")), "not enough buffer for u16"));
}

}  // namespace
}  // namespace tolm_base::codec::raw
