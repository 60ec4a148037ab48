// The client over a fake object stack: get_object's request levels and
// objects whose id is not the one asked for; put_object_with_resp2's request
// paths and answers.
#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_lib_testing/fake_object_stack.h"
#include "tolm_rivo_client/contracts/objects.h"
#include "zel_revev/local_tolm_client/local_tolm_client.h"

namespace zel_revev::local_tolm_client {
namespace {

using tolm_base::log::LogLevel;
using tolm_rivo_client::RivoContractStateObject;

// The same value in each byte: ids made from different values differ, and a failure message shows
// at sight which id it holds.
ObjectId id_of(uint8_t fill) {
  ObjectId::Bytes b;
  b.fill(fill);
  return ObjectId(b);
}

// States for different contracts have different content and so different ids, which the forged
// case below rests on.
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
  // Only the id of this second state is used; its own bytes are never stored.
  const ObjectId forged_id = *state(0x12).id();
  non->put_object(id_of(0x33), good_id, *good.to_vec());
  // A peer answering another object's bytes for the id asked for.
  non->put_object(id_of(0x33), forged_id, *good.to_vec());

  auto ok = test::run_coro([&]() { return client.get_object<RivoContractStateObject>(id_of(0x33), good_id); });
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(*ok, good);
  auto forged = test::run_coro([&]() { return client.get_object<RivoContractStateObject>(id_of(0x33), forged_id); });
  ASSERT_FALSE(forged.ok());
  // The bytes themselves decode well, since the first read accepted them. The refusal must
  // therefore come from comparing the id asked for with the id of the decoded object.
  EXPECT_EQ(forged.error().code(), tolm_base::HalvoErrorCode::InvalidData);
  EXPECT_NE(forged.error().msg().find("asked for " + forged_id.to_string() + ", got " + good_id.to_string()),
            std::string::npos);

  auto local = test::run_coro([&]() { return client.get_object<RivoContractStateObject>(std::nullopt, good_id); });
  EXPECT_FALSE(local.ok());  // nothing was put for the local cache
  auto gets = non->get_requests();
  // The three reads in call order: good, forged, local. The failed ones are recorded too, so
  // gets[2] is the read without a target.
  ASSERT_EQ(gets.size(), 3U);
  EXPECT_EQ(gets[0].common.level, tolm_lib::NONAPILevel::Router);
  EXPECT_EQ(gets[0].common.target, id_of(0x33));
  EXPECT_EQ(gets[2].common.level, tolm_lib::NONAPILevel::NOC);
  EXPECT_FALSE(gets[2].common.target.has_value());
}

constexpr std::string_view kClientTarget = "zel_revev::local_tolm_client";
constexpr std::string_view kScopeTarget = "zel_rivo_base::log_helper";

// The object id and bytes are fixed, so the cases differ by their path alone.
HalvoResult<tolm_lib::NONPostObjectOutputResponse> post(LocalTolmClient& client, const std::string& path) {
  return test::run_coro([&]() { return client.put_object_with_resp2(path, id_of(7), {1, 2, 3}); });
}

TEST(PutObjectWithResp2Test, RequestPathsAndTheAnswer) {
  const ObjectId device = id_of(1), dec = id_of(2);
  const std::string d = device.to_string(), a = dec.to_string();
  // The accepted form is "/device/dec/service". A slash after the dec id is enough, with an empty
  // service path, and gives the bare "/dec". The same path without that slash is refused, and so
  // are a path without the leading slash and the empty string.
  struct Case {
    std::string path;
    std::optional<std::string> state_path;  // none: refused before the post
    tolm_base::HalvoErrorCode refused_with = tolm_base::HalvoErrorCode::InvalidFormat;
  } cases[] = {
      // The proof upload's form: "//" before the service path.
      {"/" + d + "/" + a + "//rivo/service/proof/", "/" + a + "/rivo/service/proof/"},
      {"/" + d + "/" + a + "/x", "/" + a + "/x"},
      {"/" + d + "/" + a + "/", "/" + a},
      {"/" + d + "/" + a, std::nullopt},
      {d + "/" + a + "/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh fake for each case, so post_requests() holds that case's posts and no earlier ones.
    auto non = std::make_shared<tolm_lib_testing::FakeNonRequestor>();
    // The post path never touches the util requestor, so null will do here.
    LocalTolmClient client(non, nullptr);
    tolm_base::log::ScopedCapture capture;
    auto r = post(client, c.path);
    // Both lines are expected for the refused paths as well: the client opens its log scope before
    // it parses the path, and the scope closes on the error return too.
    EXPECT_TRUE(capture->contains(LogLevel::Info, kScopeTarget, "put_object_with_resp2 req_path=" + c.path + " start"));
    EXPECT_TRUE(capture->contains(LogLevel::Info, kScopeTarget, "put_object_with_resp2 req_path=" + c.path + " complete"));
    if (!c.state_path) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), c.refused_with);
      // A refused path must fail before anything is sent, not merely end in an error.
      EXPECT_TRUE(non->post_requests().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto posts = non->post_requests();
    ASSERT_EQ(posts.size(), 1u);
    // state_path has a value here, since the cases without one left the loop body above.
    EXPECT_EQ(posts[0].common.req_path, c.state_path);
    EXPECT_EQ(posts[0].common.target, device);
    EXPECT_EQ(posts[0].common.dec_id, dec);
    EXPECT_EQ(posts[0].common.level, tolm_lib::NONAPILevel::Router);
    EXPECT_EQ(posts[0].object.object_id, id_of(7));
  }
}

TEST(PutObjectWithResp2Test, AnAnswerWithoutAnObjectIsInvalidData) {
  auto non = std::make_shared<tolm_lib_testing::FakeNonRequestor>();
  // A default response is a successful post with no object in it, so the requestor reports no
  // error and the client's own check has to refuse the answer.
  non->queue_post_answer(tolm_lib::NONPostObjectOutputResponse{});
  LocalTolmClient client(non, nullptr);
  tolm_base::log::ScopedCapture capture;
  auto r = post(client, "/" + id_of(1).to_string() + "/" + id_of(2).to_string() + "//p/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::InvalidData);
  // The "] " closes the file and line prefix of the message. Matching from there proves the prefix
  // is present without fixing a line number that moves with each edit. The logged text has no such
  // prefix.
  EXPECT_NE(r.error().msg().find("] resp data is none"), std::string::npos) << r.error().msg();
  EXPECT_TRUE(capture->contains(LogLevel::Error, kClientTarget, "resp data is none"));
}

}  // namespace
}  // namespace zel_revev::local_tolm_client
