/*
 * Checks hashing, text parsing and the raw codec of the hash value against fixed answers, with the
 * digests of the empty input and of "abc" as shared reference points. Failure cases compare the
 * exact message, and several also compare the error code and whether the error was logged. For the
 * log checks a ScopedCapture is opened before the call and queried after it. Rewording a message
 * or changing which failures are logged therefore breaks these tests.
 */
#include "tolm_base/crypto/hash_value.h"

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"

namespace {

using tolm_base::hash_data;
using tolm_base::HalvoErrorCode;
using tolm_base::HashValue;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
namespace raw = tolm_base::codec::raw;
// Log lookups go by this text, so it has to equal the target the hash code logs under.
constexpr std::string_view kTarget = "tolm_base::crypto::hash";

constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The result borrows the text's memory, which must outlive it; the callers here pass string
// literals.
raw::ConstBytes bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(HashValueTest, HashesKnownInputs) {
  EXPECT_EQ(hash_data(bytes_of("")).to_hex_string(), kEmptySha);
  // A default value is 32 zero bytes, which must not be mistaken for the digest of empty input.
  EXPECT_NE(hash_data(bytes_of("")), HashValue());
  EXPECT_EQ(hash_data(bytes_of("abc")).to_hex_string(), kAbcSha);
  EXPECT_EQ(fmt::format("{}", hash_data(bytes_of("abc"))), kAbcSha);
  EXPECT_EQ(HashValue().debug_string(), "HashValue: " + std::string(64, '0'));
}

TEST(HashValueTest, PiecewiseHashingMatchesTheKnownDigests) {
  tolm_base::crypto::hash::Sha256 h;
  // Finishing without an update gives the digest of no data, and leaves the hasher ready for the
  // pieces below.
  EXPECT_EQ(h.finish().to_hex_string(), kEmptySha);
  // In pieces, an empty one among them; finish starts over.
  h.update(bytes_of("a"));
  // Takes the branch in update that skips the library call and must leave the digest unchanged.
  h.update(bytes_of(""));
  h.update(bytes_of("bc"));
  EXPECT_EQ(h.finish().to_hex_string(), kAbcSha);
  // The context moves along, already restarted by the last finish, so the new owner begins a fresh
  // digest.
  auto moved = std::move(h);
  moved.update(bytes_of("abc"));
  EXPECT_EQ(moved.finish().to_hex_string(), kAbcSha);
}

TEST(HashValueTest, FromStrReadsItsOwnTextsInBothForms) {
  HashValue h = hash_data(bytes_of("abc"));
  auto hex = HashValue::from_str(h.to_string());
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, h);
  // The base58 form of the same digest, computed apart.
  auto b58 = HashValue::from_str("DYu3G8aGTMBW1WrTw76zxQJQU4DHLw9MLyy7peG4LKkY");
  ASSERT_TRUE(b58) << b58.error().to_string();
  EXPECT_EQ(*b58, h);
  // Hex digits are read in either case, though the value itself prints in lower case.
  auto upper = HashValue::from_hex_string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, h);
}

TEST(HashValueTest, TextFailuresCarryTheirMessages) {
  struct Row {
    std::string text;
    HalvoErrorCode::Kind code;
    std::string message;
    // Compared for equality below, so a row marked false also fails when its message does get
    // logged.
    bool logged;
  };
  // 63 good digits and one bad keep the length at 64, which selects the hex reader; the bad digit
  // sits at position 63, counted from zero.
  std::string with_g = std::string(kAbcSha.substr(0, 63)) + "g";
  const Row rows[] = {
      // 64 characters are hex only, even when they would be valid base58.
      {with_g, HalvoErrorCode::InvalidFormat,
       "invalid hash value hex string: " + with_g + ", Invalid character 'g' at position 63", true},
      // Other lengths are base58 only, even when they would be valid hex.
      {std::string(62, 'a'), HalvoErrorCode::InvalidFormat,
       "convert base58 str to hashvalue failed, len unmatch: str=" + std::string(62, 'a'), false},
      {std::string(66, 'a'), HalvoErrorCode::InvalidFormat,
       "convert base58 str to hashvalue failed, len unmatch: str=" + std::string(66, 'a'), false},
      {"abc0", HalvoErrorCode::InvalidFormat,
       "convert base58 str to hashvalue failed, str=abc0, InvalidBase58Character('0', 3)", true},
      {"1", HalvoErrorCode::InvalidFormat, "convert base58 str to hashvalue failed, len unmatch: str=1", false},
  };
  for (const auto& row : rows) {
    // A new capture for each row keeps an entry of an earlier row from satisfying a later one.
    ScopedCapture cap;
    auto r = HashValue::from_str(row.text);
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error().code(), row.code) << row.text;
    EXPECT_EQ(r.error().msg(), row.message);
    EXPECT_EQ(cap->contains(LogLevel::Error, kTarget, row.message), row.logged) << row.text;
  }
}

