// The object crypto record of a stack: the local device's id and a signer
// whose signatures the local key verifies.
#include "tolm_mini/stack/object_crypto.h"

#include <gtest/gtest.h>

#include "tolm_lib_testing/two_stacks.h"
#include "tolm_base/crypto/signature.h"

namespace tolm_mini::stack {
namespace {

TEST(ObjectCryptoTest, SignsAsTheLocalDevice) {
  tolm_lib::test::Io io;
  tolm_lib::test::Side side(io, 3);
  auto zones = std::make_shared<zone::ZoneManager>(side.me.id, side.me.id.object_id());
  ObjectCrypto crypto(zones, nullptr, *side.stack);
  EXPECT_EQ(crypto.device_id(), side.me.id);
  EXPECT_EQ(crypto.zone_manager(), zones);
  const std::vector<uint8_t> data{1, 2, 3};
  auto sig = crypto.signer().sign(data, tolm_base::crypto::SignatureSource());
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(crypto.public_key().public_key().verify(data, *sig));
  EXPECT_TRUE(side.me.device.desc.public_key.verify(data, *sig));
}

}  // namespace
}  // namespace tolm_mini::stack
