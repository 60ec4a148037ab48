// Texts, vectors, byte payloads, pairs, maps and sets, against bytes written
// out by hand.
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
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

std::vector<uint8_t> rest_of(ConstBytes rest) { return {rest.begin(), rest.end()}; }

// ---- texts ----

TEST(TextTest, LengthThenBytes) {
  // A text carries a two-byte big-endian length that counts bytes, not characters: U+00E9 is one
  // character but its prefix is 00 02.
  EXPECT_EQ(bytes_of(std::string("abc")), hex("00 03 61 62 63"));
  EXPECT_EQ(*measure(std::string("abc")), 5u);
  EXPECT_EQ(bytes_of(std::string()), hex("00 00"));
  EXPECT_EQ(bytes_of(std::string("\xC3\xA9")), hex("00 02 C3 A9"));

  // Decoding returns the value together with whatever follows it, so the extra FF must come back
  // untouched.
  auto empty = decode_hex<std::string>("00 00 FF");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->first, "");
  EXPECT_EQ(empty->second, hex("FF"));

  auto abc = decode_hex<std::string>("00 03 61 62 63 01");
  ASSERT_TRUE(abc.ok());
  EXPECT_EQ(abc->first, "abc");
  EXPECT_EQ(abc->second, hex("01"));
}

TEST(TextTest, LongestTextAndOneByteMore) {
  // 65535 is the largest length two bytes can hold, so the prefix is FF FF and the encoded text
  // takes 65537 bytes.
  const std::string longest(65535, 'x');
  auto bytes = bytes_of(longest);
  ASSERT_EQ(bytes.size(), 65537u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFF);
  auto back = decode<std::string>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first, longest);

  const std::string too_long(65536, 'x');
  EXPECT_EQ(*measure(too_long), 65538u);  // measure does not check the limit
  // The buffer has exactly the 65538 bytes that measure reports, so lack of room cannot be the
  // reason for the refusal.
  std::vector<uint8_t> big(65538);
  ScopedCapture cap;
  const char* limit_msg = "String extend length max limit: bytes=65536, limit=65535";
  EXPECT_TRUE(out_of_limit(encode(too_long, MutBytes(big)), limit_msg));
  EXPECT_TRUE(cap->contains(LogLevel::Error, kRawTarget, limit_msg));
  // The buffer check comes first.
  EXPECT_TRUE(out_of_limit(encode(too_long, MutBytes(big).first(65537)),
                           "not enough buffer for String: bytes=65538, buf=65537"));
  const std::string huge(70000, 'x');
  EXPECT_TRUE(out_of_limit(encode(huge, MutBytes(big).first(100)),
                           "not enough buffer for String: bytes=70002, buf=100"));
}

