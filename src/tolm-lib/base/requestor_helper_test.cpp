/*
 * Tests the header, status and body translations of RequestorHelper and the object encoders built
 * on it. The tests run tables of inputs through the helpers and compare codes, messages and the
 * bytes that would go on the wire. Where a log line matters, a ScopedCapture is set up before the
 * call and searched afterwards. Several cases check both directions, since an encoder and its
 * decoder have to agree.
 */
#include "tolm_lib/base/requestor_helper.h"

#include <gtest/gtest.h>

#include "test_objects.h"
#include "tolm_base/log/log.h"

namespace tolm_lib {
namespace {

using H = RequestorHelper;
using test::id_of;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

// The flags header stands twice in different case: the typed read gives the last value, 2, while
// header_values gives both in order.
TEST(RequestorHelperTest, TypedHeadersLastValueWins) {
  const auto dev = test::device_id_of(test::make_device(2));
  HttpHeaders h = {{"tolm-flags", "1"},
                   {"Tolm-Flags", "2"},
                   {"tolm-object-id", id_of(1).to_string()},
                   {"tolm-remote-device", dev.to_string()},
                   {"tolm-object-update-time", "18446744073709551615"},
                   {"tolm-non-action", "get-object"}};
  EXPECT_EQ(*H::decode_optional_header<uint32_t>(h, "tolm-flags"), 2u);
  EXPECT_EQ(H::header_values(h, "TOLM-FLAGS"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(*H::decode_header<ObjectId>(h, "tolm-object-id"), id_of(1));
  EXPECT_EQ(*H::decode_header<DeviceId>(h, "tolm-remote-device"), dev);
  // The largest uint64_t, which must pass the overflow check in parse_decimal; one more is refused
  // in the next test. The first star opens the result and the second the optional inside it.
  EXPECT_EQ(**H::decode_optional_header<uint64_t>(h, "tolm-object-update-time"), 18446744073709551615ull);
  EXPECT_EQ(**H::decode_optional_header<NONAction>(h, "tolm-non-action"), NONAction::GetObject);
  // An absent optional header is a success without a value, while decode_header below turns the
  // same absence into NotFound.
  EXPECT_FALSE(H::decode_optional_header<ObjectId>(h, "tolm-target")->has_value());

  ScopedCapture cap;
  auto missing = H::decode_header<ObjectId>(h, "tolm-dec-id");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg(), "header not found: tolm-dec-id");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kRequestorHelperTarget, "header not found: tolm-dec-id"));
}

// Each row names a header, a value it must refuse and, in kind, the type to decode it as.
TEST(RequestorHelperTest, ValuesThatDoNotParse) {
  struct Case {
    std::string name;
    std::string value;
    int kind;  // 0 u32, 1 u64, 2 level, 3 action, 4 object id, 5 device id
  };
  // The numeric rows cover an empty text, signs, a leading space and the first value past each
  // type: 4294967296 for 32 bits and 18446744073709551616 for 64. "Get-Object" fails where
  // "get-object" parses above, so the values are case-sensitive though the names are not.
  const Case cases[] = {
      {"tolm-flags", "x1", 0},  {"tolm-flags", "", 0},   {"tolm-flags", "+1", 0},
      {"tolm-flags", " 1", 0},  {"tolm-flags", "4294967296", 0},
      {"tolm-attributes", "-1", 0}, {"tolm-object-update-time", "18446744073709551616", 1},
      {"tolm-api-level", "NON", 2}, {"tolm-non-action", "Get-Object", 3},
      {"tolm-target", "zz", 4},
      // An object id of another kind is no device id.
      {"tolm-source", id_of(1).to_string(), 5},
  };
  ScopedCapture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    HttpHeaders h = {{c.name, c.value}};
    HalvoError e;
    // The type is a template argument and cannot come from the table at run time, hence one case
    // for each.
    switch (c.kind) {
      case 0: e = H::decode_optional_header<uint32_t>(h, c.name).error(); break;
      case 1: e = H::decode_optional_header<uint64_t>(h, c.name).error(); break;
      case 2: e = H::decode_optional_header<NONAPILevel>(h, c.name).error(); break;
      case 3: e = H::decode_optional_header<NONAction>(h, c.name).error(); break;
      case 4: e = H::decode_optional_header<ObjectId>(h, c.name).error(); break;
      default: e = H::decode_header<DeviceId>(h, c.name).error(); break;
    }
    EXPECT_EQ(e.code(), HalvoErrorCode::InvalidFormat);
    // The prefix ends with the space before the cause; the cause itself depends on the type and is
    // left open.
    EXPECT_TRUE(e.msg().starts_with("invalid header format: " + c.name + " = " + c.value + " ")) << e.msg();
  }
  // The inner failure of a level is UnSupport, in its display text.
  auto level = H::decode_optional_header<NONAPILevel>(HttpHeaders{{"tolm-api-level", "NON"}}, "tolm-api-level");
  // The cause is the inner error's whole display text and not just its message, so the inner code
  // stays visible under the outer InvalidFormat.
  EXPECT_EQ(level.error().msg(), "invalid header format: tolm-api-level = NON " +
                                     HalvoError(HalvoErrorCode::UnSupport, "unknown non api level: NON").to_string());
}

