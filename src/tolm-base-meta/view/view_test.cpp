// View requests as they are encoded and sent, view results as they are read,
// and the hexadecimal answer of the service.
#include "tolm_base_meta/view/view.h"

#include <gtest/gtest.h>

#include "meta_test_support.h"
#include "tolm_base/objects/tx.h"

namespace tolm_base_meta::view {
namespace {

using namespace tolm_base_meta::test;
using tolm_base::HalvoErrorCode;

// Expected encodings below write the same id as fill(b).
ObjectId oid(uint8_t b) { return ObjectId(bytes32(b)); }
H256 h256(uint8_t b) { return H256{bytes32(b)}; }

ViewRequest at_current(ViewMethod m) { return {ViewBlockSelector::current(), std::move(m)}; }

// The expected bytes are the block selector first (00 for current, 01 with a number, 02 with an
// id), then the method tag and its arguments.
TEST(ViewRequestTest, EncodingsFromTheTables) {
  using M = ViewMethod;
  // Numbers are big-endian: block -1 becomes eight ff bytes, and 258 in the amount lists becomes
  // 00000102, followed by 5 in a single byte. The name has a two-byte length, 0002 for "ab", while
  // the contract call data has a one-byte count, 02. In the logs row 02 counts the two topics; 00
  // marks the absent one and 01 stands before the hash.
  const struct {
    const char* name;
    ViewRequest req;
    std::string want;
  } cases[] = {
      {"name lookup ab", ViewRequest::name_lookup("ab"), "00 01 0002 6162"},
      {"raw data", ViewRequest::raw_data(oid(7)), "00 03" + fill(7)},
      {"number -1", {ViewBlockSelector::number(-1), M::of<M::ChainSummary>()}, "01 ffffffffffffffff 04"},
      {"block by id", {ViewBlockSelector::id(oid(2)), M::of<M::Block>()}, "02" + fill(2) + "05"},
      {"balance of no coins", at_current(M::of<M::AccountBalance>(AccountBalanceArgs{oid(1), {}})),
       "00 00" + fill(1) + "00"},
      {"balance of coin 0", at_current(M::of<M::AccountBalance>(AccountBalanceArgs{oid(1), {CoinTokenId::coin(0)}})),
       "00 00" + fill(1) + "01 00 00"},
      {"balance of a token",
       at_current(M::of<M::AccountBalance>(AccountBalanceArgs{oid(1), {CoinTokenId::token(oid(3))}})),
       "00 00" + fill(1) + "01 01" + fill(3)},
      {"saved object", at_current(M::of<M::SavedObject>(IdArgs{oid(4)})), "00 02" + fill(4)},
      {"transaction", at_current(M::of<M::Transaction>(TransactionArgs{oid(6)})), "00 06" + fill(6)},
      {"contract call", at_current(M::of<M::ContractCall>(ContractCallArgs{oid(5), {0xaa, 0xbb}})),
       "00 07" + fill(5) + "02 aabb"},
      {"linked id", at_current(M::of<M::LinkedId>(IdArgs{oid(8)})), "00 08" + fill(8)},
      {"logs", at_current(M::of<M::Logs>(LogsArgs{oid(9), {std::nullopt, h256(0x77)}, 1, -2})),
       "00 09" + fill(9) + "02 00 01" + fill(0x77) + u64(1) + "fffffffffffffffe"},
      {"nft", at_current(M::of<M::Nft>(NftArgs{oid(10)})), "00 0a" + fill(10)},
      {"amount list a", at_current(M::of<M::AmountListA>(AmountListArgs{oid(11), 258, 5})),
       "00 0b" + fill(11) + "00000102 05"},
      {"amount list b", at_current(M::of<M::AmountListB>(AmountListArgs{oid(11), 258, 5})),
       "00 0c" + fill(11) + "00000102 05"},
      {"amount single", at_current(M::of<M::AmountSingle>(IdArgs{oid(13)})), "00 0d" + fill(13)},
  };
  for (const auto& c : cases) {
    const Bytes want = hex(c.want);
    // The measure has to come first, since it gives the size of the buffer for the encoder.
    auto n = c.req.raw_measure(std::nullopt);
    ASSERT_TRUE(n.ok()) << c.name;
    EXPECT_EQ(*n, want.size()) << c.name;
    // Three spare bytes let an encoder that writes more or less than it measured show up in the
    // size of the rest, where an exact buffer could only catch one that writes too little or
    // fails.
    Bytes out(*n + 3, 0xcc);
    auto rest = c.req.raw_encode(out, std::nullopt);
    ASSERT_TRUE(rest.ok()) << c.name << ": " << rest.error().to_string();
    EXPECT_EQ(rest->size(), 3u) << c.name;  // measure == bytes written
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), want) << c.name;
    // to_hex goes through its own encoding call, so its text is checked apart from the buffer
    // written above: two digits a byte, and the same bytes when read back.
    auto text = c.req.to_hex();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->size(), 2 * *n) << c.name;
    EXPECT_EQ(hex(*text), want) << c.name;
  }
  // 00 is the current block, 01 the name lookup, 0003 the length and 616263 the letters abc.
  EXPECT_EQ(*ViewRequest::name_lookup("abc").to_hex(), "00010003616263");
  // Two tag bytes and a 32-byte id are 34 bytes, which makes 68 digits.
  EXPECT_EQ(ViewRequest::raw_data(oid(0xab)).to_hex()->size(), 68u);
}

