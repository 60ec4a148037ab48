// Object requests as a sender writes them and as the receiving side reads
// them back, and what the sender makes of each kind of answer.
#include "tolm_mini/stack/non_requestor.h"

#include <gtest/gtest.h>

#include "stack_test_util.h"
#include "tolm_lib/base/requestor_helper.h"

namespace tolm_mini::stack {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_lib::HttpHeaders;
using tolm_lib::HttpResponse;
using tolm_lib::RequestorHelper;
using test::device_id_of;
using test::id_of;

// Compares the whole header list, so a changed order, an extra header or a missing one fails. The
// first request sets every common field, the second none, and the third has an inner path that
// must be refused.
TEST(NONRequestorTest, HeadersInTheOrderOfTheTable) {
  const auto target = device_id_of(0x21);
  const auto source = device_id_of(0x22);
  tolm_lib::NONGetObjectOutputRequest get;
  get.common.req_path = "/abc/x";
  get.common.dec_id = id_of(0x31);
  get.common.level = tolm_lib::NONAPILevel::NON;
  get.common.target = target.object_id();
  get.common.source = source;
  // The largest 32-bit value, to show that the flags go out as an unsigned decimal and come back
  // unchanged.
  get.common.flags = 4294967295U;
  get.object_id = id_of(0x41);
  get.inner_path = "/a b/c";
  const std::string remote = target.to_string() + ":84";
  // The default DEC id 0x99 differs from the request's own 0x31, so the list below shows which of
  // the two was used.
  auto r = NONRequestor::encode_get_object_request(remote, get, id_of(0x99));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->url, "http://" + target.to_string() + ":84/non/");
  // The request path is percent-encoded and the inner path is not: "/a b/c" keeps its slashes and
  // its space.
  EXPECT_EQ(r->headers, (HttpHeaders{
                            {"tolm-dec-id", id_of(0x31).to_string()},
                            {"tolm-req-path", "%2Fabc%2Fx"},
                            {"tolm-non-action", "get-object"},
                            {"tolm-api-level", "non"},
                            {"tolm-target", target.to_string()},
                            {"tolm-source", source.to_string()},
                            {"tolm-flags", "4294967295"},
                            {"tolm-object-id", id_of(0x41).to_string()},
                            {"tolm-inner-path", "/a b/c"},
                        }));
  EXPECT_EQ(r->body, "");

  // The receiving side reads the common part back as it was meant.
  auto common = tolm_lib::NONRequestHandler::decode_common_headers(r->headers, tolm_lib::RequestSourceInfo{});
  ASSERT_TRUE(common.ok());
  // The receiver undoes the percent-encoding, so "%2Fabc%2Fx" is "/abc/x" again.
  EXPECT_EQ(common->req_path, "/abc/x");
  EXPECT_EQ(common->level, tolm_lib::NONAPILevel::NON);
  EXPECT_EQ(common->target, target.object_id());
  EXPECT_EQ(common->flags, 4294967295U);

  // A request with none of its own: the requestor's DEC id and the flags
  // still go, no target or source; the receiver reads level router.
  const auto posted = test::device_object(1);
  tolm_lib::NONPostObjectOutputRequest post;
  post.object = tolm_lib::NONObjectInfo(posted.id, posted.raw);
  // The remote address goes into the URL as given, so a plain "peer:84" will do here.
  auto p = NONRequestor::encode_post_object_request("peer:84", post, id_of(0x99));
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.url, "http://peer:84/non/");
  // No path, target or source header may appear, not even an empty one. The object id and content
  // type come last, because encode_object_info runs after the common headers.
  EXPECT_EQ(p.headers, (HttpHeaders{
                           {"tolm-dec-id", id_of(0x99).to_string()},
                           {"tolm-non-action", "post-object"},
                           {"tolm-api-level", "router"},
                           {"tolm-flags", "0"},
                           {"tolm-object-id", posted.id.to_string()},
                           {"content-type", "application/octet-stream"},
                       }));
  EXPECT_EQ(p.body, std::string(posted.raw.begin(), posted.raw.end()));
  // Carries just the object id, so that level, flags and path all have to come from the decoder's
  // defaults.
  HttpHeaders bare{{"tolm-object-id", posted.id.to_string()}};
  auto defaults = tolm_lib::NONRequestHandler::decode_common_headers(bare, tolm_lib::RequestSourceInfo{});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->level, tolm_lib::NONAPILevel::Router);
  EXPECT_EQ(defaults->flags, 0U);
  EXPECT_FALSE(defaults->req_path.has_value());

  // An inner path no header can carry is refused before anything is built.
  get.inner_path = "a\r\nx: y";
  auto bad = NONRequestor::encode_get_object_request(remote, get, id_of(0x99));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::InvalidParam);
}

