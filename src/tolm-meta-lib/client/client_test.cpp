#include "tolm_meta_lib/client.h"

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_test/run_coro.h"
#include "zel_rivo_testing/meta_samples.h"
#include "zel_rivo_testing/mock_meta_chain.h"

namespace tolm_meta_lib::client {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using zel_rivo_testing::closed_port;
using zel_rivo_testing::meta_error_answer;
using zel_rivo_testing::meta_name_answer;
using zel_rivo_testing::meta_object_name;
using zel_rivo_testing::meta_raw_data_answer;
using zel_rivo_testing::MetaFault;
using zel_rivo_testing::MockMetaChain;
using tolm_test::run_coro;
using zel_rivo_testing::sample_device;
using zel_rivo_testing::sample_people;
using zel_rivo_testing::sample_simple_group;
using zel_rivo_testing::sample_sn_dir;

ObjectId some_id(uint8_t b) {
  ObjectId id;
  id.as_mut_slice()[0] = 0x02;
  id.as_mut_slice()[31] = b;
  return id;
}

struct MetaClientFixture : ::testing::Test {
  std::unique_ptr<MockMetaChain> meta = *MockMetaChain::start();
  MetaClient client = *MetaClient::with_service_url(meta->url());
};

TEST(MetaClientUrlTest, ViewIsJoinedToTheBase) {
  struct Case {
    std::string service;
    std::string base;
    std::string view;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9", "http://127.0.0.1:9/", "http://127.0.0.1:9/view"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/", "http://127.0.0.1:9/view"},
      {"http://h/a", "http://h/a/", "http://h/a/view"},
      {*(*MetaTarget::custom("http://h/a//", "http://s/")).meta_url(), "http://h/a/", "http://h/a/view"},
      {*(*MetaTarget::custom("http://h/", "http://s/")).meta_url(), "http://h/", "http://h/view"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto client = MetaClient::with_service_url(c.service);
    ASSERT_TRUE(client.ok()) << client.error().to_string();
    EXPECT_EQ(client->base_url(), c.base);
    auto req = client->build_view_request(ViewRequest::name_lookup("abc"));
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->url, c.view);
    ASSERT_EQ(req->headers.size(), 1u);
    EXPECT_EQ(req->headers[0], (std::pair<std::string, std::string>{"content-type", "text/plain;charset=utf-8"}));
    EXPECT_EQ(req->body, "00010003616263");
  }
  auto raw = MetaClient::with_service_url("http://h")->raw_data_request(some_id(0xab));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->body.size(), 68u);
  EXPECT_EQ(raw->body.substr(0, 6), "000302");
  EXPECT_EQ(raw->body.substr(66), "ab");
  EXPECT_FALSE(MetaClient::with_service_url("not a url").ok());
}

TEST(MetaClientUrlTest, TargetsMakeTheirClients) {
  ScopedCapture cap;
  auto test = MetaClient::create({MetaTarget::Test, {}, {}});
  ASSERT_TRUE(test.ok());
  EXPECT_EQ(test->base_url(), "http://meta-test.tolm.network:1423/");
  EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget,
                            "will select meta service url: target=test, url=http://meta-test.tolm.network:1423"));
  auto formal = MetaClient::create({MetaTarget::Formal, {}, {}});
  ASSERT_FALSE(formal.ok());
  EXPECT_EQ(formal.error().code(), HalvoErrorCode::NotImplement);
  // Secrets in a URL stay out of the log.
  cap->clear();
  (void)MetaClient::create(*MetaTarget::custom("http://user:secret@h/", "http://s"));
  EXPECT_TRUE(cap->contains("url=http://h"));
  EXPECT_FALSE(cap->contains("secret"));
}