TEST(TextTest, ShortBufferAndShortInputAreLogged) {
  std::array<uint8_t, 5> buf{};
  struct EncodeCase {
    size_t room;
    const char* msg;
  };
  for (const auto& c : {EncodeCase{4, "not enough buffer for String: bytes=5, buf=4"},
                        EncodeCase{0, "not enough buffer for String: bytes=5, buf=0"}}) {
    // A fresh capture per case keeps the log entry of one case from satisfying the next.
    ScopedCapture cap;
    EXPECT_TRUE(out_of_limit(encode(std::string("abc"), MutBytes(buf.data(), c.room)), c.msg));
    EXPECT_TRUE(cap->contains(LogLevel::Error, kRawTarget, c.msg));
  }
  // An exact fit succeeds and returns the unused tail of the buffer, which is empty here.
  auto fits = encode(std::string("abc"), MutBytes(buf));
  ASSERT_TRUE(fits.ok());
  EXPECT_TRUE(fits->empty());

  // With fewer than two bytes the message asks for the prefix alone. Once the length can be read
  // it asks for prefix plus text, so 00 05 61 reports 7 and FF FF reports 65537.
  const HexFailure cases[] = {
      {"", "not enough buffer for String: bytes=2, buf=0"},
      {"00", "not enough buffer for String: bytes=2, buf=1"},
      {"00 05 61", "not enough buffer for String: bytes=7, buf=3"},
      {"FF FF 61 62", "not enough buffer for String: bytes=65537, buf=4"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    EXPECT_TRUE(out_of_limit(decode<std::string>(hex(c.bytes)), c.msg)) << c.bytes;
    EXPECT_TRUE(cap->contains(LogLevel::Error, kRawTarget, c.msg)) << c.bytes;
  }
}

// Here the length is right and only the content is bad, which gives a different error from short
// input: a CryptoError with no origin, and nothing in the log.
TEST(TextTest, OnlyValidUtf8DecodesAndTheRefusalIsNotLogged) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"C3 A9", true},        // U+00E9
      {"E2 82 AC", true},     // U+20AC
      {"F0 9F 98 80", true},  // U+1F600
      {"F4 8F BF BF", true},  // U+10FFFF
      {"C3 28", false},       // bad continuation
      {"C0 AF", false},       // overlong '/'
      {"E0 80 AF", false},    // overlong, three bytes
      {"ED A0 80", false},    // surrogate U+D800
      {"F4 90 80 80", false},  // beyond U+10FFFF
      {"80", false},          // lone continuation
      {"E2 82", false},       // cut short
      {"F8 88 80 80 80", false},
      {"FF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto body = hex(c.text);
    // The longest body in the table is five bytes, so its length fits the low prefix byte and the
    // high one stays zero.
    std::vector<uint8_t> input{0x00, static_cast<uint8_t>(body.size())};
    input.insert(input.end(), body.begin(), body.end());
    ScopedCapture cap;
    auto r = decode<std::string>(input);
    if (c.valid) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(std::vector<uint8_t>(r->first.begin(), r->first.end()), body);
    } else {
      EXPECT_TRUE(fails_with(r, HalvoErrorCode::CryptoError, "ParseUtf8Error"));
      EXPECT_EQ(r.error().origin(), nullptr);
      EXPECT_TRUE(cap->entries().empty());
    }
  }
}

// ---- vectors ----

TEST(VectorTest, CountThenElements) {
  EXPECT_EQ(bytes_of(std::vector<uint32_t>{}), hex("00"));
  EXPECT_EQ(bytes_of(std::vector<uint16_t>{1, 0x0203}), hex("02 00 01 02 03"));
  EXPECT_EQ(bytes_of(std::vector<std::string>{"a", ""}), hex("02 00 01 61 00 00"));
  EXPECT_EQ(bytes_of(std::vector<uint8_t>{0xAA, 0xBB}), hex("02 AA BB"));

  // The top two bits of the first count byte tell the width of the count, which leaves six bits in
  // the one-byte form and makes 63 its maximum. 64 takes two bytes with 01 on top: 0x4000 + 64 is
  // 40 40.
  std::vector<uint8_t> sixty_four(64, 0x11);
  auto bytes = bytes_of(sixty_four);
  ASSERT_EQ(bytes.size(), 66u);
  EXPECT_EQ(bytes[0], 0x40);
  EXPECT_EQ(bytes[1], 0x40);
  auto back = decode<std::vector<uint8_t>>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first, sixty_four);

  auto strings = decode_hex<std::vector<std::string>>("02 00 01 61 00 00 EE");
  ASSERT_TRUE(strings.ok());
  EXPECT_EQ(strings->first, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(strings->second, hex("EE"));

  auto none = decode_hex<std::vector<uint32_t>>("00 EE");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(none->second, hex("EE"));
}

// Even an empty vector has a count byte to write or read, so an empty span is an error in both
// directions.
TEST(VectorTest, EmptyBufferAndEmptyInput) {
  EXPECT_TRUE(out_of_limit(encode(std::vector<uint32_t>{}, MutBytes()), "not enough buffer for vec"));
  EXPECT_TRUE(out_of_limit(encode(std::vector<uint8_t>{}, MutBytes()), "not enough buffer for vec"));
  EXPECT_TRUE(out_of_limit(decode<std::vector<uint32_t>>(ConstBytes()), "not enough buffer for vec"));
  EXPECT_TRUE(out_of_limit(decode<std::vector<uint8_t>>(ConstBytes()), "not enough buffer for vec"));
}

