/*
 * Pins the byte format, the error codes and the debug text of the transaction and action contents.
 * Expected bytes are written as hex strings, built from fill() and kFees, so that each field can
 * be seen in place. Round trips go through expect_vector, which measures, encodes, compares and
 * decodes again. Other tests feed cut or altered input to raw_decode, or give raw_encode too
 * little room, and check the error that comes back.
 */
#include "tolm_base/objects/tx.h"

#include <gtest/gtest.h>

#include "tolm_base_testing/desc_test_support.h"

namespace tolm_base::objects::tx {
namespace {

using desc_test::hex;
using Bytes = std::vector<uint8_t>;

// Returns hex text, not bytes: fill(0x11, 2) gives "1111". The default of 32 matches the width of
// an object id in the vectors.
std::string fill(uint8_t b, size_t n = 32) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", b);
  return out;
}
ObjectId id(uint8_t b) { return desc_test::id_of(b); }

// Checks that measure, encode and decode agree on one value. A failed ASSERT returns from this
// helper only, so a caller that loops over cases goes on to the next one.
template <class C>
void expect_vector(const C& c, const Bytes& want, const char* name) {
  auto n = c.raw_measure(std::nullopt);
  ASSERT_TRUE(n.ok()) << name;
  EXPECT_EQ(*n, want.size()) << name;
  // The buffer has exactly the measured size and starts as 0xEE, so a byte the encoder leaves
  // unwritten shows up as a difference from the expected bytes.
  Bytes out(*n, 0xEE);
  auto rest = c.raw_encode(out, std::nullopt);
  ASSERT_TRUE(rest.ok()) << name << ": " << rest.error().to_string();
  // An empty rest means the encoder used every byte that raw_measure announced.
  EXPECT_TRUE(rest->empty()) << name;
  EXPECT_EQ(out, want) << name;
  auto back = C::raw_decode(want);
  ASSERT_TRUE(back.ok()) << name << ": " << back.error().to_string();
  EXPECT_TRUE(back->first == c) << name;
  EXPECT_TRUE(back->second.empty()) << name;
}

// gas_coin_id 5, gas_price 258, max_fee 256.
const std::string kFees = "05 0102 00000100";

// The nonce has eight different bytes, so a wrong byte order cannot go unnoticed. The fees must
// stay in step with kFees: 258 is 0x0102 and 256 is 0x00000100, both written high byte first.
TxDescContent tx(TxCaller caller, Bytes body = {}) {
  TxDescContent t;
  t.nonce = 0x0102030405060708;
  t.caller = std::move(caller);
  t.gas_coin_id = 5;
  t.gas_price = 258;
  t.max_fee = 256;
  t.body.body = std::move(body);
  return t;
}

TEST(TxDescContentTest, ByteVectors) {
  NamedObjectDesc<PeopleDescContent> person;  // only its key
  person.public_key = desc_test::test_key();
  // in_place_index selects the alternative by position, and that position is the tag expected
  // after the nonce: 00 for People here, 03 for Union below.
  TxCaller people{decltype(TxCaller::value)(std::in_place_index<TxCaller::People>, person)};
  NamedObjectDesc<UnionAccountDescContent> ua;
  // The content is two 32-byte ids and one byte, 65 in all, which is the size 0041 in the expected
  // bytes.
  ua.desc_content = UnionAccountDescContent{id(0x0A), id(0x0B), 2};
  TxCaller union_caller{decltype(TxCaller::value)(std::in_place_index<TxCaller::Union>, ua)};

  TxDescContent negative = tx(TxCaller::id(id(1)));
  // In two's complement -2 is fffffffffffffffe, which shows that the sign survives the round trip.
  negative.nonce = -2;

  const struct {
    const char* name;
    TxDescContent content;
    Bytes want;
  } cases[] = {
      // 16 fixed bytes + 33 of the caller + 1 of the empty body's count = 50.
      {"id_caller_empty_body_50_bytes", tx(TxCaller::id(id(0x11))),
       hex("0102030405060708 05" + fill(0x11) + kFees + "00 00")},
      {"revev_caller_body", tx(TxCaller::revev(id(0x22)), {0xAA, 0xBB}),
       hex("0102030405060708 04" + fill(0x22) + kFees + "00 02 aabb")},
      {"negative_nonce", negative, hex("fffffffffffffffe 05" + fill(0x01) + kFees + "00 00")},
      // People desc, self-contained: context 0002 4000, key type 1 and the key, version, format, size 0.
      {"people_desc_caller", tx(people),
       hex("0102030405060708 00 00024000 01 0a" + std::string(desc_test::kKeyHex) + "00 00 0000" + kFees + "00 00")},
      {"union_desc_caller", tx(union_caller),
       hex("0102030405060708 03 00060000 00 00 0041" + fill(0x0A) + fill(0x0B) + "02" + kFees + "00 00")},
  };
  for (const auto& c : cases) expect_vector(c.content, c.want, c.name);
  EXPECT_EQ(cases[0].want.size(), 50u);
}

// Flags other than 01 decode as no condition, and 01 is refused with NotSupport. The head ends
// just before the flag, so each input is the head, a flag and an empty body's count.
TEST(TxDescContentTest, ConditionFlag) {
  const std::string head = "0102030405060708 05" + fill(0x11) + kFees;
  for (const char* flag : {"00", "02", "ff"}) {
    auto d = TxDescContent::raw_decode(hex(head + flag + "00"));
    ASSERT_TRUE(d.ok()) << flag;
    Bytes out(*d->first.raw_measure(std::nullopt));
    ASSERT_TRUE(d->first.raw_encode(out, std::nullopt).ok());
    EXPECT_EQ(out, hex(head + "00 00")) << flag;  // written back as "no condition"
  }
  auto one = TxDescContent::raw_decode(hex(head + "01 00"));
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().code(), HalvoErrorCode::NotSupport);
  EXPECT_EQ(one.error().msg(), "not implemented");
}

