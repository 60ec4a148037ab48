// The chain order data record against byte vectors written out from the
// message table: presence rules, key bytes, decode refusals and skips.
#include <gtest/gtest.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"
#include "zel_rivo_revev/zel/zel_contract_data.h"

namespace zel_rivo_revev::zel {
namespace {

using Bytes = std::vector<uint8_t>;

// Spaces only help the reader and are dropped before decoding. Text that does not decode yields an
// empty vector, which reads as a record with nothing set.
Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact += c;
  }
  auto b = tolm_base::base::text::hex_decode(compact);
  return b ? *b : Bytes{};
}

// Leaves a space after each byte, so that more bytes can be appended directly, as where chunk_size
// follows a root.
std::string rep(std::string_view byte, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += std::string(byte) + " ";
  return out;
}

HashValue filled_hash(uint8_t fill) {
  HashValue::Bytes b;
  b.fill(fill);
  return HashValue(b);
}

// Runs each row both ways: record to exact bytes, and bytes back to an equal record. The varints
// can be checked by hand: 80 80 80 02 is 2 shifted left by 21, or 4194304, and 80 80 04 is 4
// shifted left by 14, or 65536.
TEST(ZELContractDataTest, EncodesByTheMessageTable) {
  const struct {
    const char* name;
    ZELContractData record;
    std::string bytes;
  } cases[] = {
      {"empty", {}, ""},
      {"order_only", {"12", "", std::nullopt, std::nullopt}, "0A 02 31 32"},
      {"account_only", {"", "miner1", std::nullopt, std::nullopt}, "12 06 6D 69 6E 65 72 31"},
      {"chunk_size_zero_is_written", {"", "", std::nullopt, 0u}, "20 00"},
      {"chunk_size_4mib", {"", "", std::nullopt, 4194304u}, "20 80 80 80 02"},
      {"root", {"", "", filled_hash(0xAB), std::nullopt}, "1A 20 " + rep("AB", 32)},
      {"all_four_in_order", {"7", "m", filled_hash(0x01), 65536u},
       "0A 01 37 12 01 6D 1A 20 " + rep("01", 32) + "20 80 80 04"},
  };
  for (const auto& c : cases) {
    auto v = c.record.to_vec();
    ASSERT_TRUE(v.ok()) << c.name;
    EXPECT_EQ(*v, hex(c.bytes)) << c.name;
    EXPECT_EQ(*c.record.raw_measure(), hex(c.bytes).size()) << c.name;
    auto d = ZELContractData::raw_decode(hex(c.bytes));
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().to_string();
    EXPECT_EQ(d->first, c.record) << c.name;
    // Nothing may be left over, as these bytes are already in the form the encoder writes and
    // measure the same after decoding.
    EXPECT_TRUE(d->second.empty()) << c.name;
  }
}

// In the first row, 08 01 stands inside group 9 (4B to 4C) and is skipped with it; at the top
// level it would be refused as an order_id of wire type 0. The varint in the last row is 2^32 + 1,
// whose low 32 bits are 1.
TEST(ZELContractDataTest, DecodeToleratesAndReplaces) {
  const struct {
    const char* name;
    std::string bytes;
    ZELContractData record;
  } cases[] = {
      {"unknown_fields_skipped",
       "28 05 0A 01 39 31 01 02 03 04 05 06 07 08 3A 02 AA BB 45 01 02 03 04 4B 08 01 4C 20 07",
       {"9", "", std::nullopt, 7u}},
      {"later_field_replaces", "0A 01 31 0A 01 32 20 01 20 02", {"2", "", std::nullopt, 2u}},
      {"long_varint_keeps_low_32_bits", "20 81 80 80 80 10", {"", "", std::nullopt, 1u}},
  };
  // The remainder is not compared, because these inputs are longer than the encoding of their
  // records and so leave one.
  for (const auto& c : cases) {
    auto d = ZELContractData::raw_decode(hex(c.bytes));
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().to_string();
    EXPECT_EQ(d->first, c.record) << c.name;
  }
}