// Encoding has to fail with an error when the buffer runs out or a length does not fit its field.
TEST(ViewRequestTest, ShortBuffersAndLongNames) {
  // An empty coin list still writes a count of 00, so the whole request takes 35 bytes.
  const ViewRequest balance = at_current(ViewMethod::of<ViewMethod::AccountBalance>(AccountBalanceArgs{oid(1), {}}));
  Bytes out(34, 0);  // room for the two tags and the id, none for the count
  auto r = balance.raw_encode(out, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "not enough buffer for vec");
  // One byte takes the block selector; the method tag is then the u8 that finds no room.
  Bytes one(1, 0);
  EXPECT_EQ(ViewRequest::name_lookup("ab").raw_encode(one, std::nullopt).error().msg(), "not enough buffer for u8");
  // The largest length two bytes can hold is 65535, so a name of 65536 characters is one too long.
  auto long_name = ViewRequest::name_lookup(std::string(65536, 'n')).to_hex();
  ASSERT_FALSE(long_name.ok());
  EXPECT_EQ(long_name.error().code(), HalvoErrorCode::OutOfLimit);
}

// The name lookup payload puts 01 before this text to mark the result as present, and 02 after it.
std::string name_info() { return "00 00" + fill(0x61) + "0000 00"; }
// The content length 0028 is 40, the same as the count passed to fill; the two must change
// together.
const std::string kFileDesc = "0008 0000 00 00 0028" + fill(9, 40);

