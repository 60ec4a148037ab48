/*
 * Runs the text codecs against fixed tables of input and expected output. Base58 is checked in
 * both directions, with its error positions and its length limit; base36, hex and UTF-8 follow
 * with their own edge cases. Most inputs are written as hex and turned into bytes by from_hex, so
 * those tests depend on hex_decode working. Loops stream the row into a failure message to show
 * which one broke.
 */
#include "tolm_base/base/text_codec.h"

#include <gtest/gtest.h>

namespace {

namespace text = tolm_base::base::text;
using Bytes = std::vector<uint8_t>;

// Dereferences the result unchecked, so the tables must hold valid hex of even length.
Bytes from_hex(std::string_view h) { return *text::hex_decode(h); }

struct Base58Row {
  const char* hex;
  const char* b58;
};

// Published base58 vectors with the Bitcoin alphabet.
const Base58Row kBase58Rows[] = {
    {"", ""},
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"572e4794", "3EFU7m"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"10c8511e", "Rt5zm"},
    {"00000000000000000000", "1111111111"},
};

TEST(Base58Test, EncodesAndDecodesKnownVectors) {
  for (const auto& row : kBase58Rows) {
    Bytes bytes = from_hex(row.hex);
    EXPECT_EQ(text::base58_encode(bytes), row.b58) << row.hex;
    // 64 bytes is more than any row decodes to, so the limit plays no part here.
    auto back = text::base58_decode(row.b58, 64);
    ASSERT_TRUE(back) << row.b58;
    EXPECT_FALSE(back->too_long);
    EXPECT_EQ(back->bytes, bytes) << row.b58;
  }
}

TEST(Base58Test, ReportsTheFirstBadCharacterAndItsPosition) {
  struct Row {
    const char* text;
    char ch;
    size_t index;
    const char* debug;
  };
  const Row rows[] = {
      {"0abc", '0', 0, "InvalidBase58Character('0', 0)"},
      {"abOc", 'O', 2, "InvalidBase58Character('O', 2)"},
      {"abcI", 'I', 3, "InvalidBase58Character('I', 3)"},
      {"a l", ' ', 1, "InvalidBase58Character(' ', 1)"},
  };
  for (const auto& row : rows) {
    text::Base58Error err;
    EXPECT_FALSE(text::base58_decode(row.text, 64, &err)) << row.text;
    EXPECT_EQ(err.kind, text::Base58Error::InvalidCharacter);
    EXPECT_EQ(err.character, row.ch);
    EXPECT_EQ(err.index, row.index);
    EXPECT_EQ(err.debug_string(), row.debug);
  }
  text::Base58Error high;
  // 0xFF is negative where char is signed, so this exercises the table lookup with a high byte and
  // the escaped form in the message.
  EXPECT_FALSE(text::base58_decode("a\xff", 64, &high));
  EXPECT_EQ(high.debug_string(), "InvalidBase58Character('\\xff', 1)");
}

TEST(Base58Test, StopsAtTheLimitButStillReportsLaterBadCharacters) {
  // Far more digits than 32 bytes can hold, so decoding has to stop early and report too_long
  // instead of an error.
  std::string long_text(100000, 'z');
  auto r = text::base58_decode(long_text, 32);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->too_long);
  // Forty '1' digits stand for forty zero bytes, which exceeds 32 although the number itself is
  // zero.
  std::string ones(40, '1');
  auto z = text::base58_decode(ones, 32);
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->too_long);
  // A bad character at the very end turns the outcome from too_long into no result at all, which
  // shows that validation covers the full text.
  long_text.back() = '0';
  EXPECT_FALSE(text::base58_decode(long_text, 32));
}

TEST(Base36Test, DecodesDigitsLeadingZerosAndEitherCase) {
  struct Row {
    const char* text;
    Bytes bytes;
  };
  // Each leading '0' yields one zero byte: "0" gives one and "00" two, while "07ps" puts one in
  // front of 27 10.
  const Row rows[] = {
      {"", {}},
      {"0", {0x00}},
      {"00", {0x00, 0x00}},
      {"z", {35}},
      {"10", {36}},
      {"7ps", {0x27, 0x10}},  // 7*1296 + 25*36 + 28 = 10000
      {"7PS", {0x27, 0x10}},
      {"07ps", {0x00, 0x27, 0x10}},
  };
  for (const auto& row : rows) {
    auto r = text::base36_decode(row.text, 64);
    ASSERT_TRUE(r) << row.text;
    EXPECT_EQ(r->bytes, row.bytes) << row.text;
  }
  EXPECT_FALSE(text::base36_decode("12-3", 64));
  // The letter is not ASCII, so its bytes match none of the digit ranges.
  EXPECT_FALSE(text::base36_decode("é", 64));
}

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(text::hex_encode(Bytes{0x00, 0xAB, 0x5F, 0xFF}), "00ab5fff");
  EXPECT_EQ(*text::hex_decode("00aB5fFF"), (Bytes{0x00, 0xAB, 0x5F, 0xFF}));
  // Empty text is valid and gives no bytes; it must not be mistaken for a failure.
  EXPECT_EQ(*text::hex_decode(""), Bytes{});
}