// Every answer text the service may send, through a real exchange.
TEST_F(MetaClientFixture, TheAnswerTable) {
  const std::vector<uint8_t> bytes = {1, 2, 3};
  struct Case {
    MetaFault fault;
    HalvoErrorCode code;
    std::string msg;  // prefix
  };
  const Case cases[] = {
      {MetaFault::answer_text("010001"), HalvoErrorCode::NotFound, "NotFound"},
      {MetaFault::answer_text("010005"), HalvoErrorCode::meta(5), "meta err"},
      {MetaFault::answer_text("01000100ff"), HalvoErrorCode::NotFound, "NotFound"},
      {MetaFault::answer_text("02"), HalvoErrorCode::NotSupport, "NotSupport"},
      {MetaFault::answer_text(""), HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {MetaFault::answer_text("0100"), HalvoErrorCode::OutOfLimit, "not enough buffer for u16"},
      {MetaFault::answer_text("0"), HalvoErrorCode::HexError, "hex error: "},
      {MetaFault::answer_text("0g"), HalvoErrorCode::HexError, "hex error: Invalid character 'g' at position 1"},
      {MetaFault::answer_text("01000A"), HalvoErrorCode::meta(10), "meta err"},
      {MetaFault::not_found_page(), HalvoErrorCode::HexError, "hex error: "},
      {MetaFault::bad_hex(), HalvoErrorCode::HexError, "hex error: Invalid character 'z'"},
      {MetaFault::answer_text(meta_name_answer(std::nullopt)), HalvoErrorCode::Unknown, "get desc failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.answer);
    meta->queue_fault(c.fault);
    auto r = run_coro([&]() { return client.get_raw_data(some_id(1)); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
    EXPECT_EQ(r.error().msg().substr(0, c.msg.size()), c.msg);
  }
  meta->queue_fault(MetaFault::answer_text(meta_raw_data_answer(bytes)));
  auto ok = run_coro([&]() { return client.get_raw_data(some_id(1)); });
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(*ok, bytes);
  // Upper-case digits are digits.
  std::string upper = meta_raw_data_answer(std::vector<uint8_t>{0xab, 0xcd});
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  meta->queue_fault(MetaFault::answer_text(upper));
  auto up = run_coro([&]() { return client.get_raw_data(some_id(1)); });
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(*up, (std::vector<uint8_t>{0xab, 0xcd}));
}

TEST_F(MetaClientFixture, ObjectsOfEachKindComeBackWithTheirBytes) {
  const auto people = sample_people(1);
  const auto group = sample_simple_group(2);
  const auto device = sample_device(3);
  const auto dir = sample_sn_dir({device, sample_device(4)});
  for (const auto* s : {&people, &group, &device, &dir}) {
    ASSERT_TRUE(meta->put_object(s->raw).ok());
    ScopedCapture cap;
    auto r = run_coro([&]() { return client.get_object(s->id); });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->object_raw, s->raw);
    EXPECT_EQ(*(*r)->object.calculate_id(), s->id);
    EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "get object from meta success: " + s->id.to_string()));
  }
  auto body = meta->http().requests("/view").back();
  EXPECT_EQ(body.method, "POST");
  EXPECT_EQ(body.content_type, "text/plain;charset=utf-8");
  EXPECT_EQ(body.body, *ViewRequest::raw_data(dir.id).to_hex());
}

TEST_F(MetaClientFixture, AServiceUnderAPathIsAskedThere) {
  const auto people = sample_people(1);
  ASSERT_TRUE(meta->put_object(people.raw).ok());
  meta->serve_at("/a/view");
  auto target = *MetaTarget::custom(meta->url() + "/a//", meta->url() + "/spv");
  auto under = *MetaClient::create(target);
  auto r = run_coro([&]() { return under.get_object(people.id); });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(meta->http().requests("/a/view").size(), 1u);
  EXPECT_TRUE(meta->http().requests("/view").empty());
}

TEST_F(MetaClientFixture, ObjectLookupFailures) {
  const auto people = sample_people(1);
  const auto other = sample_people(2);
  const ObjectId id = people.id;
  const std::string idt = id.to_string();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<HalvoErrorCode> code;  // none: the lookup answers nothing
    std::string msg;                     // prefix
    LogLevel level;
    std::string log;  // prefix of the line
  };
  const Case cases[] = {
      {"not found", [&] { meta->remove_object(id); }, std::nullopt, "", LogLevel::Warn,
       "get object from meta chain but not found! obj=" + idt + " err=err: (NotFound, NotFound"},
      {"bad bytes", [&] { meta->put_object(id, {0x00, 0x01, 0x02}); }, HalvoErrorCode::InvalidFormat,
       "invalid object format! obj=" + idt + " err=", LogLevel::Error, "invalid object format! obj=" + idt},
      {"wrong id", [&] { meta->put_object(id, other.raw); }, HalvoErrorCode::Unmatch,
       "get object from meta but got unmatch object id! expected=" + idt + ", got=" + other.id.to_string(),
       LogLevel::Info, "get object from meta success: " + idt},
      {"other kind", [&] { meta->queue_fault(MetaFault::answer_text(meta_name_answer(meta_object_name(id)))); },
       HalvoErrorCode::Unknown, "load object from meta chain failed! obj=" + idt + " err=err: (Unknown, get desc failed",
       LogLevel::Error, "load object from meta chain failed! obj=" + idt},
      {"service error", [&] { meta->queue_fault(MetaFault::answer_text(meta_error_answer(7))); },
       HalvoErrorCode::meta(7), "load object from meta chain failed! obj=" + idt + " err=err: (MetaError(7), meta err",
       LogLevel::Error, "load object from meta chain failed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ScopedCapture cap;
    auto r = run_coro([&]() { return client.get_object(id); });
    if (!c.code) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), *c.code) << r.error().to_string();
      EXPECT_EQ(r.error().msg().substr(0, c.msg.size()), c.msg) << r.error().msg();
    }
    EXPECT_TRUE(cap->contains(c.level, kTarget, c.log));
  }
  // The decode and id faults say they are the object's own.
  meta->put_object(id, other.raw);
  auto lookup = run_coro([&]() { return client.lookup_object(id); });
  EXPECT_TRUE(lookup.object_fault);
  meta->queue_fault(MetaFault::answer_text("zz"));
  EXPECT_FALSE(run_coro([&]() { return client.lookup_object(id); }).object_fault);
}