// Runs one valid payload through each of the tags 0 to 13, then looks at single fields where the
// kind alone would not show a misread value.
TEST(ViewResponseTest, EveryResultKind) {
  // Payloads leave out their tag because the loop derives it from the index; the order of the list
  // therefore matters.
  const std::vector<std::string> payloads = {
      /* 0 */ "00 01 0000" + u64(5),
      /* 1 */ "01" + name_info() + "02",
      /* 2 */ "05" + fill(5) + "00",
      /* 3 */ "02 abcd",
      /* 4 */ u32(1) + u64(1) + u64(2) + u64(3) + u64(4),
      /* 5 */ "012f 0000 00 00 00c9 01" + u64(1) + fill(1) + fill(2) + fill(3) + fill(4) + fill(5) + fill(6),
      /* 6 */ "01" + u64(9) + meta_tx_hex() + "00",
      /* 7 */ u32(3) + "01 aa",
      /* 8 */ fill(8),
      /* 9 */ "01 01" + fill(0x90) + "01 bb",
      /* 10 */ "00" + kFileDesc + "0001 61" + fill(10) + "00",
      /* 11 */ u32(1) + "01" + fill(11) + u64(2) + "0000",
      /* 12 */ u32(1) + "01" + fill(11) + u64(2) + "0000",
      /* 13 */ "01" + fill(13) + "0000" + u64(4),
  };
  for (size_t tag = 0; tag < payloads.size(); ++tag) {
    Bytes keep;
    // The tag is written as two hexadecimal digits, so index 10 becomes 0a.
    auto d = decode_hex<ViewResponse>(fmt::format("{:02x}", tag) + payloads[tag] + "ee ff", keep);
    ASSERT_TRUE(d.ok()) << tag << ": " << d.error().to_string();
    EXPECT_EQ(static_cast<size_t>(d->first.kind()), tag);
    EXPECT_EQ(d->second.size(), 2u) << tag;  // trailing bytes are the caller's
  }
  Bytes keep;
  // The second byte, 01, picks the detailed form, where the first payload above has 00. One entry
  // follows, for coin 0001, with the values 1 to 5; as they all differ, value_4 being 4 shows that
  // the fourth was read.
  auto detailed = decode_hex<ViewResponse>("00 01 01 0001" + u64(1) + u64(2) + u64(3) + u64(4) + u64(5), keep);
  ASSERT_TRUE(detailed.ok()) << detailed.error().to_string();
  EXPECT_EQ(std::get<1>(detailed->first.get<0>()->value)[0].detail.value_4, 4);
  // Tags 11 and 12 carry the same payload here, so their contents must compare equal although the
  // kinds differ.
  auto a = decode_hex<ViewResponse>("0b" + payloads[11], keep)->first;
  auto b = decode_hex<ViewResponse>("0c" + payloads[12], keep)->first;
  EXPECT_EQ(*a.get<11>(), *b.get<12>());
  EXPECT_EQ(a.get<11>()->entries[0].amount, 2u);
  auto single = decode_hex<ViewResponse>("0d" + payloads[13], keep)->first;
  // The first dereference reaches the optional result, present because the payload starts with 01,
  // and the second the entry with amount 4.
  EXPECT_EQ((*single.get<13>())->amount, 4u);
  auto tx = decode_hex<ViewResponse>("06" + payloads[6], keep)->first;
  EXPECT_EQ(tx.get<6>()->number, 9);
  // The closing 00 of payload 6 marks the receipt as absent.
  EXPECT_FALSE(tx.get<6>()->receipt.has_value());
}