// A root of the wrong length fails in from_message with InvalidParam; the other rows fail in merge
// and come back as Failed. The key 80 80 80 80 10 is 16 shifted left by 28, or 4294967296, one
// above the largest key accepted.
TEST(ZELContractDataTest, DecodeRefusals) {
  // Must be in place before the decodes, since the last check looks for a line logged during the
  // loop.
  tolm_base::log::ScopedCapture capture;
  const struct {
    const char* name;
    std::string bytes;
    HalvoErrorCode code;
    const char* text;
  } cases[] = {
      {"root_31_bytes", "1A 1F " + rep("00", 31), HalvoErrorCode::InvalidParam,
       "try convert from vec<u8> to named object id failed, invalid len 31"},
      {"root_33_bytes", "1A 21 " + rep("00", 33), HalvoErrorCode::InvalidParam,
       "try convert from vec<u8> to named object id failed, invalid len 33"},
      {"tag_zero", "00 01", HalvoErrorCode::Failed, "raw_encode failed.err invalid tag value: 0"},
      {"wire_type_6", "0E", HalvoErrorCode::Failed, "raw_encode failed.err invalid wire type value: 6"},
      {"wire_type_7", "0F", HalvoErrorCode::Failed, "raw_encode failed.err invalid wire type value: 7"},
      {"key_above_u32", "80 80 80 80 10", HalvoErrorCode::Failed, "raw_encode failed.err invalid key value: 4294967296"},
      {"order_not_utf8", "0A 01 FF", HalvoErrorCode::Failed,
       "raw_encode failed.err ZelContractData.order_id: invalid string value: data is not UTF-8 encoded"},
      {"account_not_utf8", "12 02 C0 80", HalvoErrorCode::Failed,
       "ZelContractData.revev_zel_account: invalid string value: data is not UTF-8 encoded"},
      {"chunk_size_as_bytes", "22 01 00", HalvoErrorCode::Failed, "ZelContractData.chunk_size: unexpected wire type 2"},
      {"order_as_varint", "08 01", HalvoErrorCode::Failed, "ZelContractData.order_id: unexpected wire type 0"},
      {"length_past_end", "0A 05 31", HalvoErrorCode::Failed, "ZelContractData.order_id: unexpected EOF"},
      {"cut_varint", "20 80", HalvoErrorCode::Failed, "ZelContractData.chunk_size: unexpected EOF"},
      {"open_group", "2B 08 01", HalvoErrorCode::Failed, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto d = ZELContractData::raw_decode(hex(c.bytes));
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().code(), c.code) << c.name;
    EXPECT_NE(d.error().msg().find(c.text), std::string::npos) << c.name << ": " << d.error().msg();
  }
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kZelTarget, "raw_encode failed.err invalid tag"));
}

TEST(ZELContractDataTest, ShortBufferNamesBothLengths) {
  ZELContractData r{"7", "m", filled_hash(0x01), 65536u};
  const size_t n = *r.raw_measure();
  // One byte too short, and filled with 0xEE so that the comparison below shows that a refused
  // encode wrote nothing.
  Bytes buf(n - 1, 0xEE);
  auto e = r.raw_encode(buf);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(e.error().msg(), "raw_encode failed.err " + std::to_string(n - 1) + " except " + std::to_string(n));
  EXPECT_EQ(buf, Bytes(n - 1, 0xEE));
  Bytes exact(n);
  auto ok = r.raw_encode(exact);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->empty());
}

TEST(ZELContractDataTest, DebugTextAndDefaultChunkSize) {
  ZELContractData r{"7", "m", std::nullopt, std::nullopt};
  EXPECT_EQ(r.debug_string(),
            "ZELContractData { order_id: \"7\", revev_zel_account: \"m\", merkle_root: None, chunk_size: None }");
  // With chunk_size unset the effective size is 4 MiB, while the text above still shows None: the
  // default is applied on reading and not stored in the record.
  EXPECT_EQ(r.effective_chunk_size(), 4194304U);
  r.chunk_size = 65536;
  EXPECT_EQ(r.effective_chunk_size(), 65536U);
}

}  // namespace
}  // namespace zel_rivo_revev::zel