// Checks the encoder over all 256 byte values, then the decoder and its UTF-8 check on chosen
// values.
TEST(RequestorHelperTest, PercentFormOfTheRequestPath) {
  // Every byte but the ASCII letters and digits is escaped, upper-case hex.
  std::string all;
  std::string expect;
  // b is an int so that it can reach 256 and end the loop.
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    const bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    if (plain) {
      expect.push_back(static_cast<char>(b));
    } else {
      // Two digits with a leading zero: byte 10 must give "%0A" and not "%A".
      expect += fmt::format("%{:02X}", b);
    }
  }
  // 62 bytes stay plain and 194 take three characters, so the expected text is 644 long.
  EXPECT_EQ(H::percent_encode(all), expect);
  // percent_decode is called directly because these bytes are not valid UTF-8, which the header
  // form would refuse.
  EXPECT_EQ(H::percent_decode(expect), all);
  EXPECT_EQ(H::percent_encode("/abc/x"), "%2Fabc%2Fx");
  EXPECT_EQ(H::percent_encode("a b-\xC3\xA9"), "a%20b%2D%C3%A9");

  struct Case {
    const char* value;
    const char* decoded;  // null: refused
  };
  // "%2" is too short for two digits and "%zz%" has none, so both stay as they are. "%FF" and
  // "%C3" decode to one byte each, but neither is valid UTF-8 alone: 0xC3 needs a second byte,
  // which "%C3%A9" supplies.
  const Case cases[] = {
      {"%2Fabc%2Fx", "/abc/x"},
      {"%2fabc", "/abc"},
      {"plain/path", "plain/path"},
      // A "%" without two hex digits stays as it stands.
      {"%2", "%2"},
      {"%zz%", "%zz%"},
      {"50%", "50%"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", nullptr},
      {"%C3", nullptr},
  };
  ScopedCapture cap;
  for (const auto& c : cases) {
    HttpHeaders h = {{"tolm-req-path", c.value}};
    auto r = H::decode_optional_encoded_header(h, "tolm-req-path");
    if (c.decoded) {
      ASSERT_TRUE(r.ok()) << c.value;
      EXPECT_EQ(**r, c.decoded) << c.value;
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat);
      // The message must quote the value as it was sent, still encoded.
      EXPECT_TRUE(r.error().msg().starts_with(std::string("invalid header format: tolm-req-path = ") + c.value + " "));
    }
  }
  // No header at all is a success without a value, not an empty path.
  EXPECT_FALSE(H::decode_optional_encoded_header({}, "tolm-req-path")->has_value());
}

