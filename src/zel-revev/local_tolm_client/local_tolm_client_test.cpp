// get_object over a fake object stack: the request levels, and objects whose
// id is not the one asked for.
#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_lib_testing/fake_object_stack.h"
#include "tolm_rivo_client/contracts/objects.h"
#include "zel_revev/local_tolm_client/local_tolm_client.h"

namespace zel_revev::local_tolm_client {
namespace {

using tolm_rivo_client::RivoContractStateObject;

ObjectId id_of(uint8_t fill) {
  ObjectId::Bytes b;
  b.fill(fill);
  return ObjectId(b);
}

RivoContractStateObject state(uint8_t contract) {
  RivoContractStateObject s;
  s.desc.desc_content.contract = id_of(contract);
  return s;
}

TEST(LocalTolmClientTest, GetObjectChecksTheIdOfWhatComesBack) {
  auto non = std::make_shared<tolm_lib_testing::FakeNonRequestor>();
  auto util = std::make_shared<tolm_lib_testing::FakeUtilRequestor>();
  LocalTolmClient client(non, util);
  const auto good = state(0x11);
  const ObjectId good_id = *good.id();
  const ObjectId forged_id = *state(0x12).id();
  non->put_object(id_of(0x33), good_id, *good.to_vec());
  // A peer answering another object's bytes for the id asked for.
  non->put_object(id_of(0x33), forged_id, *good.to_vec());

  auto ok = test::run_coro([&]() { return client.get_object<RivoContractStateObject>(id_of(0x33), good_id); });
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(*ok, good);
  auto forged = test::run_coro([&]() { return client.get_object<RivoContractStateObject>(id_of(0x33), forged_id); });
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().code(), tolm_base::HalvoErrorCode::InvalidData);
  EXPECT_NE(forged.error().msg().find("asked for " + forged_id.to_string() + ", got " + good_id.to_string()),
            std::string::npos);

  auto local = test::run_coro([&]() { return client.get_object<RivoContractStateObject>(std::nullopt, good_id); });
  EXPECT_FALSE(local.ok());  // nothing was put for the local cache
  auto gets = non->get_requests();
  ASSERT_EQ(gets.size(), 3U);
  EXPECT_EQ(gets[0].common.level, tolm_lib::NONAPILevel::Router);
  EXPECT_EQ(gets[0].common.target, id_of(0x33));
  EXPECT_EQ(gets[2].common.level, tolm_lib::NONAPILevel::NOC);
  EXPECT_FALSE(gets[2].common.target.has_value());
}

}  // namespace
}  // namespace zel_revev::local_tolm_client
