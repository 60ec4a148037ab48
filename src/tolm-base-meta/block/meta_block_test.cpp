// Blocks of both forms, their receipts and logs, from bytes assembled by hand.
#include "tolm_base_meta/block/meta_block.h"

#include <gtest/gtest.h>

#include "meta_test_support.h"

namespace tolm_base_meta::block {
namespace {

using namespace tolm_base_meta::test;
using tolm_base::HalvoErrorCode;


// The 168 bytes of a type-300 desc content.
std::string v1_desc_content() { return u64(7) + fill(1) + fill(2) + fill(3) + fill(4) + fill(5); }
// A body frame around content: no flags, update time 5, version and format 0.
std::string body_frame(const std::string& content) {
  // The size is measured from content, so the frame stays right whatever a test puts in it.
  return "00" + u64(5) + "00 00" + usize_hex(hex_len(content)) + content;
}
// After result 0 and fee 5, the three zero bytes are an empty log list, no address and no output.
const std::string kReceiptV3Bare = u32(0) + u32(5) + "00 00 00";
// Result 1, fee 2; a contract log (address, one topic, data ff) and an empty
// data log; an address; output abcd.
const std::string kReceiptV3Full =
    u32(1) + u32(2) + "02 00" + fill(0xa1) + "01" + fill(0x70) + "01 ff  01 00" + "01" + fill(0xad) + "01 02 abcd";
// Event tag 1 with the one-byte name 78 ("x"), then result 0 and data of length 0.
const std::string kNameEventRecord = "01 0001 78 00 00";

TEST(MetaBlockTest, HandAssembledBlockWithV1DescAndV3Body) {
  // Tag 0 picks the embedded form, and 012c is type 300. The nine bytes ahead of the 168 (00a8)
  // count towards the outer size too, which makes it 177.
  const std::string desc_content = "00 012c 0000 00 00 00a8" + v1_desc_content();
  const std::string body_content =
      "02 02" + meta_tx_hex(1) + meta_tx_hex(2) + "02" + kReceiptV3Bare + kReceiptV3Full + "01" + kNameEventRecord;
  // 012f is type 303. The flag word 0002 goes with the body frame that follows; the desc-only
  // inputs carry 0000 there.
  const std::string block =
      "012f 0002 00 00" + fmt::format("{:04x}", hex_len(desc_content)) + desc_content + body_frame(body_content);
  ScopedCapture cap;
  Bytes keep;
  auto d = decode_hex<MetaBlock>(block, keep);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  // Nothing may be left over: a field read too short would show up here even if the values looked
  // right.
  EXPECT_TRUE(d->second.empty());
  EXPECT_TRUE(error_records(cap).empty());
  const MetaBlock& b = d->first;
  // Asserted before std::get, which throws when the variant holds another alternative.
  ASSERT_EQ(b.desc.desc_content.kind(), MetaBlockDescContent::V1);
  const auto& v1 = std::get<0>(b.desc.desc_content.value);
  EXPECT_EQ(v1.obj_type, 300);
  EXPECT_EQ(v1.desc_content.number, 7);
  // Every 32-byte field has its own fill value, so fields read in the wrong order cannot pass.
  EXPECT_EQ(v1.desc_content.id_2, tolm_base::ObjectId(bytes32(3)));
  ASSERT_EQ(b.body->content.kind(), MetaBlockBodyContent::V3);
  const auto& v3 = std::get<2>(b.body->content.value);
  ASSERT_EQ(v3.transactions.size(), 2u);
  EXPECT_EQ(v3.transactions[1].desc.desc_content.nonce, 2);
  ASSERT_EQ(v3.receipts.size(), 2u);
  EXPECT_EQ(v3.receipts[0], (TxReceipt{0, 5, {}, std::nullopt, std::nullopt}));
  const TxReceipt& full = v3.receipts[1];
  ASSERT_EQ(full.logs.size(), 2u);
  ASSERT_EQ(full.logs[0].kind(), TxLog::ContractLog);
  EXPECT_EQ(std::get<0>(full.logs[0].value).topics[0].bytes, bytes32(0x70));
  EXPECT_EQ(std::get<0>(full.logs[0].value).data, Bytes{0xff});
  // The bytes 01 00 are log tag 1 with length 0, hence the second alternative with empty data.
  EXPECT_EQ(full.logs[1], (TxLog{TxLog::Value(std::in_place_index<1>)}));
  EXPECT_EQ(*full.address, tolm_base::ObjectId(bytes32(0xad)));
  EXPECT_EQ(*full.output, (Bytes{0xab, 0xcd}));
  ASSERT_EQ(v3.events.size(), 1u);
  EXPECT_EQ(std::get<1>(v3.events[0].event.value).name, "x");
}

TEST(MetaBlockTest, BodyForms) {
  Bytes keep;
  // Tag 1, then three zero counts: no transactions, no receipts, no events.
  auto v2 = decode_hex<MetaBlockBodyContent>("01 00 00 00", keep);
  ASSERT_TRUE(v2.ok()) << v2.error().to_string();
  EXPECT_EQ(v2->first.kind(), MetaBlockBodyContent::V2);
  EXPECT_TRUE(v2->second.empty());

  // The content is one Tx and one receipt. A receipt of this form ends after its fee, with no log
  // count, so 9 and 10 are all it holds.
  const std::string v1_object =
      "012c 0002 00 00 00a8" + v1_desc_content() + body_frame("01" + meta_tx_hex(3) + "01" + u32(9) + u32(10));
  auto v1 = decode_hex<MetaBlockBodyContent>("00" + v1_object, keep);
  ASSERT_TRUE(v1.ok()) << v1.error().to_string();
  const MetaObject300& inner = std::get<0>(v1->first.value);
  EXPECT_EQ(inner.body->content.transactions[0].desc.desc_content.nonce, 3);
  EXPECT_EQ(inner.body->content.receipts[0], (ReceiptV1{9, 10}));

  // A V2 receipt carries logs; a V2 block lists events.
  auto v2_full =
      decode_hex<MetaBlockBodyContent>("01 00 01" + u32(1) + u32(2) + "01 01 01 07" + "01" + kNameEventRecord, keep);
  // After the tag and an empty Tx list comes one receipt; its 01 01 01 07 reads as one log, tag 1,
  // length 1, byte 7.
  ASSERT_TRUE(v2_full.ok()) << v2_full.error().to_string();
  EXPECT_EQ(std::get<1>(v2_full->first.value).receipts[0].logs[0],
            (TxLog{TxLog::Value(std::in_place_index<1>, Bytes{7})}));

  // An empty msg marks the tag failure, whose text carries the decoder's file and line and so is
  // matched by shape instead of word for word.
  const struct {
    const char* name;
    std::string in;
    HalvoErrorCode code;
    std::string msg;
  } failures[] = {
      {"body tag 3", "03", HalvoErrorCode::NotSupport, ""},
      {"embedded object of type 303", "00 012f 0000", HalvoErrorCode::Unmatch,
       "obj_type_code not match! required=300, got=303"},
      {"Tx list holding a 302", "01 01 012e 0000 00 00 0000", HalvoErrorCode::Unmatch,
       "obj_type_code not match! required=12, got=302"},
      {"count of 2^32", "01 8000000100000000", HalvoErrorCode::OutOfLimit, "vec len overflow"},
  };
  // 012f is 303 and 012e is 302, each put where another type is required. In the last input the
  // count without its top bit is 2^32, and it is refused before an element is read.
  for (const auto& c : failures) {
    ScopedCapture cap;
    auto r = decode_hex<MetaBlockBodyContent>(c.in, keep);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    if (c.msg.empty()) {
      EXPECT_TRUE(is_not_support_text(r.error().msg())) << c.name;
    } else {
      EXPECT_EQ(r.error().msg(), c.msg) << c.name;
    }
  }
}

TEST(MetaBlockTest, DescForms) {
  Bytes keep;
  // The second form is the first form's 168 bytes and one more 32-byte hash, 200 in all, so
  // fill(6) must land in hash_4.
  auto v2 = decode_hex<MetaBlockDescContent>("01" + v1_desc_content() + fill(6), keep);
  ASSERT_TRUE(v2.ok()) << v2.error().to_string();
  EXPECT_EQ(std::get<1>(v2->first.value).hash_4, tolm_base::HashValue(bytes32(6)));
  // The embedded context is taken as it is.
  auto other = decode_hex<MetaBlockDescContent>("00 0005 0000 00 00 00a8" + v1_desc_content(), keep);
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  // Type 5 is kept here, while an embedded body object of a type other than 300 is refused, as
  // BodyForms shows.
  EXPECT_EQ(std::get<0>(other->first.value).obj_type, 5);
  auto tag2 = decode_hex<MetaBlockDescContent>("02", keep);
  EXPECT_EQ(tag2.error().code(), HalvoErrorCode::NotSupport);
  EXPECT_TRUE(is_not_support_text(tag2.error().msg()));

  ScopedCapture cap;
  // The input ends right after the owner, so the expected text also shows that the owner is
  // refused before the missing rest is noticed.
  auto owner = decode_hex<MetaBlock>("012f 0a00" + u64(1) + fill(1), keep);  // create_time, then owner
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().msg(), "owner field not support for object type=303");
  EXPECT_TRUE(cap->contains(", obj_type:303, obj_type_code:Custom"));
}

TEST(MetaBlockTest, Type300DescFailureRecordsThenTheObjectRecord) {
  ScopedCapture cap;
  Bytes keep;
  // The size still declares 168 bytes, but 300 characters of hex give at most 150.
  auto r = decode_hex<MetaObject300>("012c 0000 00 00 00a8" + v1_desc_content().substr(0, 300), keep);
  ASSERT_FALSE(r.ok());
  const auto records = error_records(cap);
  ASSERT_GE(records.size(), 2u);
  // Counting from the end leaves room for earlier records: the size failure comes next to last and
  // the object's own record last. rfind with position 0 matches only at the start of the text.
  EXPECT_EQ(records[records.size() - 2].rfind("invalid desc content buffer size: expect=168", 0), 0u);
  EXPECT_EQ(records.back().rfind("NamedObjectBase<O>::raw_decode/desc error:", 0), 0u);
  EXPECT_NE(records.back().find(", obj_type:300, obj_type_code:Custom"), std::string::npos);
}

TEST(MetaBlockTest, Receipts) {
  const struct {
    const char* name;
    std::string in;
    bool ok;
    size_t rest;
  } cases[] = {
      {"bare", kReceiptV3Bare, true, 0},
      {"address flag 2 is absent, then the output flag", u32(0) + u32(5) + "00 02 01 01 aa", true, 0},
      {"output past the input", u32(0) + u32(5) + "00 00 01 05 aabb", false, 0},
      {"short topic", u32(0) + u32(5) + "01 00" + fill(1) + "01" + fill(7, 31), false, 0},
      {"log tag 2", u32(0) + u32(5) + "01 02", false, 0},
  };
  // rest is compared only for inputs that decode, as a failed result has no remainder to look at.
  for (const auto& c : cases) {
    Bytes keep;
    auto r = decode_hex<TxReceipt>(c.in, keep);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r->second.size(), c.rest) << c.name;
    }
  }
  Bytes keep;
  // If flag 2 counted as present, the bytes after it would be taken for an address; instead 01 01
  // aa is read as an output of one byte.
  auto odd_flag = decode_hex<TxReceipt>(u32(0) + u32(5) + "00 02 01 01 aa", keep);
  EXPECT_FALSE(odd_flag->first.address.has_value());
  EXPECT_EQ(*odd_flag->first.output, Bytes{0xaa});
  // The text names the element that ran out: the output declares 5 bytes and has 2, so it fails on
  // a u8, while the 31-byte topic fails as a whole GenericArray.
  EXPECT_EQ(decode_hex<TxReceipt>(u32(0) + u32(5) + "00 00 01 05 aabb", keep).error().msg(),
            "not enough buffer for u8");
  EXPECT_EQ(decode_hex<TxReceipt>(u32(0) + u32(5) + "01 00" + fill(1) + "01" + fill(7, 31), keep).error().msg(),
            "not enough buffer for GenericArray");
}

}  // namespace
}  // namespace tolm_base_meta::block