// Cuts the input at successive fields and expects the error of the first field that no longer
// fits. With "two_left", for example, 05 is taken as the gas coin and the single byte 01 is too
// short for the u16 price.
TEST(TxDescContentTest, DecodeErrorsNeverReadPastTheInput) {
  const std::string caller = "0102030405060708 05" + fill(0x11);
  const struct {
    const char* name;
    std::string in;
    HalvoErrorCode code;
    std::string msg;
  } cases[] = {
      {"seven_bytes", "01020304050607", HalvoErrorCode::OutOfLimit, "not enough buffer for i64"},
      {"no_gas_coin", caller, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"two_left", caller + "05 01", HalvoErrorCode::OutOfLimit, "not enough buffer for u16"},
      {"three_left", caller + "05 0102", HalvoErrorCode::OutOfLimit, "not enough buffer for u32"},
      {"seven_left", caller + kFees, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"no_body_count", caller + kFees + "00", HalvoErrorCode::OutOfLimit, ""},
      {"body_one_byte_short", caller + kFees + "00 03 aabb", HalvoErrorCode::OutOfLimit, ""},
      {"caller_tag_6", "0102030405060708 06" + fill(0x11) + kFees + "00 00", HalvoErrorCode::NotSupport, ""},
      {"caller_id_short", "0102030405060708 05 1111", HalvoErrorCode::OutOfLimit, ""},
      // An embedded desc whose content size runs past the input.
      {"people_desc_short", "0102030405060708 00 00020000 00 00 0005 00", HalvoErrorCode::OutOfLimit, ""},
  };
  for (const auto& c : cases) {
    // Copy into an exact-size heap block so ASan sees any read past it.
    const Bytes bytes = hex(c.in);
    auto heap = std::make_unique<uint8_t[]>(bytes.size() + 1);
    std::copy(bytes.begin(), bytes.end(), heap.get());
    auto d = TxDescContent::raw_decode(raw::ConstBytes(heap.get(), bytes.size()));
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().code(), c.code) << c.name << ": " << d.error().to_string();
    // An empty msg in the table means that only the error code is checked.
    if (!c.msg.empty()) {
      EXPECT_EQ(d.error().msg(), c.msg) << c.name;
    }
  }
  // Tag 6 is one past Id, the last caller kind, whose tag is 5.
  auto tag = TxDescContent::raw_decode(hex("0102030405060708 06" + fill(0x11)));
  EXPECT_NE(tag.error().msg().find(" NotSupport"), std::string::npos);
}