TEST(RequestorHelperTest, HeaderValuesWithControlBytesAreRefused) {
  HttpHeaders h = {{"tolm-target", "old"}, {"other", "x"}};
  // Replaces the entry despite the different case and accepts the tab. The new entry moves behind
  // "other" and has the spelling of the call.
  ASSERT_TRUE(H::insert_header(h, "Tolm-Target", "new\tvalue").ok());
  EXPECT_EQ(h, (HttpHeaders{{"other", "x"}, {"Tolm-Target", "new\tvalue"}}));
  // The length is given for the value with a zero byte; as a plain literal it would end at "a" and
  // be valid.
  const std::string bads[] = {"a\r\nx-injected: 1", "a\n", "a\r", std::string("a\0b", 3), "\x7f"};
  for (const auto& bad : bads) {
    auto r = H::insert_header(h, "tolm-target", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
  }
  // The name is checked as the value is, since a line break in either would split the header.
  EXPECT_FALSE(H::insert_header(h, "a\r\nb", "x").ok());
  EXPECT_FALSE(H::is_valid_header_value(std::string("a\0b", 3)));
  // The refused inserts must not have removed the value set at the start, so both headers are
  // still there.
  EXPECT_EQ(h.size(), 2u);
}

// Checks both tables row by row. They are no inverse of each other, so each direction has its own
// list.
TEST(RequestorHelperTest, StatusTables) {
  using K = HalvoErrorCode::Kind;
  // The first 18 rows are the kinds with a case of their own. Failed, Unmatch, meta(3) and dec(7)
  // go through the default, which answers 500 and logs the number.
  const std::pair<HalvoErrorCode, unsigned> to_status[] = {
      {K::Ok, 204},          {K::InvalidParam, 400},        {K::InvalidFormat, 400},     {K::InvalidInput, 400},
      {K::InvalidData, 400}, {K::PermissionDenied, 403},    {K::Reject, 403},            {K::NotFound, 404},
      {K::InnerPathNotFound, 404}, {K::Ignored, 406},       {K::AlreadyExists, 409},     {K::RangeNotSatisfiable, 416},
      {K::Unknown, 500},     {K::NotHandled, 501},          {K::Timeout, 504},           {K::ErrorState, 504},
      {K::ConnectFailed, 504}, {K::ConnectInterZoneFailed, 504}, {K::Failed, 500},       {K::Unmatch, 500},
      {HalvoErrorCode::meta(3), 500}, {HalvoErrorCode::dec(7), 500},
  };
  // Set up before the loop, because the warnings come from the calls inside it.
  ScopedCapture cap;
  for (const auto& [code, status] : to_status) EXPECT_EQ(H::error_code_to_status(code), status) << code.debug_string();
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kRequestorHelperTarget, "unknown error code: 5003"));
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kRequestorHelperTarget, "unknown error code: 15007"));
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kRequestorHelperTarget, "unknown error code: 1"));

  // 199 and 300 are the neighbours of the 2xx range and must not count as Ok. 409 reads as Unknown
  // although AlreadyExists is sent as 409.
  const std::pair<unsigned, HalvoErrorCode> to_code[] = {
      {200, K::Ok},          {204, K::Ok},       {299, K::Ok},      {199, K::Unknown},  {300, K::Unknown},
      {400, K::InvalidData}, {403, K::Reject},   {404, K::NotFound}, {406, K::Ignored}, {409, K::Unknown},
      {416, K::RangeNotSatisfiable}, {500, K::Unknown}, {501, K::NotHandled}, {504, K::Timeout}, {502, K::Unknown},
  };
  for (const auto& [status, code] : to_code) EXPECT_EQ(H::status_to_error_code(status), code) << status;
}

