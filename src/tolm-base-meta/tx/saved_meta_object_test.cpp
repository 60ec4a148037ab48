// Saved meta objects: a whole object by its tag, or an id with bytes.
#include "tolm_base_meta/tx/saved_meta_object.h"

#include <gtest/gtest.h>

#include "meta_test_support.h"

namespace tolm_base_meta::tx {
namespace {

using namespace tolm_base_meta::test;
using tolm_base::HalvoErrorCode;

// The position of a payload in the list is its tag, so a new entry belongs at the index of its
// tag.
TEST(SavedMetaObjectTest, EveryTag) {
  // Follows the type and flags of an object whose desc content is empty; the last two bytes are
  // the content length, zero here and 0028 for the 40-byte content below.
  const std::string empty_desc = "00 00 0000";
  const std::vector<std::string> objects = {
      device_desc_hex(),
      "0002 0000" + empty_desc,
      union_account_hex(),
      "0003 0000" + empty_desc,
      "0008 0000 00 00 0028" + fill(9, 40),
      fill(5) + "02 abcd",
      "0004 0000" + empty_desc,
      "012e 0000" + empty_desc,
      "0010 0000 00 00 0009 07 0000000000000100",
      "000f 0000 00 00 0002 01 00",
  };
  for (size_t tag = 0; tag < objects.size(); ++tag) {
    Bytes keep;
    // The extra byte ee must come back unread, which shows that the decoder stops at the end of
    // the object.
    auto d = decode_hex<SavedMetaObject>(fmt::format("{:02x}", tag) + objects[tag] + "ee", keep);
    ASSERT_TRUE(d.ok()) << tag << ": " << d.error().to_string();
    EXPECT_EQ(static_cast<size_t>(d->first.kind()), tag);
    EXPECT_EQ(d->second.size(), 1u) << tag;
  }
  Bytes keep;
  auto m16 = decode_hex<SavedMetaObject>("08" + objects[8], keep);
  // The nine content bytes are 07 and then 0000000000000100, a big-endian 0x100, hence 256.
  EXPECT_EQ(std::get<8>(m16->first.value).desc.desc_content.value, 256u);
  auto solidity = decode_hex<SavedMetaObject>("09" + objects[9], keep);
  // The first content byte, 01, selects Solidity; the same place holding 02 is refused in the next
  // test.
  EXPECT_EQ(std::get<9>(solidity->first.value).desc.desc_content.contract_type, tolm_base::ContractType::Solidity);
}

TEST(SavedMetaObjectTest, Refusals) {
  // Tag 00 requires object type 1, so an object that starts with 0002 is an Unmatch. In the last
  // row the count 03 promises three bytes but only two follow.
  const struct {
    const char* name;
    std::string in;
    HalvoErrorCode code;
    std::string msg;
  } cases[] = {
      {"data with empty bytes decodes", "05" + fill(5) + "00", HalvoErrorCode::Ok, ""},
      {"tag 10", "0a", HalvoErrorCode::NotSupport, ""},
      {"People under the Device tag", "00 0002 0000 00 00 0000", HalvoErrorCode::Unmatch,
       "obj_type_code not match! required=1, got=2"},
      {"contract type 2", "09 000f 0000 00 00 0002 02 00", HalvoErrorCode::NotSupport, ""},
      {"data past the input", "05" + fill(5) + "03 aabb", HalvoErrorCode::OutOfLimit, ""},
  };
  for (const auto& c : cases) {
    Bytes keep;
    ScopedCapture cap;
    auto d = decode_hex<SavedMetaObject>(c.in, keep);
    if (c.code == HalvoErrorCode::Ok) {
      ASSERT_TRUE(d.ok()) << c.name;
      EXPECT_TRUE(std::get<5>(d->first.value).data.empty());
      continue;
    }
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().code(), c.code) << c.name;
    // These rows leave msg empty because their text is checked by the helper and not against an
    // exact string.
    if (c.code == HalvoErrorCode::NotSupport) {
      EXPECT_TRUE(is_not_support_text(d.error().msg())) << d.error().msg();
    }
    if (!c.msg.empty()) {
      EXPECT_EQ(d.error().msg(), c.msg) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolm_base_meta::tx
