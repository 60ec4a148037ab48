/*
 * Checks chunk ids against written-out values: the byte layout, both text forms, the raw codec,
 * and the state numbers and names. The same id of "abc" appears as hex, base58 and base36, so each
 * conversion is tested against a constant and not just against its inverse. Failures are compared
 * by code or message, and a ScopedCapture shows which of them are also logged.
 */
#include "tolm_base/objects/chunk_id.h"

#include <gtest/gtest.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"

namespace {

using tolm_base::ChunkId;
using tolm_base::ChunkState;
using tolm_base::HalvoErrorCode;
using tolm_base::HashValue;
using tolm_base::ObjectTypeCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
namespace chunk = tolm_base::objects::chunk;
namespace raw = tolm_base::codec::raw;
namespace text = tolm_base::base::text;
using Bytes = std::vector<uint8_t>;
constexpr std::string_view kTarget = "tolm_base::objects::chunk";

// Dereferences the result unchecked, so it is meant for hex literals known to be valid.
Bytes chunk_hex(std::string_view h) { return *text::hex_decode(h); }
Bytes bytes_of(const ChunkId& id) { return {id.as_array().begin(), id.as_array().end()}; }

// The chunk id of "abc", worked out from the layout and SHA-256("abc").
constexpr std::string_view kAbcHex = "5c03000000ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff";
// 44 characters, so from_str takes its base58 branch; the 50 of the next constant lead to base36.
constexpr std::string_view kAbcB58 = "7CBAMytVFPBQgXTBsDpW3ayCFqSAt7uCsH79TrN7aXuQ";
constexpr std::string_view kAbcB36 = "2ak3vhc92c9fk5k2awkxozryuajssb4itz6b6ndvbgi7hhu9kv";

// The expected hex splits into 5c for the type, 03000000 for length 3 in little-endian order, and
// the first 27 bytes of the hash.
TEST(ChunkIdTest, CalculateLaysOutTypeLengthAndHash) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  auto id = ChunkId::calculate(abc);
  ASSERT_TRUE(id);
  EXPECT_EQ(bytes_of(*id), chunk_hex(kAbcHex));
  EXPECT_EQ(id->len(), 3u);
  EXPECT_EQ(id->object_id().obj_type_code(), ObjectTypeCode::Chunk);
  EXPECT_EQ(id->object_id().object_category(), 0);
  EXPECT_EQ(id->to_string(), kAbcB58);
  EXPECT_EQ(id->debug_string(), "ChunkId: " + std::string(kAbcB58));

  // Empty data is a valid chunk: length 0 and the hash of no bytes.
  auto empty = ChunkId::calculate({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(bytes_of(*empty), chunk_hex("5c00000000e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca49599"));
}

TEST(ChunkIdTest, LengthIsLittleEndian) {
  // 16909060 is 0x01020304, four different bytes, so any swap in their order would show. The 54
  // zeros are the 27 hash bytes of a default HashValue.
  ChunkId id = ChunkId::create(HashValue(), 16909060);
  EXPECT_EQ(id.len(), 16909060u);
  EXPECT_EQ(bytes_of(id), chunk_hex("5c04030201" + std::string(54, '0')));
}

TEST(ChunkIdTest, CalculateRefusesDataBeyondTheLengthField) {
  // The length is checked before any byte is read.
  static const uint8_t one = 0;
  // The span claims 4294967296 bytes, one more than a uint32_t can hold, over a single real byte;
  // reading on would run out of bounds.
  raw::ConstBytes huge(&one, size_t{1} << 32);
  ScopedCapture cap;
  auto r = ChunkId::calculate(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "ChunkId::calculate/len error: 4294967296 bytes"));
}

TEST(ChunkIdTest, FromStrReadsBothForms) {
  for (std::string_view s : {kAbcB58, kAbcB36}) {
    auto r = ChunkId::from_str(s);
    ASSERT_TRUE(r) << s << " " << r.error().to_string();
    EXPECT_EQ(bytes_of(*r), chunk_hex(kAbcHex));
  }
  // Any 32 bytes are a chunk id, whatever byte 0 says.
  auto other = ChunkId::from_str("29MvzRLSCDR8wm3ZeaXbDkftQAc719jQvkF6ZKGvFgEs");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->as_array()[0], 0x11);
}