TEST(HexTest, FaultsNameTheirKind) {
  struct Row {
    const char* text;
    const char* message;
  };
  // Positions count characters and not byte pairs: in "00 1" the space is at 2, the first digit of
  // the second pair.
  const Row rows[] = {
      {"abc", "Odd number of digits"},
      {"zz0", "Odd number of digits"},  // the length is checked first
      {"0g", "Invalid character 'g' at position 1"},
      {"x0", "Invalid character 'x' at position 0"},
      {"00 1", "Invalid character ' ' at position 2"},
  };
  for (const auto& row : rows) {
    text::HexError err;
    EXPECT_FALSE(text::hex_decode(row.text, &err)) << row.text;
    EXPECT_EQ(err.message(), row.message) << row.text;
  }
}

}  // namespace

namespace {

// Carries the bytes as hex because many rows are malformed on purpose; what names the case in a
// failure message.
struct Utf8Row {
  const char* hex;
  bool valid;
  const char* what;
};

// Valid rows sit right beside invalid ones at the limits: ed9fbf is the last form before the
// surrogates and eda080 the first surrogate, while f48fbfbf is the last code point and f4908080
// the one after it.
const Utf8Row kUtf8Rows[] = {
    {"", true, "empty"},
    {"6162", true, "ascii"},
    {"c3a9", true, "e acute"},
    {"e282ac", true, "euro sign"},
    {"f09f9880", true, "U+1F600"},
    {"f48fbfbf", true, "U+10FFFF"},
    {"ed9fbf", true, "U+D7FF, below the surrogates"},
    {"ee8080", true, "U+E000, above the surrogates"},
    {"80", false, "lone continuation"},
    {"c3", false, "truncated two-byte form"},
    {"e282", false, "truncated three-byte form"},
    {"c080", false, "overlong NUL"},
    {"c1bf", false, "overlong two-byte form"},
    {"e080af", false, "overlong three-byte form"},
    {"f08fbfbf", false, "overlong four-byte form"},
    {"eda080", false, "surrogate"},
    {"f4908080", false, "past U+10FFFF"},
    {"f5808080", false, "lead byte F5"},
    {"c328", false, "ASCII where a continuation belongs"},
    {"ff", false, "FF"},
    // The eight-byte ASCII skip must stop at a bad byte in any position.
    {"61616161616161616161616161616180", false, "bad byte after two ASCII words"},
    {"6161616161616180616161616161616161", false, "bad byte inside the first word"},
    {"616161616161616161616161616161c3a9", true, "ASCII words, then e acute"},
};

TEST(Utf8Test, AcceptsWellFormedTextOnly) {
  for (const auto& r : kUtf8Rows) {
    Bytes b = from_hex(r.hex);
    std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(text::is_valid_utf8(s), r.valid) << r.what;
    // The byte-span overload must agree with the string_view one on every row.
    EXPECT_EQ(text::is_valid_utf8(std::span<const uint8_t>(b)), r.valid) << r.what;
  }
}

TEST(Utf8Test, LossyFormReplacesEachBadByte) {
  EXPECT_EQ(text::lossy_utf8("a\xC3\xA9z"), "a\xC3\xA9z");
  // The truncated form is one bad byte; the next byte is judged on its own.
  EXPECT_EQ(text::lossy_utf8("\xC3" "a"), "\xEF\xBF\xBD" "a");
  // ED may not be followed by A0, so it is replaced alone; A0 and 80 are then lone continuation
  // bytes, which makes three replacements for three bytes.
  EXPECT_EQ(text::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(text::utf8_sequence_length("\xF0\x9F\x98\x80", 0), 4u);
  // Starts at index 1, on a continuation byte, which cannot begin a sequence even though the text
  // before it is fine.
  EXPECT_EQ(text::utf8_sequence_length("a\x80", 1), 0u);
}

}  // namespace
