#include <gtest/gtest.h>

#include "tolm_base/objects/object_mut_body.h"
#include "tolm_core/zone/zone.h"

namespace tolm_core::zone {
namespace {

// A zone body is only ever written here: its framing is that of every
// protobuf content, version 0 and format 1.
TEST(ZoneBodyTest, WritesVersionZeroAndTheProtobufFormat) {
  using Body = tolm_base::ObjectMutBody<ZoneBodyContent, tolm_base::ObjectTypeNumber<32>>;
  const Body body{std::nullopt, 0, ZoneBodyContent{}, std::nullopt};
  tolm_base::NamedObjectContext ctx(32, 0);
  auto n = body.raw_measure_with_context(ctx, std::nullopt);
  ASSERT_TRUE(n.ok());
  std::vector<uint8_t> out(*n, 0xEE);
  auto rest = body.raw_encode_with_context(out, ctx, std::nullopt);
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(rest->empty());
  ASSERT_GE(out.size(), 12u);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[9], 0x00);
  EXPECT_EQ(out[10], 0x01);
  EXPECT_EQ(out[11], out.size() - 12);
}

}  // namespace
}  // namespace tolm_core::zone
