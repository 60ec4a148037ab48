/*
 * Checks the JSON form of errors, the handling of input that is not a usable object, and the u16
 * decoder on its own. The error tests go through error_to_json_text and error_from_json_text, so
 * they cover parsing and member handling together. Where a failure or an ignored member should
 * leave a trace, a ScopedCapture collects the log, and the tests look for the level, the target
 * and the text.
 */
#include "tolm_base/codec/json_codec.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "tolm_base/log/log.h"

namespace tolm_base::codec::json {
namespace {

using log::LogLevel;

boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

// Each row is written and then read back, so it pins both the exact text and the round trip. The
// codes appear as decimal strings: meta(3) becomes "5003" and dec(7) becomes "15007".
TEST(JsonCodecTest, ErrorBodyText) {
  struct Case {
    HalvoError error;
    std::string text;
  };
  const Case cases[] = {
      {HalvoError(HalvoErrorCode::NotFound, "x"), R"({"code":"4","msg":"x"})"},
      {HalvoError(HalvoErrorCode::AddrInUse, ""), R"({"code":"18","msg":""})"},
      {HalvoError(HalvoErrorCode::Unknown, "a\"b\n"), R"({"code":"255","msg":"a\"b\n"})"},
      {HalvoError(HalvoErrorCode::meta(3), "m"), R"({"code":"5003","msg":"m"})"},
      {HalvoError(HalvoErrorCode::dec(7), "d"), R"({"code":"15007","msg":"d"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_to_json_text(c.error), c.text);
    auto back = error_from_json_text(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->error.code(), c.error.code()) << c.text;
    EXPECT_EQ(back->error.msg(), c.error.msg()) << c.text;
  }
}

// These forms differ from what our writer produces but must still be read: members swapped, the
// code as a number or with a plus sign, and fields that are missing or of the wrong type.
TEST(JsonCodecTest, ErrorFromPeerForms) {
  struct Case {
    const char* text;
    HalvoErrorCode code;
    const char* msg;
  };
  const Case cases[] = {
      {R"({"code":"4","msg":"x"})", HalvoErrorCode::NotFound, "x"},
      {R"({"msg":"x","code":4})", HalvoErrorCode::NotFound, "x"},
      {R"({"code":"+4"})", HalvoErrorCode::NotFound, ""},
      {R"({"msg":5})", HalvoErrorCode::Unknown, ""},
      {R"({})", HalvoErrorCode::Unknown, ""},
      {R"({"code":18,"msg":null})", HalvoErrorCode::AddrInUse, ""},
      // A wire code that names no kind reads as Unknown, not as a failure.
      {R"({"code":4999,"msg":"y"})", HalvoErrorCode::Unknown, "y"},
  };
  for (const auto& c : cases) {
    auto r = error_from_json_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->error.code(), c.code) << c.text;
    EXPECT_EQ(r->error.msg(), c.msg) << c.text;
    EXPECT_EQ(r->error.origin(), nullptr);
  }
}

TEST(JsonCodecTest, ErrorUnknownMemberSkippedWithWarning) {
  log::ScopedCapture cap;
  // The unknown member holds a nested object and stands between the known ones, so skipping it
  // must not disturb the "msg" that follows.
  auto r = error_from_json_text(R"({"code":"4","origin":{"a":1},"msg":"x"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->error.code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(r->error.msg(), "x");
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kJsonCodecTarget, "unknown halvo error field: origin"));
}

// A code that is present but unusable is an error, unlike a missing code, which reads as Unknown.
// The rows cover non-digit text, a value one past 65535, a boolean, a negative number and a
// double.
TEST(JsonCodecTest, ErrorWithBadCodeFails) {
  const char* texts[] = {R"({"code":"x","msg":"m"})", R"({"code":65536})", R"({"code":true})",
                         R"({"code":-1})", R"({"code":4.0})"};
  for (const char* t : texts) {
    auto r = error_from_json_text(t);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat) << t;
  }
}

