#include "tolm_rivo_client/contracts/service.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_base/crypto/hash_value.h"

namespace tolm_rivo_client {
namespace {

using test::hex;
using test::rep;
using tolm_base::HalvoErrorCode;
using tolm_base::ObjectId;

TEST(RivoService, DecIdFromTheConfiguredOwner) {
  ObjectId::Bytes b;
  b.fill(0x33);
  const RivoService service{ObjectId(b)};
  // The DEC app desc written out by hand: obj_type 400, the owner flag, the
  // owner, version 0, format 1, 19 content bytes: field 1, the app name.
  const auto hash_form = hex("01 90 08 00" + rep("33", 32) + "00 01 00 13 0A 11" +
                             "54 4F 4C 4D 20 52 49 56 4F 20 53 65 72 76 69 63 65");
  ObjectId::Bytes want = tolm_base::hash_data(hash_form).as_array();
  want[0] = 0x84;  // a core type with an owner
  want[1] = want[2] = want[3] = want[4] = 0;
  EXPECT_EQ(service.dec_id(), ObjectId(want));
  EXPECT_EQ(service.dec_id(), service.dec_id());

  ObjectId::Bytes other = b;
  other[31] = 0x34;
  EXPECT_NE(RivoService{ObjectId(other)}.dec_id(), service.dec_id());
}

TEST(RivoService, OwnerTextMustBeAnId) {
  ObjectId::Bytes b;
  b.fill(0x33);
  auto ok = RivoService::from_owner_text(ObjectId(b).to_string());
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->owner(), ObjectId(b));
  for (const char* bad : {"", "not an id", "11111111111111111111111111111111111111111111111"}) {
    auto r = RivoService::from_owner_text(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam) << bad;
    EXPECT_NE(r.error().msg().find(std::string("\"") + bad + "\""), std::string::npos) << r.error().msg();
  }
}

}  // namespace
}  // namespace tolm_rivo_client