TEST(VectorTest, ShortBufferFailsInTheCountOrTheFirstElementThatDoesNotFit) {
  std::array<uint8_t, 8> buf{};
  // The count takes one byte and the first u32 four, so five bytes hold exactly one element and
  // the second one fails.
  EXPECT_TRUE(out_of_limit(encode(std::vector<uint32_t>{1, 2}, MutBytes(buf.data(), 5)),
                           "not enough buffer for u32"));
  // 64 elements need a two-byte count, so the u16 named here is the count and no element is
  // reached.
  EXPECT_TRUE(out_of_limit(encode(std::vector<uint8_t>(64), MutBytes(buf.data(), 1)),
                           "not enough buffer for u16"));
  EXPECT_TRUE(out_of_limit(encode(std::vector<uint8_t>(3), MutBytes(buf.data(), 3)),
                           "not enough buffer for u8"));
  // Three bytes remain after the count, and the message reports those, not the four passed in.
  EXPECT_TRUE(out_of_limit(encode(std::vector<std::string>{"abc"}, MutBytes(buf.data(), 4)),
                           "not enough buffer for String: bytes=5, buf=3"));
}

TEST(VectorTest, CountsAtAndBelowTheLimit) {
  // 2^32 fails before any element is read.
  EXPECT_TRUE(out_of_limit(decode<std::vector<uint8_t>>(hex("80 00 00 01 00 00 00 00 01 02")),
                           "vec len overflow"));
  EXPECT_TRUE(out_of_limit(decode<std::vector<std::string>>(hex("80 00 00 01 00 00 00 00")),
                           "vec len overflow"));
  // 2^32 - 1 passes the check and fails when the elements run out, without
  // setting aside room for four billion elements.
  const auto max_count = hex("80 00 00 00 FF FF FF FF 00 01 61");
  EXPECT_TRUE(out_of_limit(decode<std::vector<uint8_t>>(max_count), "not enough buffer for u8"));
  EXPECT_TRUE(out_of_limit(decode<std::vector<uint32_t>>(max_count), "not enough buffer for u32"));
  EXPECT_TRUE(out_of_limit(decode<std::vector<H256>>(max_count), "not enough buffer for H256"));
  EXPECT_TRUE(out_of_limit(decode<std::vector<std::string>>(max_count),
                           "not enough buffer for String: bytes=2, buf=0"));
  // The first inner vector reads 00 as an empty one. The second reads 01 as a count of one, and
  // its u64 finds a single byte left.
  EXPECT_TRUE(out_of_limit(decode<std::vector<std::vector<uint64_t>>>(max_count),
                           "not enough buffer for u64"));
}

TEST(VectorTest, ElementFailuresPassThrough) {
  EXPECT_TRUE(out_of_limit(decode<std::vector<uint8_t>>(hex("03 AA BB")), "not enough buffer for u8"));
  EXPECT_TRUE(out_of_limit(decode<std::vector<uint16_t>>(hex("02 00 01 00")), "not enough buffer for u16"));
  // 0x40 announces a two-byte count, so this message is about the count, unlike the line above,
  // where the second element is cut short.
  EXPECT_TRUE(out_of_limit(decode<std::vector<uint16_t>>(hex("40")), "not enough buffer for u16"));
  EXPECT_TRUE(fails_with(decode<std::vector<std::string>>(hex("01 00 01 FF")), HalvoErrorCode::CryptoError,
                         "ParseUtf8Error"));
}

// ---- byte payloads in one block ----