// Follows an error out through trans_error and back in through error_from_body.
TEST(RequestorHelperTest, ErrorBodies) {
  // A peer is told the code and its short text; the message goes to the log.
  {
    // The inner block ends this capture before the next one below starts.
    ScopedCapture cap;
    auto r = H::trans_error(HalvoError(HalvoErrorCode::NotFound, "no \"x\" at /var/secret"));
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, R"({"code":"4","msg":"not found"})");
    // The path that is missing from the body must still be in the log.
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kRequestorHelperTarget, "no \"x\" at /var/secret"));
  }
  // The code goes out as a decimal string. The last two rows show that it keeps its offset within
  // the range, 5003 and 15007, while the text names the kind.
  const std::pair<HalvoErrorCode, std::string> answers[] = {
      {HalvoErrorCode::InvalidData, R"({"code":"22","msg":"invalid data"})"},
      {HalvoErrorCode::Reject, R"({"code":"30","msg":"rejected"})"},
      {HalvoErrorCode::Ignored, R"({"code":"31","msg":"ignored"})"},
      {HalvoErrorCode::InternalError, R"({"code":"11","msg":"internal error"})"},
      {HalvoErrorCode::OutOfLimit, R"({"code":"10","msg":"out of limit"})"},
      {HalvoErrorCode::NotHandled, R"({"code":"262","msg":"not handled"})"},
      {HalvoErrorCode::meta(3), R"({"code":"5003","msg":"meta error"})"},
      {HalvoErrorCode::dec(7), R"({"code":"15007","msg":"dec error"})"},
  };
  for (const auto& [code, body] : answers) {
    // "detail" must not appear in the body, which an exact comparison proves.
    EXPECT_EQ(H::trans_error(HalvoError(code, "detail")).body, body) << code.debug_string();
  }
  EXPECT_EQ(H::trans_error(HalvoError(HalvoErrorCode::Ok)).status, 204u);
  // An Ok error goes out without a body (a 204 has none), and reads back as Ok.
  auto ok = H::trans_error(HalvoError(HalvoErrorCode::Ok, "fine"));
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.content_type, "");
  // The way back: an empty 204 gives Ok from the status alone.
  EXPECT_EQ(H::error_from_body(204, std::string()).code(), HalvoErrorCode::Ok);

  struct Case {
    unsigned status;
    std::string body;
    HalvoErrorCode code;
    std::string msg;
  };
  // Rows with a readable JSON error take its code over the status, so 400 with code 3 gives
  // Timeout; the code may be a string or a number, and extra fields do no harm. The others take
  // the status's code, and a body that does not parse, such as the one with "oops", becomes the
  // message whole.
  const Case cases[] = {
      {409, "", HalvoErrorCode::Unknown, ""},
      {404, "", HalvoErrorCode::NotFound, ""},
      {404, "not json", HalvoErrorCode::NotFound, "not json"},
      {500, "plain text", HalvoErrorCode::Unknown, "plain text"},
      {500, R"({"code":")" + std::to_string(HalvoErrorCode(HalvoErrorCode::InvalidData).as_u16()) + R"(","msg":"bad data"})",
       HalvoErrorCode::InvalidData, "bad data"},
      {404, R"({"code":"4","msg":"x"})", HalvoErrorCode::NotFound, "x"},
      {400, R"({"msg":"as number","code":3})", HalvoErrorCode::Timeout, "as number"},
      {403, R"({"code":")" + std::to_string(HalvoErrorCode(HalvoErrorCode::Reject).as_u16()) + R"(","msg":"m","origin":{"a":1},"extra":[1]})",
       HalvoErrorCode::Reject, "m"},
      {504, R"({"code":"oops","msg":"m"})", HalvoErrorCode::Timeout, R"({"code":"oops","msg":"m"})"},
      {500, R"([1,2])", HalvoErrorCode::Unknown, "[1,2]"},
      {200, "", HalvoErrorCode::Ok, ""},
  };
  ScopedCapture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The body is passed as a successful result; the failed reads are tested after the loop.
    auto e = H::error_from_body(c.status, HalvoResult<std::string>(c.body));
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.msg(), c.msg);
  }
  EXPECT_TRUE(cap->contains(LogLevel::Error, kRequestorHelperTarget, "invalid error string from response: not json, "));

  // When the read fails, the status still gives the code. The message stays empty, and the cause
  // goes to the log.
  auto unread = H::error_from_body(404, HalvoResult<std::string>(HalvoError(HalvoErrorCode::IoError, "cut")));
  EXPECT_EQ(unread.code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(unread.msg(), "");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kRequestorHelperTarget, "read error string from response error: "));
  // The exception: OutOfLimit replaces the status's NotFound, so the caller learns that the body
  // was too long.
  auto too_long = H::error_from_body(404, HalvoResult<std::string>(HalvoError(HalvoErrorCode::OutOfLimit, "long")));
  EXPECT_EQ(too_long.code(), HalvoErrorCode::OutOfLimit);
}

