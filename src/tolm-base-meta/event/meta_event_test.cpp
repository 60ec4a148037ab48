// Meta events and the records that pair them with a result.
#include "tolm_base_meta/event/meta_event.h"

#include <gtest/gtest.h>

#include "meta_test_support.h"

namespace tolm_base_meta::event {
namespace {

using namespace tolm_base_meta::test;
using tolm_base::HalvoErrorCode;

TEST(MetaEventTest, EveryKind) {
  // Eight ff bytes read as -1 in either byte order.
  const std::string i64 = "ffffffffffffffff";
  // A payload's place in the list is its tag, 0 to 9, so the order must follow the variant's
  // alternatives.
  const std::vector<std::string> payloads = {
      fill(1),
      "0001 61",
      "0001 61 03",
      "0001 61" + i64 + fill(2) + "07" + i64 + i64,
      "0001 61" + i64 + i64,
      fill(1) + fill(2) + "01" + fill(3) + i64 + i64,
      "00 03 616263",
      fill(7),
      fill(1) + fill(2),
      fill(9),
  };
  for (size_t tag = 0; tag < payloads.size(); ++tag) {
    Bytes keep;
    auto d = decode_hex<MetaEvent>(fmt::format("{:02x}", tag) + payloads[tag], keep);
    ASSERT_TRUE(d.ok()) << tag << ": " << d.error().to_string();
    EXPECT_EQ(static_cast<size_t>(d->first.kind()), tag);
    EXPECT_TRUE(d->second.empty()) << tag;
  }
  Bytes keep;
  auto pair = decode_hex<MetaEvent>("08" + fill(1) + fill(2), keep);
  EXPECT_EQ(std::get<8>(pair->first.value).id_1, tolm_base::ObjectId(bytes32(1)));
  auto ext = decode_hex<MetaEvent>("06 00 03 616263", keep);
  // Two tags are nested here: 06 picks the event, 00 its inner alternative, and 03 is the length
  // of "abc".
  EXPECT_EQ(std::get<0>(std::get<6>(ext->first.value).value), (Bytes{'a', 'b', 'c'}));
  // The payloads are equal and only the tags differ; variants compare unequal when their indexes
  // do.
  auto a = decode_hex<MetaEvent>("00" + fill(1), keep)->first;
  auto b = decode_hex<MetaEvent>("07" + fill(1), keep)->first;
  EXPECT_NE(a, b);
}

TEST(MetaEventTest, RefusalsAndRecords) {
  // An unknown inner tag, event tag 10 where 9 is the last, and 06 where EveryKind has a valid 03
  // all give the same code.
  for (const char* in : {"06 01", "0a", "02 0001 61 06"}) {
    Bytes keep;
    auto d = decode_hex<MetaEvent>(in, keep);
    ASSERT_FALSE(d.ok()) << in;
    EXPECT_EQ(d.error().code(), HalvoErrorCode::NotSupport) << in;
  }
  Bytes keep;
  auto record = decode_hex<BlockEventRecord>("01 0001 78 00 00", keep);
  ASSERT_TRUE(record.ok()) << record.error().to_string();
  EXPECT_EQ(record->first.result, (EventResult{0, {}}));
  EXPECT_TRUE(record->second.empty());
  // The data declares 5 bytes and only 2 follow, which is OutOfLimit and not NotSupport.
  auto long_data = decode_hex<BlockEventRecord>("01 0001 78 00 05 aabb", keep);
  EXPECT_EQ(long_data.error().code(), HalvoErrorCode::OutOfLimit);
}

}  // namespace
}  // namespace tolm_base_meta::event