TEST(BytePayloadTest, Decode) {
  struct Ok {
    const char* bytes;
    const char* payload;
    const char* rest;
  };
  // Each input goes through decode_payload and through the general decode of BytePayload, which
  // have to agree on payload and, in the table below, on errors.
  for (const auto& c : {Ok{"00", "", ""}, Ok{"02 AA BB CC", "AA BB", "CC"}, Ok{"02 AA BB", "AA BB", ""}}) {
    SCOPED_TRACE(c.bytes);
    const auto input = hex(c.bytes);
    auto r = decode_payload(input);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, hex(c.payload));
    EXPECT_EQ(rest_of(r->second), hex(c.rest));
    auto wrapped = decode_hex<BytePayload>(c.bytes);
    ASSERT_TRUE(wrapped.ok());
    EXPECT_EQ(wrapped->first.data, hex(c.payload));
  }
  // For 03 AA BB the message names vec, while a plain byte vector reports u8 for the same input:
  // the payload is checked as one block, not element by element.
  const HexFailure bad[] = {
      {"", "not enough buffer for u8"},
      {"03 AA BB", "not enough buffer for vec"},
      {"40", "not enough buffer for u16"},
      // No 2^32 bound of its own: the length is checked against what is left.
      {"80 00 00 01 00 00 00 00 AA", "not enough buffer for vec"},
  };
  for (const auto& c : bad) {
    // One capture spans both calls, since short payloads, unlike short texts, must fail without a
    // log entry.
    ScopedCapture cap;
    EXPECT_TRUE(out_of_limit(decode_payload(hex(c.bytes)), c.msg)) << c.bytes;
    EXPECT_TRUE(out_of_limit(decode<BytePayload>(hex(c.bytes)), c.msg)) << c.bytes;
    EXPECT_TRUE(cap->entries().empty()) << c.bytes;
  }
}

TEST(BytePayloadTest, EncodeChecksRoomBeforeCopying) {
  const auto payload = hex("AA BB");
  std::array<uint8_t, 4> buf;
  // The fill value shows afterwards which bytes the encoder has touched.
  buf.fill(0xEE);
  auto r = encode_payload(payload, MutBytes(buf.data(), 3));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(buf, (std::array<uint8_t, 4>{0x02, 0xAA, 0xBB, 0xEE}));

  buf.fill(0xEE);
  // The length byte fits, which leaves one byte for a payload of two. The payload is refused as a
  // whole, so its first byte is not written either.
  EXPECT_TRUE(out_of_limit(encode_payload(payload, MutBytes(buf.data(), 2)), "not enough buffer for vec"));
  EXPECT_EQ(buf, (std::array<uint8_t, 4>{0x02, 0xEE, 0xEE, 0xEE}));  // only the length byte
  EXPECT_TRUE(out_of_limit(encode_payload(payload, MutBytes()), "not enough buffer for u8"));

  BytePayload p(hex("AA BB"));
  EXPECT_EQ(*measure(p), 3u);
  EXPECT_EQ(bytes_of(p), hex("02 AA BB"));
  EXPECT_EQ(bytes_of(BytePayload(std::vector<uint8_t>(64, 1))).size(), 66u);
}

TEST(BytePayloadTest, SameBytesAsTheByteVector) {
  // The sizes sit around the points where the length prefix gets wider: 63 and 64, and 16384, the
  // first value that needs more than fourteen bits.
  for (size_t n : {0u, 1u, 63u, 64u, 16384u}) {
    std::vector<uint8_t> data(n, 0x5A);
    EXPECT_EQ(bytes_of(BytePayload(data)), bytes_of(data)) << n;
  }
}

// ---- pairs ----

TEST(PairTest, FirstThenSecond) {
  using Keys = std::pair<uint8_t, std::vector<uint16_t>>;
  // A pair adds no count or separator of its own: 02 is the first half, and 01 00 05 is a vector
  // with one u16.
  Keys keys{2, {5}};
  EXPECT_EQ(*measure(keys), 1 + *measure(keys.second));
  EXPECT_EQ(bytes_of(keys), hex("02 01 00 05"));
  auto back = decode_hex<Keys>("02 01 00 05");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first, keys);
  EXPECT_TRUE(out_of_limit(decode<Keys>(ConstBytes()), "not enough buffer for u8"));
  EXPECT_TRUE(out_of_limit(decode<Keys>(hex("01")), "not enough buffer for vec"));
}

// ---- maps ----

using TextMap = std::unordered_map<std::string, uint32_t>;