TEST(ChunkIdTest, FromStrFailuresAreParseErrors) {
  struct Row {
    std::string text;
    std::string message;
    bool logged;
  };
  // 50 characters, the last one outside base36, to reach the decode error of that branch.
  std::string b36_bad = std::string(49, 'a') + "_";
  // 33 bytes that start with 0x01 make 44 base58 characters, clear of the 49 and 50 that select
  // base36.
  std::vector<uint8_t> bytes33(33, 0);
  bytes33[0] = 1;
  const std::string b58_33 = tolm_base::base::text::base58_encode(bytes33);
  // The flag separates two kinds of failure: text that cannot be decoded is logged, while text
  // that decodes to a wrong length is only returned. Long texts are quoted up to 256 characters.
  // In base58 each leading '1' is a zero byte, so 1025 of them land just past the reporting bound.
  const Row rows[] = {
      {"0abc", "convert base58 str to chunk id failed, str:0abc, InvalidBase58Character('0', 0)", true},
      {"4uQeVj5tqViQh7yWWGStvkEG1Zmhx6uasJtWCJziofL",
       "convert base58 str to chunk id failed, str's len not matched:4uQeVj5tqViQh7yWWGStvkEG1Zmhx6uasJtWCJziofL, "
       "len:31",
       false},
      {b36_bad,
       "convert base36 str to chunk id failed, str:" + b36_bad + ", \"err: (InvalidFormat, convert string to base36 "
       "error! " + b36_bad + ", Failed to decode the given data, None)\"",
       true},
      {std::string(49, '0'),
       "convert base36 str to chunk id failed, str's len not matched:" + std::string(49, '0') + ", len:49", false},
      // 33 bytes: 0x01 and 32 zero bytes, in base58.
      {b58_33, "convert base58 str to chunk id failed, str's len not matched:" + b58_33 + ", len:33", false},
      // Decoded lengths are given up to 1024 bytes; a longer text's is not.
      {std::string(1025, '1'),
       "convert base58 str to chunk id failed, str's len not matched:" + std::string(256, '1') +
           "...(cut, 1025 bytes), len:more than 1024",
       false},
      {std::string(600, '0') + "!",
       "convert base58 str to chunk id failed, str:" + std::string(256, '0') +
           "...(cut, 601 bytes), InvalidBase58Character('0', 0)",
       true},
  };
  for (const auto& row : rows) {
    // A new capture for each row keeps an earlier message from satisfying a later check.
    ScopedCapture cap;
    auto r = ChunkId::from_str(row.text);
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::ParseError);
    EXPECT_EQ(r.error().msg(), row.message);
    EXPECT_EQ(cap->contains(LogLevel::Error, kTarget, row.message), row.logged) << row.text;
  }
}

TEST(ChunkIdTest, RawCodecIsTheBareBytes) {
  Bytes in = chunk_hex(kAbcHex);
  auto d = raw::decode<ChunkId>(in);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->second.empty());
  EXPECT_EQ(*raw::to_vec(d->first), in);
  // One byte short of an id, used for both directions.
  Bytes small(31);
  auto e = d->first.raw_encode(small, std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg(), "not enough buffer for encode ChunkId, except=32, got=31");
  auto s = raw::decode<ChunkId>(small);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(s.error().msg(), "not enough buffer for decode ChunkId, except=32, got=31");
}

TEST(ChunkStateTest, NumbersAndNames) {
  const std::pair<uint8_t, const char*> rows[] = {{0, "Unknown"}, {1, "NotFound"}, {2, "Pending"},
                                                  {3, "OnAir"},   {4, "Ready"},    {5, "Ignore"}};
  for (const auto& [v, name] : rows) {
    auto s = chunk::chunk_state_try_from_u8(v);
    ASSERT_TRUE(s);
    EXPECT_EQ(chunk::as_u8(*s), v);
    EXPECT_EQ(chunk::debug_name(*s), name);
  }
  // 6 is the first number past Ignore.
  ScopedCapture cap;
  auto bad = chunk::chunk_state_try_from_u8(6);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_EQ(bad.error().msg(), "unknown chunk-state: 6");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "unknown chunk-state: 6"));
}

}  // namespace