// Covers the defaults, a full set of headers and the order in which failures are reported.
TEST(RequestorHelperTest, CommonHeadersOfARequest) {
  const auto source = RequestSourceInfo::new_zone_dec(id_of(3));
  // With no headers the level is Router and the flags are 0, while path and target stay empty.
  auto none = NONRequestHandler::decode_common_headers({}, source);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->level, NONAPILevel::Router);
  EXPECT_EQ(none->flags, 0u);
  EXPECT_FALSE(none->req_path || none->target);
  EXPECT_EQ(none->source, source);

  // "ignored" is no device id, yet decoding succeeds: tolm-remote-device is not read here, and the
  // source is the one passed in.
  HttpHeaders h = {{"tolm-req-path", "%2Fabc%2Fx"}, {"tolm-flags", "7"}, {"tolm-api-level", "noc"},
                   {"tolm-target", id_of(5).to_string()}, {"tolm-remote-device", "ignored"}};
  auto all = NONRequestHandler::decode_common_headers(h, source);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->req_path, "/abc/x");
  EXPECT_EQ(all->flags, 7u);
  EXPECT_EQ(all->level, NONAPILevel::NOC);
  EXPECT_EQ(all->target, id_of(5));

  // The first failure in reading order is the one returned.
  ScopedCapture cap;
  // All three values are bad and the flags stand first, but the path is read first, so its error
  // is the one expected.
  HttpHeaders bad = {{"tolm-flags", "x"}, {"tolm-req-path", "%FF"}, {"tolm-api-level", "NON"}};
  auto r = NONRequestHandler::decode_common_headers(bad, source);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().msg().starts_with("invalid header format: tolm-req-path")) << r.error().msg();
}

// Checks how an object is laid on a request and on an answer, with and without bytes.
TEST(RequestorHelperTest, ObjectOnMessages) {
  tolm_asio::HttpRequest req;
  req.headers = {{"tolm-object-id", "old"}};
  // The object has no bytes, so the stale id is replaced and no content-type is added.
  NONRequestorHelper::encode_object_info(req, NONObjectInfo(id_of(1), {}));
  EXPECT_EQ(req.headers, (HttpHeaders{{"tolm-object-id", id_of(1).to_string()}}));
  EXPECT_TRUE(req.body.empty());
  // Uses the same request again, so the id from the call before must give way to the new one.
  NONRequestorHelper::encode_object_info(req, NONObjectInfo(id_of(2), {1, 0, 2}));
  EXPECT_EQ(req.headers, (HttpHeaders{{"tolm-object-id", id_of(2).to_string()},
                                      {"content-type", "application/octet-stream"}}));
  // The length is needed because the middle byte is zero and would end a plain literal after one
  // byte.
  EXPECT_EQ(req.body, std::string("\x01\x00\x02", 3));

  auto empty = NONRequestHandler::encode_response(NONObjectInfo(id_of(3), {}));
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.headers, (HttpHeaders{{"tolm-object-id", id_of(3).to_string()}}));
  EXPECT_TRUE(empty.body.empty());
  // An answer without a body must not name a type, not even the default one.
  EXPECT_TRUE(empty.content_type.empty());
  // An answer that carries its own status and a stale id keeps the one and
  // loses the other.
  tolm_asio::HttpServerResponse created;
  created.status = 201;
  // The mixed case shows that the stale id is found whatever its spelling.
  created.headers.emplace_back("Tolm-Object-Id", "stale");
  NONRequestHandler::encode_object_response(created, NONObjectInfo(id_of(4), {1, 2, 3}));
  EXPECT_EQ(created.status, 201u);
  EXPECT_EQ(created.headers, (HttpHeaders{{"tolm-object-id", id_of(4).to_string()}}));
  EXPECT_EQ(created.body, std::string("\x01\x02\x03"));
  auto full = NONRequestHandler::encode_response(NONObjectInfo(id_of(3), {9}));
  EXPECT_EQ(full.content_type, "application/octet-stream");
  EXPECT_EQ(full.body, "\x09");
  // No object at all: still a 200, but without the id header that the object without bytes had.
  auto nothing = NONRequestHandler::encode_response(std::nullopt);
  EXPECT_EQ(nothing.status, 200u);
  EXPECT_TRUE(nothing.headers.empty() && nothing.body.empty());
}

}  // namespace
}  // namespace tolm_lib
