// The 43 kinds of meta transaction body and the meta-chain Tx desc content
// that lists them, from bytes written out of the kind table.
#include <gtest/gtest.h>

#include "meta_test_support.h"
#include "tolm_base_meta/tx/meta_tx.h"

namespace tolm_base_meta::tx {
namespace {

using namespace tolm_base_meta::test;
using tolm_base::HalvoErrorCode;

std::string id(uint8_t b) { return fill(b); }
// A string on the wire: its length in two bytes, then its bytes, so "hi" becomes 00026869 and an
// empty string 0000.
std::string text(std::string_view s) {
  std::string out = fmt::format("{:04x}", s.size());
  for (char c : s) out += fmt::format("{:02x}", static_cast<uint8_t>(c));
  return out;
}
// Type 8, no flags, version 0, format 0, size 0x28 = 40 and the content: 48 bytes in all.
const std::string kFileDesc = "0008 0000 00 00 0028" + fill(9, 40);
const std::string kNameInfo = "00 00" + id(0x61) + "0000 00";  // no children, link to an object, no data, no owner
const std::string kCoin = "0001";                              // coin 1

// The payload of each tag, in tag order; every case is followed by one byte
// that is not the body's.
const std::vector<std::string> kPayloads = {
    /* 0 */ "0005 01" + id(1) + "fffffffffffffffe",
    /* 1 */ union_account_hex() + "01" + id(2) + u64(3) + u64(4) + "00",
    /* 2 */ "0003" + u64(1) + u64(2) + id(3) + "00",
    /* 3 */ kCoin + id(3) + u64(3),
    /* 4 */ "09 01" + id(4) + u64(4) + fill(0x44) + u32(4),
    /* 5 */ "09 01 07" + u32(8) + fill(0x55),
    /* 6 */ id(6),
    /* 7 */ text("hi") + "00" + u64(7) + u32(7),
    /* 8 */ text("a") + kNameInfo + "05",
    /* 9 */ "01" + text("a") + id(9),
    /* 10 */ id(10) + text("") + "03 aabbcc",
    /* 11 */ text("a") + text("b"),
    /* 12 */ text("a") + u64(12),
    /* 13 */ text("same"),
    /* 14 */ text("same"),
    /* 15 */ u64(15) + "01" + text("a") + text("") + u64(1) + u64(2) + u64(3) + text("") + u64(4) + u32(1) + u32(2) +
        u32(3) + text("z"),
    /* 16 */ kCoin + id(16) + u64(16),
    /* 17 */ "012e 0000 00 00 0000",
    /* 18 */ "012e 0000 00 00 0000",
    /* 19 */ "012e 0000 00 00 0000",
    /* 20 */ "012e 0000 00 00 0000",
    /* 21 */ id(21) + "00",
    /* 22 */ "0000" + u64(22),
    /* 23 */ u64(23) + "01" + text("") + u64(1) + text("") + text("") + "01" + u64(2) + text("") + u64(3) + u32(1) +
        u32(2) + u64(4) + "02" + "0003" + u32(3),
    /* 24 */ "00 03 616263",
    /* 25 */ u64(25) + "02 0102",
    /* 26 */ u64(26) + "00" + fill(0x26),
    /* 27 */ id(27) + u64(27) + "00",
    /* 28 */ id(1) + id(2),
    /* 29 */ "00" + kFileDesc + text("nft") + "00",
    /* 30 */ id(30) + u64(1) + kCoin + u64(2),
    /* 31 */ id(31) + u64(31) + kCoin,
    /* 32 */ id(32) + u64(32) + kCoin,
    /* 33 */ id(33) + u64(1) + kCoin + u64(2),
    /* 34 */ id(34) + u64(34) + kCoin,
    /* 35 */ id(35),
    /* 36 */ id(1) + id(2),
    /* 37 */ id(37),
    /* 38 */ id(38),
    /* 39 */ id(39) + text("x"),
    /* 40 */ "02 01f4 0000 00 01 0000" + text("n") + "01" + u64(1) + "0000" + u64(2) + "01" + text("t") + "02 00 02" +
        u64(3) + "01" + id(7) + u64(4),
    /* 41 */ id(41) + u64(41) + kCoin + "01 0002" + u64(5),
    /* 42 */ id(1) + id(2) + "00",
};

// The position in kPayloads is the tag, so a payload inserted in the middle shifts the tags of
// those after it. The ee behind each body exposes a decoder that reads too little or too much:
// exactly this one byte must remain.
TEST(MetaTxBodyTest, EveryTagDecodesItsKind) {
  ASSERT_EQ(kPayloads.size(), 43u);
  for (size_t tag = 0; tag < kPayloads.size(); ++tag) {
    Bytes keep;
    // Two hex digits are enough for the tag, since values below 0x40 take the one-byte form; the
    // highest here is 42 = 2a.
    auto d = decode_hex<MetaTxBody>(fmt::format("{:02x}", tag) + kPayloads[tag] + "ee", keep);
    ASSERT_TRUE(d.ok()) << "tag " << tag << ": " << d.error().to_string();
    EXPECT_EQ(static_cast<size_t>(d->first.kind()), tag);
    ASSERT_EQ(d->second.size(), 1u) << "tag " << tag;
    EXPECT_EQ(d->second[0], 0xee) << "tag " << tag;
  }
}

// Picks fields that a decoder with swapped or misread members would get wrong, using payloads
// whose numbers mostly differ from field to field.
TEST(MetaTxBodyTest, PayloadFieldsLandWhereTheTableSays) {
  auto body = [](size_t tag) {
    // One buffer per tag, kept for the life of the program, so the bytes outlive the call and
    // decoding another tag does not overwrite them.
    static std::vector<Bytes> keep(43);
    keep[tag] = hex(fmt::format("{:02x}", tag) + kPayloads[tag]);
    return raw::decode<MetaTxBody>(keep[tag])->first;
  };
  const auto list = body(0);
  ASSERT_EQ(list.get<0>()->entries.size(), 1u);
  // fffffffffffffffe read as a signed number.
  EXPECT_EQ(list.get<0>()->entries[0].value, -2);
  EXPECT_EQ(list.get<0>()->coin, tolm_base::CoinTokenId::coin(5));
  EXPECT_EQ(body(1).get<1>()->entry.account.desc.desc_content.service_type, 7);
  // A leading 01 in a coin id means a token named by a 32-byte id, while 00 is followed by a
  // one-byte coin number, as in 0005 for coin 5 above.
  EXPECT_EQ(body(1).get<1>()->entry.coin, tolm_base::CoinTokenId::token(ObjectId(bytes32(2))));
  EXPECT_EQ(body(4).get<4>()->word, 4u);
  // The byte 01 after 09 marks the pair as present, so it may be dereferenced; its word is the 8
  // that follows 07.
  EXPECT_EQ(body(5).get<5>()->pair->word, 8u);
  EXPECT_FALSE(body(7).get<7>()->id.has_value());
  EXPECT_EQ(body(8).get<8>()->byte, 5);
  EXPECT_EQ(*body(9).get<9>()->text, "a");
  EXPECT_EQ(body(10).get<10>()->data, (Bytes{0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(body(15).get<15>()->entries[0].text_4, "z");
  EXPECT_EQ(body(23).get<23>()->entries[0].half_1, 3);
  EXPECT_EQ(body(23).get<23>()->entries[0].word_3, 3u);
  // Extension tag 0, then length 3 and the bytes 61 62 63.
  EXPECT_EQ(std::get<0>(body(24).get<24>()->extension.value), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(body(26).get<26>()->array.bytes, bytes32(0x26));
  EXPECT_EQ(body(29).get<29>()->desc.kind(), nft::NftDesc::FileDesc);
  const auto lists = body(40);
  EXPECT_EQ(lists.get<40>()->desc.kind(), nft::NftDesc::ListDesc);
  // Payload 40 holds states twice: a single one after the text "n", and a list of two at the end,
  // State0 as one byte and State2 with a token id in its terms.
  EXPECT_EQ(lists.get<40>()->state.kind(), nft::NftState::State1);
  EXPECT_EQ(lists.get<40>()->texts, std::vector<std::string>{"t"});
  ASSERT_EQ(lists.get<40>()->states.size(), 2u);
  EXPECT_EQ(lists.get<40>()->states[1].kind(), nft::NftState::State2);
  EXPECT_EQ(body(41).get<41>()->entries[0].value, 5u);
  EXPECT_FALSE(body(42).get<42>()->third.has_value());
  // Kinds of one layout stay apart by their tags.
  EXPECT_EQ(body(13).get<13>()->text, body(14).get<14>()->text);
  // Tags 13 and 14 carry the same text here, so the kind has to take part in the comparison.
  EXPECT_NE(body(13), body(14));
  EXPECT_NE(body(3), body(16));
}

// Rows that succeed are checked by the bytes left over, rows that fail by code and message. An
// optional is present only for flag 1, so flag 2 reads as absent and the next field starts right
// after it. Tag 4006 is 6 in the two-byte form; 2b = 43 is the first tag past the last kind.
TEST(MetaTxBodyTest, RefusalsAndEdges) {
  const struct {
    const char* name;
    std::string in;
    bool ok;
    HalvoErrorCode code;
    std::string msg;
    size_t rest;
  } cases[] = {
      {"tag in the two-byte form", "4006" + id(6), true, {}, "", 0},
      {"tag 43", "2b" + id(1), false, HalvoErrorCode::NotSupport, "", 0},
      {"tag 63", "3f", false, HalvoErrorCode::NotSupport, "", 0},
      {"empty input", "", false, HalvoErrorCode::OutOfLimit, "", 0},
      {"optional flag 2 is absent", "04 09 02" + u64(4) + fill(0x44) + u32(4), true, {}, "", 0},
      {"bytes of length 0", "15" + id(21) + "00 ff", true, {}, "", 1},
      {"bytes past the input", "15" + id(21) + "05 0102", false, HalvoErrorCode::OutOfLimit, "", 0},
      {"array with 31 bytes", "1a" + u64(1) + "00" + fill(1, 31), false, HalvoErrorCode::OutOfLimit,
       "not enough buffer for GenericArray", 0},
      {"array with 32 bytes", "1a" + u64(1) + "00" + fill(1, 32), true, {}, "", 0},
      {"extension tag 1", "18 01 00", false, HalvoErrorCode::NotSupport, "", 0},
      {"empty list", "00 0000 00", true, {}, "", 0},
      {"short i64", "16 0000 0000", false, HalvoErrorCode::OutOfLimit, "not enough buffer for i64", 0},
      {"union account of type 8", "01" + kFileDesc, false, HalvoErrorCode::Unmatch,
       "obj_type_code not match! required=6, got=8", 0},
      {"NftState tag 3", "1d 00" + kFileDesc + text("") + "03", false, HalvoErrorCode::NotSupport, "", 0},
      {"coin tag 2", "16 02", false, HalvoErrorCode::NotSupport, "", 0},
      {"tag 42 without the third id", "2a" + id(1) + id(2) + "00", true, {}, "", 0},
  };
  for (const auto& c : cases) {
    Bytes keep;
    ScopedCapture cap;
    auto d = decode_hex<MetaTxBody>(c.in, keep);
    ASSERT_EQ(d.ok(), c.ok) << c.name << (d.ok() ? "" : ": " + d.error().to_string());
    if (c.ok) {
      EXPECT_EQ(d->second.size(), c.rest) << c.name;
      continue;
    }
    EXPECT_EQ(d.error().code(), c.code) << c.name;
    if (c.code == HalvoErrorCode::NotSupport) {
      // A NotSupport text names a source position that moves with edits, so only its shape is
      // checked; other messages are compared in full, unless the row leaves them empty.
      EXPECT_TRUE(is_not_support_text(d.error().msg())) << c.name << ": " << d.error().msg();
    } else if (!c.msg.empty()) {
      EXPECT_EQ(d.error().msg(), c.msg) << c.name;
    }
  }
}

// ---- the desc content ----

// nonce 1, caller Id(0x33..), gas coin 2, price 3, fee 100, then the flag
// and what follows it.
std::string content(std::string_view after_fee) {
  // This fixed part takes 8 + 33 + 1 + 2 + 4 = 48 bytes; sizes written around it must count them.
  return u64(1) + "05" + id(0x33) + "02 0003" + u32(100) + std::string(after_fee);
}

// The byte length before the list does not bound it. The list with two bodies has 1 + 33 + 4 = 38
// bytes, yet the lengths 0, 0x22 = 34 and 0x25 = 37 all decode to both bodies. The condition flag
// is refused only when it is 1, and then nothing after it is read. The count 8000000100000000 is
// the eight-byte form of 2^32 and is refused as an overflow.
TEST(MetaTxDescTest, ConditionFlagAndBodyList) {
  const std::string two_bodies = "02 06" + id(6) + "0d" + text("x");
  const struct {
    const char* name;
    std::string in;
    bool ok;
    size_t bodies;
    HalvoErrorCode code;
    std::string msg;
  } cases[] = {
      {"flag 0", content("00 00" + two_bodies), true, 2, {}, ""},
      {"flag 2 is no condition", content("02 22" + two_bodies), true, 2, {}, ""},
      {"length 0 before two bodies", content("00 00" + two_bodies), true, 2, {}, ""},
      {"length in four bytes", content("00 c0000025" + two_bodies), true, 2, {}, ""},
      {"empty list", content("00 00 00"), true, 0, {}, ""},
      {"flag 1 reads nothing more", content("01"), false, 0, HalvoErrorCode::NotSupport, "not implemented"},
      {"ends after max_fee", content(""), false, 0, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"no list count", content("00 00"), false, 0, HalvoErrorCode::OutOfLimit, "not enough buffer for vec"},
      {"count of 2^32", content("00 00 8000000100000000"), false, 0, HalvoErrorCode::OutOfLimit, "vec len overflow"},
      {"second body tag 43", content("00 00 02 06" + id(6) + "2b"), false, 0, HalvoErrorCode::NotSupport, ""},
      {"caller tag 6", u64(1) + "06", false, 0, HalvoErrorCode::NotSupport, ""},
  };
  for (const auto& c : cases) {
    Bytes keep;
    auto d = decode_hex<TxDescContent>(c.in, keep);
    ASSERT_EQ(d.ok(), c.ok) << c.name << (d.ok() ? "" : ": " + d.error().to_string());
    if (c.ok) {
      EXPECT_EQ(d->first.body.bodies.size(), c.bodies) << c.name;
      // The list must end with the input; a decoder that trusted the length 0 would leave bytes
      // here.
      EXPECT_TRUE(d->second.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(d.error().code(), c.code) << c.name;
    // Rows with an empty message are checked by code alone.
    if (!c.msg.empty()) {
      EXPECT_EQ(d.error().msg(), c.msg) << c.name;
    }
  }
  Bytes keep;
  auto d = decode_hex<TxDescContent>(content("00 00" + two_bodies), keep);
  EXPECT_EQ(d->first.nonce, 1);
  EXPECT_EQ(d->first.caller, tolm_base::TxCaller::id(ObjectId(bytes32(0x33))));
  EXPECT_EQ(d->first.gas_coin_id, 2);
  EXPECT_EQ(d->first.gas_price, 3);
  EXPECT_EQ(d->first.max_fee, 100u);
  // The second body's tag 0d is 13.
  EXPECT_EQ(d->first.body.bodies[1].kind(), MetaTxBody::Text13);
}

// Reads one object in both forms. For the standard Tx the length 0x22 = 34 does matter, as it cuts
// out the byte string of count 1, tag 6 and the 32-byte id.
TEST(MetaTxDescTest, WholeMetaTxObject) {
  ScopedCapture cap;
  Bytes keep;
  auto tx = decode_hex<MetaTx>(meta_tx_hex(9), keep);
  ASSERT_TRUE(tx.ok()) << tx.error().to_string();
  EXPECT_EQ(tx->first.desc.desc_content.nonce, 9);
  ASSERT_EQ(tx->first.desc.desc_content.body.bodies.size(), 1u);
  EXPECT_EQ(tx->first.desc.desc_content.body.bodies[0].get<6>()->id, ObjectId(bytes32(0x44)));
  // The standard form reads the same bytes, the list as its byte string.
  auto standard = raw::decode<tolm_base::objects::object_impl::Tx>(keep);
  ASSERT_TRUE(standard.ok()) << standard.error().to_string();
  EXPECT_EQ(standard->first.desc.desc_content.body.body, hex("01 06" + fill(0x44)));
  // Has to stand before the failing decode below, which writes error records into the same
  // capture.
  EXPECT_TRUE(error_records(cap).empty());
  // A body that fails names the Tx in the desc's records.
  auto bad = decode_hex<MetaTx>("000c 0000 00 00 0034" + content("00 00 01 2b"), keep);
  ASSERT_FALSE(bad.ok());
  // The code passes unchanged from the body's tag through list and desc up to the object.
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::NotSupport);
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::object_impl",
                            "NamedObjectDesc<T>::raw_decode/content error:"));
  EXPECT_TRUE(cap->contains(", obj_type:12, obj_type_code:Tx"));
}

}  // namespace
}  // namespace tolm_base_meta::tx