// Covers the shortest valid results and the inputs that must fail.
TEST(ViewResponseTest, ShortFormsAndRefusals) {
  // Tag 1 may also be written in two bytes, as 40 01. The Unmatch rows swap two type numbers: 000c
  // is 12 and 012f is 303, and each is refused where the other is required. Raw data with a count
  // of 05 but two bytes runs out at the third, which is read as a u8.
  const struct {
    const char* name;
    std::string in;
    int kind;  // -1 fails
    // Looked at only in rows whose kind is -1; the others leave the loop body before it is
    // compared.
    HalvoErrorCode code;
    std::string msg;
  } cases[] = {
      {"raw data, empty", "03 00", ViewMethod::RawData, {}, ""},
      {"linked id", "08" + fill(8), ViewMethod::LinkedId, {}, ""},
      {"name lookup, none", "01 00", ViewMethod::NameLookup, {}, ""},
      {"name lookup, flag 7", "01 07", ViewMethod::NameLookup, {}, ""},
      {"tag in two bytes", "40 01 00", ViewMethod::NameLookup, {}, ""},
      {"tag 14", "0e", -1, HalvoErrorCode::NotSupport, ""},
      {"balance tag 2", "00 02", -1, HalvoErrorCode::NotSupport, ""},
      {"empty", "", -1, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"raw data past the input", "03 05 aabb", -1, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"output past the input", "07" + u32(0) + "7f", -1, HalvoErrorCode::OutOfLimit, ""},
      {"block of type 12", "05 000c 0000", -1, HalvoErrorCode::Unmatch,
       "obj_type_code not match! required=303, got=12"},
      {"tx of type 303", "06 00" + u64(0) + "012f 0000", -1, HalvoErrorCode::Unmatch,
       "obj_type_code not match! required=12, got=303"},
      {"huge count", "09 bfffffffffffffff", -1, HalvoErrorCode::OutOfLimit, "vec len overflow"},
      {"count past the input", "09 c0ffffff", -1, HalvoErrorCode::OutOfLimit, ""},
  };
  for (const auto& c : cases) {
    Bytes keep;
    ScopedCapture cap;
    auto d = decode_hex<ViewResponse>(c.in, keep);
    if (c.kind >= 0) {
      ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().to_string();
      EXPECT_EQ(d->first.kind(), c.kind) << c.name;
      // The valid rows have no trailing bytes, so a rest that is not empty means that the decoder
      // stopped early.
      EXPECT_TRUE(d->second.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().code(), c.code) << c.name;
    if (c.code == HalvoErrorCode::NotSupport) {
      EXPECT_TRUE(is_not_support_text(d.error().msg())) << c.name;
    }
    // An empty msg means that the text is not compared, only the code.
    if (!c.msg.empty()) {
      EXPECT_EQ(d.error().msg(), c.msg) << c.name;
    }
  }
  Bytes keep;
  EXPECT_TRUE(decode_hex<ViewResponse>("03 00", keep)->first.get<3>()->empty());
  // A presence flag of 7 is read as absent and not refused, just like 0.
  EXPECT_FALSE(decode_hex<ViewResponse>("01 07", keep)->first.get<1>()->has_value());
}

// An answer ends in one of three ways: a response, an error code of the service, or a failure to
// read the text.
TEST(ViewResponseTest, FromHex) {
  // In 000302abcd the flag 00 is followed by tag 03, the count 02 and two data bytes. 01000A is
  // flag 01 and the code 000A, which is 10. 000e has a valid flag, but its tag 14 is refused by
  // the response decoder.
  const struct {
    const char* name;
    std::string text;
    int kind;  // >= 0: a response of that kind
    // When both kind and code are -1 the row expects from_hex itself to fail.
    int code;  // >= 0: the service's error code
    HalvoErrorCode error;
    std::string msg;
  } cases[] = {
      {"a response", "000302abcd", ViewMethod::RawData, -1, {}, ""},
      {"upper case", "000302ABCD", ViewMethod::RawData, -1, {}, ""},
      {"not found", "010001", -1, 1, {}, ""},
      {"code 5", "010005", -1, 5, {}, ""},
      {"trailing bytes", "01000100ff", -1, 1, {}, ""},
      {"upper-case code", "01000A", -1, 10, {}, ""},
      {"flag 2", "02", -1, -1, HalvoErrorCode::NotSupport, "NotSupport"},
      {"empty", "", -1, -1, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"short code", "0100", -1, -1, HalvoErrorCode::OutOfLimit, "not enough buffer for u16"},
      {"one digit", "0", -1, -1, HalvoErrorCode::HexError, ""},
      {"letter g", "0g", -1, -1, HalvoErrorCode::HexError, ""},
      {"a page", "<html>not found</html>", -1, -1, HalvoErrorCode::HexError, ""},
      {"bad result", "000e", -1, -1, HalvoErrorCode::NotSupport, ""},
  };
  for (const auto& c : cases) {
    // The buffer starts with stale bytes to show that from_hex replaces its content and does not
    // append to it.
    std::vector<uint8_t> scratch{1, 2, 3};
    auto r = ViewResponse::from_hex(c.text, scratch);
    if (c.kind >= 0 || c.code >= 0) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      if (c.kind >= 0) {
        // Stops the test before the pointer is dereferenced below.
        ASSERT_NE(r->response(), nullptr) << c.name;
        EXPECT_EQ(r->response()->kind(), c.kind) << c.name;
        // Both response rows carry the same raw data, so this check is fixed to kind 3; a row of
        // another kind would need its own.
        EXPECT_EQ(*r->response()->get<3>(), (Bytes{0xab, 0xcd})) << c.name;
      } else {
        // The table keeps the code as an int so that -1 can mean none, hence the cast.
        EXPECT_EQ(r->error_code(), static_cast<uint16_t>(c.code)) << c.name;
      }
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.error) << c.name;
    if (!c.msg.empty()) {
      EXPECT_EQ(r.error().msg(), c.msg) << c.name;
    }
    if (c.error == HalvoErrorCode::HexError) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(r.error().msg().rfind("hex error: ", 0), 0u) << c.name;
    }
  }
  std::vector<uint8_t> scratch;
  // Positions count from zero: g is the second character and is reported at 1.
  EXPECT_EQ(ViewResponse::from_hex("0g", scratch).error().msg(), "hex error: Invalid character 'g' at position 1");
}

}  // namespace
}  // namespace tolm_base_meta::view