TEST(JsonCodecTest, DecodeJsonRefusesWhatIsNoObject) {
  log::ScopedCapture cap;
  auto bad = error_from_json_text(R"({"code":)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::InvalidFormat);
  // The error text is empty for malformed JSON; the quoted input and the offset are found only in
  // the log.
  EXPECT_EQ(bad.error().msg(), "");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kJsonCodecTarget, R"(invalid json buf str: {"code": )"));

  struct Case {
    const char* text;
    const char* msg;
  };
  // These texts are valid JSON of the wrong kind, so the message does carry the value. It is the
  // serialized form, which is why the blanks around and inside the input are gone.
  const Case cases[] = {
      {"[1, 2]", "invalid json object format: [1,2]"},
      {" \"s\" ", "invalid json object format: \"s\""},
      {"null", "invalid json object format: null"},
  };
  for (const auto& c : cases) {
    auto r = error_from_json_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat);
    EXPECT_EQ(r.error().msg(), c.msg);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kJsonCodecTarget, c.msg));
  }
  // Text after the value is malformed JSON, not a value to take.
  auto trailing = error_from_json_text(R"({"code":"4"} x)");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().msg(), "");
  // A large peer body is quoted cut, in the log and in the error text.
  cap->clear();
  // The opening part is 8 bytes, so with 10000 blanks the text is 10008 bytes, the size the cut
  // note must report.
  const std::string big = "{\"code\":" + std::string(10000, ' ');
  EXPECT_FALSE(error_from_json_text(big).ok());
  EXPECT_TRUE(cap->contains(LogLevel::Error, kJsonCodecTarget, "...(cut, 10008 bytes) at offset "));
  // The array is written without blanks so that serializing it gives the same text. Its length is
  // 1 + 150 * 2 + 2 = 303 bytes, of which the first 256 are quoted.
  std::string array = "[";
  for (int i = 0; i < 150; ++i) array += "1,";
  array += "1]";
  auto r = error_from_json_text(array);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg(), "invalid json object format: " + array.substr(0, 256) + "...(cut, 303 bytes)");
}

TEST(JsonCodecTest, DecodeU16) {
  struct Ok {
    const char* json;
    uint16_t want;
  };
  // Leading zeros are plain decimal digits here, so "007" is 7, not an octal form.
  const Ok oks[] = {{R"("4")", 4},      {"4", 4},           {"65535", 65535}, {R"("65535")", 65535},
                    {R"("+12")", 12},   {R"("007")", 7},    {"0", 0}};
  for (const auto& c : oks) {
    auto r = json_decode_u16(parse(c.json));
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().msg();
    EXPECT_EQ(*r, c.want) << c.json;
  }
  // A number past the signed 64-bit range is held as unsigned.
  EXPECT_EQ(*json_decode_u16(boost::json::value(uint64_t{9})), 9);

  struct Bad {
    const char* json;
    const char* prefix;
  };
  // The parser holds 65536 and -1 as int64 but 18446744073709551615 as uint64, so the range check
  // of both integer branches is reached. The 23-digit string shows that text too long for 64 bits
  // is refused and does not wrap.
  const Bad bads[] = {
      {"65536", "parse json number to int error: value=65536, "},
      {"-1", "parse json number to int error: value=-1, "},
      {"18446744073709551615", "parse json number to int error: value=18446744073709551615, "},
      {R"("x")", "parse json string to int error: value=x, "},
      {R"("")", "parse json string to int error: value=, "},
      {R"("+")", "parse json string to int error: value=+, "},
      {R"("-1")", "parse json string to int error: value=-1, "},
      {R"(" 4")", "parse json string to int error: value= 4, "},
      {R"("65536")", "parse json string to int error: value=65536, "},
      {R"("99999999999999999999999")", "parse json string to int error: value=99999999999999999999999, "},
      {"4.0", "parse json float number to int error: value=4.0"},
      {"1e3", "parse json float number to int error: value=1000.0"},
      {"null", "invalid json field, except string or number: null"},
      {"true", "invalid json field, except string or number: true"},
      {"[4]", "invalid json field, except string or number: [4]"},
      {R"({"a":4})", R"(invalid json field, except string or number: {"a":4})"},
  };
  for (const auto& c : bads) {
    // A fresh capture for each row keeps a warning from an earlier row from satisfying the check
    // below.
    log::ScopedCapture cap;
    auto r = json_decode_u16(parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat) << c.json;
    // A search with rfind from position 0 can match only at the start, so this tests the prefix
    // and leaves the wording after it free.
    EXPECT_EQ(r.error().msg().rfind(c.prefix, 0), 0u) << c.json << " -> " << r.error().msg();
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kJsonCodecTarget, r.error().msg())) << c.json;
  }
}

}  // namespace
}  // namespace tolm_base::codec::json
