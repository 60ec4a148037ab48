// NFT descriptions and states, and the name record with its status.
#include "tolm_base_meta/nft/nft.h"

#include <gtest/gtest.h>

#include "meta_test_support.h"

namespace tolm_base_meta::nft {
namespace {

using namespace tolm_base_meta::test;
using tolm_base::HalvoErrorCode;

// A File desc of 48 bytes: type 8, no flags, version 0, format 0, content size 0x0028 = 40, then
// 40 content bytes of 09.
const std::string kFileDesc = "0008 0000 00 00 0028" + fill(9, 40);
// What follows the tag of states 1 and 2: the number 1, coin 0 in two bytes, the number 2.
const std::string kTerms = "0000000000000001 0000 0000000000000002";

TEST(NftTest, StatesAndDescs) {
  const struct {
    const char* name;
    bool state;  // else a desc
    std::string in;
    int kind;  // -1: NotSupport
    // Bytes the decoder must leave unread: a trailing ee in the input gives 1.
    size_t rest;
  } cases[] = {
      {"state 0 is one byte", true, "00 ee", NftState::State0, 1},
      {"state 1", true, "01" + kTerms, NftState::State1, 0},
      {"state 2", true, "02" + kTerms, NftState::State2, 0},
      {"state tag in two bytes", true, "4001" + kTerms, NftState::State1, 0},
      {"state 3", true, "03", -1, 0},
      {"file desc", false, "00" + kFileDesc, NftDesc::FileDesc, 0},
      {"file desc of another context type", false, "00 0009" + kFileDesc.substr(4), NftDesc::FileDesc, 0},
      {"file desc, no id", false, "01" + kFileDesc + "00 ee", NftDesc::FileDescWithId, 1},
      {"file desc with id", false, "01" + kFileDesc + "01" + fill(3), NftDesc::FileDescWithId, 0},
      {"list desc", false, "02 01f4 0000 00 01 0000", NftDesc::ListDesc, 0},
      {"desc 3", false, "03", -1, 0},
  };
  for (const auto& c : cases) {
    Bytes keep;
    const Bytes in = hex(c.in);
    // HALVO_TRY returns the error from the function around it, so the decoding sits in a lambda
    // with a result type; both enums are reduced to a kind and a rest size that one set of checks
    // can compare.
    auto kind_rest = [&]() -> HalvoResult<std::pair<int, size_t>> {
      if (c.state) {
        HALVO_TRY(auto d, raw::decode<NftState>(in));
        return std::pair<int, size_t>{d.first.kind(), d.second.size()};
      }
      HALVO_TRY(auto d, raw::decode<NftDesc>(in));
      return std::pair<int, size_t>{d.first.kind(), d.second.size()};
    }();
    if (c.kind < 0) {
      ASSERT_FALSE(kind_rest.ok()) << c.name;
      EXPECT_EQ(kind_rest.error().code(), HalvoErrorCode::NotSupport) << c.name;
      EXPECT_TRUE(is_not_support_text(kind_rest.error().msg())) << c.name;
      continue;
    }
    ASSERT_TRUE(kind_rest.ok()) << c.name << ": " << kind_rest.error().to_string();
    EXPECT_EQ(kind_rest->first, c.kind) << c.name;
    EXPECT_EQ(kind_rest->second, c.rest) << c.name;
  }
  Bytes keep;
  auto one = decode_hex<NftState>("01" + kTerms, keep);
  auto two = decode_hex<NftState>("02" + kTerms, keep);
  // Both states carry the same terms, so only the tag can make them differ. Each decode_hex call
  // refills keep, so from here on only the decoded values are used, not an earlier rest.
  EXPECT_NE(one->first, two->first);
  EXPECT_EQ(std::get<1>(one->first.value).second, 2u);
  auto with_id = decode_hex<NftDesc>("01" + kFileDesc + "01" + fill(3), keep);
  EXPECT_EQ(*std::get<1>(with_id->first.value).id, tolm_base::ObjectId(bytes32(3)));
}

// The status byte after the name info is checked against its known values: 5 is accepted and kept,
// 6 is refused as NotSupport although the info before it is well formed.
TEST(NftTest, NameRecordNeedsItsStatus) {
  const std::string info = "00 00" + fill(0x61) + "0000 00";
  Bytes keep;
  auto ok = decode_hex<NameRecord>(info + "05", keep);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->first.second.value, 5);
  auto bad = decode_hex<NameRecord>(info + "06", keep);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::NotSupport);
}

}  // namespace
}  // namespace tolm_base_meta::nft