TEST(MapTest, HashMapWritesKeysInByteOrderWhateverTheInsertionOrder) {
  // A count comes first, then key and value of each entry. Keys are ordered by their content, not
  // by their encoded form: "ab" comes before "b" although its length prefix 00 02 is the larger
  // one.
  const auto expect = hex("03  00 01 61 00 00 00 01  00 02 61 62 00 00 00 03  00 01 62 00 00 00 02");
  const std::vector<std::vector<std::pair<std::string, uint32_t>>> orders = {
      {{"b", 2}, {"a", 1}, {"ab", 3}},
      {{"ab", 3}, {"b", 2}, {"a", 1}},
      {{"a", 1}, {"ab", 3}, {"b", 2}},
  };
  // An unordered_map iterates in no specified order, so equal maps give equal bytes only if the
  // encoder sorts the keys.
  for (const auto& order : orders) {
    TextMap m;
    for (const auto& [k, v] : order) m.emplace(k, v);
    EXPECT_EQ(*measure(m), expect.size());
    EXPECT_EQ(bytes_of(m), expect);
  }
  // Bytes compare unsigned: U+00E9 (C3 A9) sorts after 'z'.
  TextMap wide{{"\xC3\xA9", 1}, {"z", 2}};
  EXPECT_EQ(bytes_of(wide), hex("02  00 01 7A 00 00 00 02  00 02 C3 A9 00 00 00 01"));
  // std::string compares its characters as unsigned, so the ordered map arrives at the same order
  // by itself.
  std::map<std::string, uint32_t> ordered(wide.begin(), wide.end());
  EXPECT_EQ(bytes_of(ordered), bytes_of(wide));
}

TEST(MapTest, LaterDuplicateKeyReplacesTheEarlierOne) {
  // Two entries share the key "k" (6B), with values 1 and 2. Decoding accepts this and keeps the
  // last value, so encoding again writes a count of 1.
  const auto input = hex("02  00 01 6B 00 00 00 01  00 01 6B 00 00 00 02");
  auto hashed = decode<TextMap>(input);
  ASSERT_TRUE(hashed.ok());
  EXPECT_EQ(hashed->first, (TextMap{{"k", 2}}));
  EXPECT_EQ(bytes_of(hashed->first), hex("01 00 01 6B 00 00 00 02"));
  auto ordered = decode<std::map<std::string, uint32_t>>(input);
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->first, (std::map<std::string, uint32_t>{{"k", 2}}));
}

TEST(MapTest, OutOfOrderInputReEncodesInOrder) {
  using Hub = std::map<uint16_t, uint8_t>;
  // Decoding does not insist on sorted keys: 0x100 comes before 5 here. Encoding again puts 5
  // first, and the big-endian bytes 00 05 and 01 00 then ascend as well.
  auto r = decode_hex<Hub>("02  01 00 07  00 05 08  EE");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, (Hub{{5, 8}, {0x100, 7}}));
  EXPECT_EQ(r->second, hex("EE"));
  EXPECT_EQ(bytes_of(r->first), hex("02  00 05 08  01 00 07"));
}

TEST(MapTest, DecodeFailuresPassThrough) {
  // Text key, u32 value.
  const HexFailure text_cases[] = {
      {"", "not enough buffer for u8"},
      {"01 00 01 61 00 00 00", "not enough buffer for u32"},
      {"03  00 01 61 00 00 00 01  00 01 62 00 00 00 02", "not enough buffer for String: bytes=2, buf=0"},
      {"BF FF FF FF FF FF FF FF 00 01 61 00 00 00 01", "not enough buffer for String: bytes=2, buf=0"},
  };
  // The last case announces 2^62 - 1 entries. Unlike a vector, a map does not refuse such a count
  // up front: it reads the one entry present and fails on the second key.
  for (const auto& c : text_cases) {
    EXPECT_TRUE(out_of_limit(decode<TextMap>(hex(c.bytes)), c.msg)) << c.bytes;
    EXPECT_TRUE(out_of_limit(decode<std::map<std::string, uint32_t>>(hex(c.bytes)), c.msg)) << c.bytes;
  }
  // u16 key, H256 value: the input ends one byte into a key.
  using Hub = std::map<uint16_t, H256>;
  EXPECT_TRUE(out_of_limit(decode<Hub>(hex("01 00")), "not enough buffer for u16"));
  // Now the key 00 01 is whole, and the single byte AA is all that is left for the value.
  EXPECT_TRUE(out_of_limit(decode<Hub>(hex("01 00 01 AA")), "not enough buffer for H256"));
}