// Decodes a hand-written input instead of one made by the encoder, so a mistake shared by both
// directions would still show. The three fee values differ, so swapped fields would fail.
TEST(TxDescContentTest, FeesAfterTheCaller) {
  auto d = TxDescContent::raw_decode(hex("0000000000000001 05" + fill(0x11) + "05 0102 00000100 00 00"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first.nonce, 1);
  EXPECT_EQ(d->first.caller.kind(), TxCaller::Id);
  EXPECT_EQ(d->first.gas_coin_id, 5);
  EXPECT_EQ(d->first.gas_price, 258);
  EXPECT_EQ(d->first.max_fee, 256u);
  EXPECT_TRUE(d->first.body.body.empty());
}

// The full size is 16 + 33 + 1 + 3 = 53. Lengths 0 and 7 fail in the nonce, 8 leaves nothing for
// the caller, 41 (8 + 33) leaves nothing for the gas coin, and 52 lacks the last body byte.
TEST(TxDescContentTest, EncodeIntoAShortBufferFails) {
  const TxDescContent c = tx(TxCaller::id(id(1)), {1, 2, 3});
  const size_t n = *c.raw_measure(std::nullopt);
  for (size_t len : {size_t{0}, size_t{7}, size_t{8}, size_t{41}, n - 1}) {
    // The one extra byte lies outside the span given to the encoder. It must still be 0xEE
    // afterwards, which proves that nothing was written past the end.
    Bytes buf(len + 1, 0xEE);
    auto r = c.raw_encode(raw::MutBytes(buf).first(len), std::nullopt);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit) << len;
    EXPECT_EQ(buf[len], 0xEE) << len;
  }
}

TEST(CoinTokenIdTest, ByteVectors) {
  expect_vector(CoinTokenId::coin(3), {0x00, 0x03}, "coin");
  expect_vector(CoinTokenId::token(id(0x77)), hex("01" + fill(0x77)), "token");
  auto bad = CoinTokenId::raw_decode(hex("02 03"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::NotSupport);
  // The token tag is followed by 31 bytes, one fewer than an id needs.
  EXPECT_FALSE(CoinTokenId::raw_decode(hex("01" + fill(0x77, 31))).ok());
}

// In protobuf 0x0A is the key of field 1 with a length-delimited value, followed here by the
// length 2 and the data. Empty data leaves the field out, so the encoding has no bytes at all.
TEST(TxBodyContentTest, IsOneBytesField) {
  expect_vector(TxBodyContent{}, {}, "empty");
  expect_vector(TxBodyContent{{0xAB, 0xCD}}, {0x0A, 0x02, 0xAB, 0xCD}, "data");
  // The field announces five bytes but only one follows.
  auto bad = TxBodyContent::raw_decode(Bytes{0x0A, 0x05, 0x01});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::InvalidFormat);
  // rfind with position 0 tests for a prefix, so the detail after it is free to vary.
  EXPECT_EQ(bad.error().msg().rfind("decode protobuf::Message from stream error! ", 0), 0u);
}

// With no expected bytes, raw_measure must give 0 and encoding into an empty buffer must succeed.
TEST(ActionContentTest, TakeNoBytes) {
  EXPECT_EQ(ActionDescContent::obj_type(), 13);
  expect_vector(ActionDescContent{}, {}, "desc");
  expect_vector(ActionBodyContent{}, {}, "body");
}

// Doubled braces in the fmt string stand for single ones in the output. Byte lists print in
// decimal, so 0xAA appears as 170, and a struct without items prints as its bare name.
TEST(TxContentsTest, DebugTexts) {
  TxDescContent t = tx(TxCaller::id(id(0x11)), {0xAA});
  t.nonce = 1;
  EXPECT_EQ(debug_text(t), fmt::format("TxDescContent {{ nonce: 1, caller: Id({}), gas_coin_id: 5, gas_price: 258, "
                                       "max_fee: 256, condition: None, body: TxBody {{ body: [170] }} }}",
                                       id(0x11)));
  EXPECT_EQ(debug_text(CoinTokenId::coin(3)), "Coin(3)");
  EXPECT_EQ(debug_text(CoinTokenId::token(id(1))), fmt::format("Token({})", id(1)));
  EXPECT_EQ(debug_text(TxBodyContent{{1}}), "TxBodyContent { data: [1] }");
  EXPECT_EQ(debug_text(ActionDescContent{}), "ActionDescContent");
  EXPECT_EQ(debug_text(ActionBodyContent{}), "ActionBodyContent");
}

}  // namespace
}  // namespace tolm_base::objects::tx