// Runs the decoder to its end on one response. The lambda's call operator is const, so a response
// captured by value could not be moved out; through the shared pointer it can. The response is
// gone after one run.
HalvoResult<tolm_lib::NONGetObjectOutputResponse> read_get(HttpResponse resp, ObjectId id) {
  auto holder = std::make_shared<HttpResponse>(std::move(resp));
  return test::run_coro([holder, id]() { return NONRequestor::decode_get_object_response(std::move(*holder), id); });
}
// The counterpart of read_get for posts, with the response held the same way.
HalvoResult<tolm_lib::NONPostObjectOutputResponse> read_post(HttpResponse resp, ObjectId id) {
  auto holder = std::make_shared<HttpResponse>(std::move(resp));
  return test::run_coro([holder, id]() { return NONRequestor::decode_post_object_response(std::move(*holder), id); });
}

// Covers a full answer, an id without bytes, and a table of answers that must fail with a given
// code and message.
TEST(NONRequestorTest, GetAnswers) {
  const auto obj = test::device_object(2);
  const std::string body(obj.raw.begin(), obj.raw.end());
  const HttpHeaders with_id{{"tolm-object-id", obj.id.to_string()},
                            {"tolm-attributes", "3"},
                            {"tolm-object-update-time", "18446744073709551615"},
                            {"tolm-object-expires-time", "9"}};
  auto r = read_get(HttpResponse::whole(200, with_id, body), obj.id);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->object.object_id, obj.id);
  EXPECT_EQ(r->object.object_raw, obj.raw);
  EXPECT_NE(r->object.object, nullptr);
  EXPECT_EQ(r->attr, 3U);
  EXPECT_EQ(r->object_update_time, 18446744073709551615ULL);
  EXPECT_EQ(r->object_expires_time, 9U);

  // An empty body: an info with the id alone, not decoded.
  auto empty = read_get(HttpResponse::whole(200, {{"tolm-object-id", obj.id.to_string()}}, ""), obj.id);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->object.is_empty());
  EXPECT_EQ(empty->object.object, nullptr);
  // The optional headers were not sent, so the field stays unset rather than becoming 0.
  EXPECT_FALSE(empty->attr.has_value());

  // One answer that must be refused. For a status other than 200, msg_prefix is the whole message.
  struct Case {
    const char* name;
    unsigned status;
    HttpHeaders headers;
    std::string body;
    HalvoErrorCode code;
    std::string msg_prefix;
    // What was asked for, when not obj.
    std::optional<ObjectId> asked = std::nullopt;
  };
  const auto other = test::device_object(3);
  const std::string other_body(other.raw.begin(), other.raw.end());
  // The Unmatch rows fail at different steps. In the first the header and the asked id are both
  // id_of(5), so the id comparison passes and the bytes fail verification. In the next two the
  // header names another object than the asked one, so the comparison refuses them; the last of
  // these has no bytes, which verification would have skipped. The attributes row carries a valid
  // object and fails on "-1", which is no uint32_t.
  const std::vector<Case> cases = {
      {"no object id", 200, {}, body, HalvoErrorCode::NotFound, "header not found: tolm-object-id"},
      {"another object's bytes", 200, {{"tolm-object-id", id_of(5).to_string()}}, body, HalvoErrorCode::Unmatch,
       "unmatch object id: ", id_of(5)},
      // A whole, valid object, but not the one asked for.
      {"another object", 200, {{"tolm-object-id", other.id.to_string()}}, other_body, HalvoErrorCode::Unmatch,
       "NONRequestor::get_object/object_id error: asked for " + obj.id.to_string() + ", the answer is of " +
           other.id.to_string()},
      {"another object's id alone", 200, {{"tolm-object-id", other.id.to_string()}}, "", HalvoErrorCode::Unmatch,
       "NONRequestor::get_object/object_id error: "},
      {"bad attributes", 200, {{"tolm-object-id", obj.id.to_string()}, {"tolm-attributes", "-1"}}, body,
       HalvoErrorCode::InvalidFormat, "invalid header format: tolm-attributes = -1"},
      {"404 empty", 404, {}, "", HalvoErrorCode::NotFound, ""},
      {"404 json", 404, {}, R"({"code":"4","msg":"x"})", HalvoErrorCode::NotFound, "x"},
      {"500 text", 500, {}, "broken", HalvoErrorCode::Unknown, "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = read_get(HttpResponse::whole(c.status, c.headers, c.body), c.asked.value_or(obj.id));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().code(), c.code);
    // Messages of failed statuses come from the response body and are compared in full, so that
    // the empty 404 must give an empty message. The others are compared by their start, since the
    // rest holds details the table leaves out.
    if (c.status != 200) {
      EXPECT_EQ(e.error().msg(), c.msg_prefix);
    } else {
      EXPECT_TRUE(e.error().msg().starts_with(c.msg_prefix)) << e.error().msg();
    }
  }
}