TEST(MapTest, EncodeLeavesTheEmptyBufferToTheCount) {
  EXPECT_EQ(bytes_of(TextMap{}), hex("00"));
  EXPECT_EQ(bytes_of(std::map<uint16_t, uint8_t>{}), hex("00"));
  // The message names u8, the count byte, where an empty buffer for a vector is reported as vec.
  EXPECT_TRUE(out_of_limit(encode(TextMap{}, MutBytes()), "not enough buffer for u8"));
  EXPECT_TRUE(out_of_limit(encode(std::map<uint16_t, uint8_t>{}, MutBytes()), "not enough buffer for u8"));
  std::array<uint8_t, 5> buf{};
  // The count takes one byte and the key "a" three, which leaves one of the five for a u32.
  EXPECT_TRUE(out_of_limit(encode(TextMap{{"a", 1}}, MutBytes(buf)), "not enough buffer for u32"));
}

// ---- sets ----

H256 id_with_first(uint8_t first, uint8_t fill) {
  H256 h;
  h.bytes.fill(fill);
  h.bytes[0] = first;
  return h;
}

TEST(SetTest, AscendingOrderAndDuplicatesDropped) {
  // The high id is listed first and the low one has the larger tail, so the expected order has to
  // come from the first byte, compared as unsigned: as a signed char, 0x80 would be negative and
  // sort first.
  const H256 high = id_with_first(0x80, 0x00);
  const H256 low = id_with_first(0x01, 0xFF);
  std::set<H256> ids{high, low};
  auto bytes = bytes_of(ids);
  // One count byte and two ids of 32 bytes each, so the second id starts at index 33.
  ASSERT_EQ(bytes.size(), 65u);
  EXPECT_EQ(bytes[0], 0x02);
  EXPECT_EQ(bytes[1], 0x01);   // the 0x01 id first
  EXPECT_EQ(bytes[33], 0x80);

  // The same id twice is accepted on decoding and kept once, so encoding again gives a count of 1
  // and 33 bytes.
  std::vector<uint8_t> twice{0x02};
  for (int i = 0; i < 2; ++i) twice.insert(twice.end(), high.bytes.begin(), high.bytes.end());
  auto r = decode<std::set<H256>>(twice);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, std::set<H256>{high});
  EXPECT_EQ(bytes_of(r->first).size(), 33u);
  EXPECT_EQ(bytes_of(r->first)[0], 0x01);

  auto small = decode_hex<std::set<uint8_t>>("03 05 01 05 EE");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->first, (std::set<uint8_t>{1, 5}));
  EXPECT_EQ(small->second, hex("EE"));
  EXPECT_EQ(bytes_of(small->first), hex("02 01 05"));
}

TEST(SetTest, AbsentOptionalSortsFirst) {
  using Item = std::pair<std::optional<uint8_t>, std::optional<uint8_t>>;
  // An optional writes 00 when absent, and 01 before its value when present. An absent one sorts
  // below any value, so the order is (none, 9), (1, none), (1, 0).
  std::set<Item> items{{1, std::nullopt}, {std::nullopt, 9}, {1, 0}};
  EXPECT_EQ(bytes_of(items), hex("03  00 01 09  01 01 00  01 01 01 00"));
}

TEST(SetTest, DecodeFailuresPassThrough) {
  EXPECT_TRUE(out_of_limit(decode<std::set<H256>>(ConstBytes()), "not enough buffer for u8"));
  EXPECT_TRUE(out_of_limit(decode<std::set<H256>>(hex("02 00")), "not enough buffer for H256"));
  // A huge count is not refused for a set either: 00 01 is read as one element, and the next one
  // finds no input.
  EXPECT_TRUE(out_of_limit(decode<std::set<uint16_t>>(hex("BF FF FF FF FF FF FF FF 00 01")),
                           "not enough buffer for u16"));
  EXPECT_TRUE(out_of_limit(encode(std::set<uint8_t>{}, MutBytes()), "not enough buffer for u8"));
}

}  // namespace
}  // namespace tolm_base::codec::raw