TEST(MetaClientReachTest, AnUnreachableServiceIsAnHttpError) {
  auto client = *MetaClient::with_service_url("http://user:secret@127.0.0.1:" + std::to_string(closed_port()));
  ScopedCapture cap;
  const ObjectId id = some_id(9);
  auto r = run_coro([&]() { return client.get_object(id); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::HttpError);
  const std::string prefix = "load object from meta chain failed! obj=" + id.to_string() + " err=err: (HttpError, http_error: ";
  EXPECT_EQ(r.error().msg().substr(0, prefix.size()), prefix) << r.error().msg();
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "http connect error! host=http://127.0.0.1:"));
  EXPECT_FALSE(cap->contains("secret"));
}

TEST_F(MetaClientFixture, NameLookups) {
  auto record = meta_object_name(some_id(5));
  record.second.value = 3;
  meta->put_name("tolm-sn", record);
  meta->put_no_record("empty");
  auto found = run_coro([&]() { return client.get_name("tolm-sn"); });
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, record);
  auto none = run_coro([&]() { return client.get_name("empty"); });
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto unknown = run_coro([&]() { return client.get_name("nobody"); });
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code(), HalvoErrorCode::NotFound);
  meta->queue_fault(MetaFault::answer_text(meta_raw_data_answer(std::vector<uint8_t>{1})));
  auto other = run_coro([&]() { return client.get_name("tolm-sn"); });
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().code(), HalvoErrorCode::Unknown);
  EXPECT_EQ(other.error().msg(), "get name info failed");
  // A name that does not encode is never sent.
  size_t before = meta->view_count();
  const std::string long_name(65536, 'n');
  auto too_long = run_coro([&]() { return client.get_name(long_name); });
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(meta->view_count(), before);
  EXPECT_EQ(meta->http().requests("/view")[0].body, "00" "01" "0007" "746f6c6d2d736e");
}

TEST_F(MetaClientFixture, BrokenExchangesFailWithTheirCodes) {
  tolm_asio::HttpClientOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  client.set_http_options_for_test(quick);
  const std::vector<uint8_t> one = {7};
  struct Case {
    std::string name;
    MetaFault fault;
    std::string log;
  };
  const Case cases[] = {
      {"dropped", MetaFault::drop(), "http connect error! host=" + meta->url() + "/, err="},
      {"late", MetaFault::delay_by(std::chrono::milliseconds(3000)), "http connect error! host="},
      // Two hex digits per byte: an answer over the cap is refused unread.
      {"over the cap", MetaFault::answer_text(std::string(kMaxAnswerBytes + 2, '0')), "recv body error! err="},
      {"unknown charset", MetaFault::none(), "recv body error! err=unsupported charset: koi8-r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "unknown charset") {
      meta->http().queue_reply("/view", zel_rivo_testing::MockReply::text("text/plain; charset=KOI8-R", "00"));
    } else {
      meta->queue_fault(c.fault);
    }
    ScopedCapture cap;
    auto r = run_coro([&]() { return client.get_raw_data(some_id(1)); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::HttpError) << r.error().to_string();
    EXPECT_EQ(r.error().msg().substr(0, 12), "http_error: ");
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, c.log)) << c.log;
  }
  // The charsets read: a Latin-1 or ASCII answer of digits reads the same.
  for (const char* ct : {"text/plain; charset=ISO-8859-1", "text/plain;charset=\"us-ascii\"", "text/plain"}) {
    SCOPED_TRACE(ct);
    meta->http().queue_reply("/view", zel_rivo_testing::MockReply::text(ct, meta_raw_data_answer(one)));
    auto r = run_coro([&]() { return client.get_raw_data(some_id(1)); });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, one);
  }
  // A Latin-1 letter is a character the hex reader names, not a byte.
  meta->http().queue_reply("/view", zel_rivo_testing::MockReply::text("text/plain; charset=iso-8859-1", "0\xe9"));
  auto latin = run_coro([&]() { return client.get_raw_data(some_id(1)); });
  ASSERT_FALSE(latin.ok());
  EXPECT_EQ(latin.error().code(), HalvoErrorCode::HexError);
  meta->http().queue_reply("/view", zel_rivo_testing::MockReply::text("text/plain", "0\xe9"));
  auto bad_utf8 = run_coro([&]() { return client.get_raw_data(some_id(1)); });
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().code(), HalvoErrorCode::HttpError);
}

}  // namespace
}  // namespace tolm_meta_lib::client