// Goes through the answers to a post: with an object, without one, 204, an object that fails
// verification, and a refusal with a JSON body.
TEST(NONRequestorTest, PostAnswersAndTheEmpty204) {
  const auto obj = test::device_object(3);
  const std::string body(obj.raw.begin(), obj.raw.end());
  // The post was of id_of(1) and the answer is another object, which is fine for a post.
  auto with = read_post(HttpResponse::whole(200, {{"tolm-object-id", obj.id.to_string()}}, body), id_of(1));
  ASSERT_TRUE(with.ok()) << with.error().to_string();
  ASSERT_TRUE(with->object.has_value());
  EXPECT_EQ(with->object->object_raw, obj.raw);
  EXPECT_NE(with->object->object, nullptr);

  // Without the id header a 200 is a success with no object, in contrast to a get, where the
  // missing header is an error.
  auto without = read_post(HttpResponse::whole(200, {}, ""), id_of(1));
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->object.has_value());

  // What the receiving side sends for an Ok error reads back as Ok.
  auto sent = RequestorHelper::trans_error(tolm_base::HalvoError(HalvoErrorCode::Ok, "detail"));
  EXPECT_EQ(sent.status, 204U);
  EXPECT_EQ(sent.body, "");
  auto ok = read_post(HttpResponse::whole(sent.status, {}, sent.body), id_of(1));
  // The result holds an error even though its code is Ok, so ok() is false for a 204.
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error().code(), HalvoErrorCode::Ok);

  // With the header the answer's object is always verified, an empty body
  // included.
  auto mismatch = read_post(HttpResponse::whole(200, {{"tolm-object-id", id_of(5).to_string()}}, body), id_of(1));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().code(), HalvoErrorCode::Unmatch);
  auto empty = read_post(HttpResponse::whole(200, {{"tolm-object-id", obj.id.to_string()}}, ""), id_of(1));
  EXPECT_FALSE(empty.ok());

  auto refused = read_post(HttpResponse::whole(403, {}, R"({"code":"9","msg":"no"})"), id_of(1));
  ASSERT_FALSE(refused.ok());
  // The message is taken from the msg field of the JSON, not from the raw body.
  EXPECT_EQ(refused.error().msg(), "no");
}

}  // namespace
}  // namespace tolm_mini::stack