TEST(HashValueTest, HexStringOfWrongByteCountFailsAsInvalidData) {
  // Valid digits of an even count decode, to 31 and 33 bytes, and fail only at the length check;
  // that is why the code is InvalidData and not InvalidFormat.
  for (size_t n : {62u, 66u}) {
    auto r = HashValue::from_hex_string(std::string(n, '1'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
    EXPECT_EQ(r.error().msg(), fmt::format("HashValue expected bytes of length 32 but it was {}", n / 2));
  }
  // Three digits do not pair up into bytes, so this one already fails in the decoder.
  auto odd = HashValue::from_hex_string("abc");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().msg(), "invalid hash value hex string: abc, Odd number of digits");
}

TEST(HashValueTest, Base58OfWrongLengthIsNotLogged) {
  // Both texts are valid base58 but do not decode to 32 bytes; the capture must stay empty, not
  // merely lack this message.
  for (const char* s : {"4uQeVj5tqViQh7yWWGStvkEG1Zmhx6uasJtWCJziofL", "2K3n5t4wSaF5mj27Tw9vStXWLWyRjjiH5Cp3CFLpKVCr1c"}) {
    ScopedCapture cap;
    auto r = HashValue::from_base58(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg(), std::string("convert base58 str to hashvalue failed, len unmatch: str=") + s);
    EXPECT_TRUE(cap->entries().empty());
  }
}

TEST(HashValueTest, SliceConversionsCheckTheLength) {
  std::vector<uint8_t> ok(32, 7);
  EXPECT_TRUE(HashValue::try_from_slice(ok));
  // Empty, one byte short and one byte over: the length must match exactly, with no padding or
  // cutting.
  for (size_t n : {0u, 31u, 33u}) {
    ScopedCapture cap;
    auto r = HashValue::try_from_vec(std::vector<uint8_t>(n, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
    auto msg = fmt::format("HashValue expected bytes of length 32 but it was {}", n);
    EXPECT_EQ(r.error().msg(), msg);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, msg));
  }
}

TEST(HashValueTest, RawCodecIsTheBareBytes) {
  HashValue h = hash_data(bytes_of("abc"));
  // The filler shows that encoding writes 32 of the 40 bytes and leaves the remaining 8 alone.
  std::vector<uint8_t> buf(40, 0xEE);
  auto rest = h.raw_encode(buf, std::nullopt);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 32), *h.to_vec());
  EXPECT_EQ(buf[32], 0xEE);

  std::vector<uint8_t> small(31, 0xEE);
  {
    ScopedCapture cap;
    auto r = h.raw_encode(small, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), "not enough buffer for encode HashValue, except=32, got=31");
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, r.error().msg()));
  }
  // A refused encode must not have written part of the value.
  EXPECT_EQ(small, std::vector<uint8_t>(31, 0xEE));

  // Reads back the 40-byte buffer from above: 32 bytes become the value and 8 are handed back.
  auto d = raw::decode<HashValue>(buf);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, h);
  EXPECT_EQ(d->second.size(), 8u);
  auto short_in = raw::decode<HashValue>(small);
  ASSERT_FALSE(short_in);
  EXPECT_EQ(short_in.error().msg(), "not enough buffer for decode HashValue, except=32, got=31");
  EXPECT_EQ(raw::raw_bytes<HashValue>(), 32u);
}

}  // namespace
