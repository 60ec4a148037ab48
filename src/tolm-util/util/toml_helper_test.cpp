/*
 * Runs the TOML decoders over small one-key documents and compares values and exact error texts.
 * expect_result holds the rules shared by the tests: a success carries the expected value, and a
 * failure has the code InvalidFormat, the given message and no origin. Most tests are tables, so a
 * new input usually needs only a new row. The last test checks that a failure also leaves one
 * warning in the log.
 */
#include "tolm_util/util/toml_helper.h"

#include <optional>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"

namespace tolm_util::util {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::log::LogLevel;
// Has to match the target string in toml_helper.cpp, since the log test compares the two.
constexpr std::string_view kTarget = "tolm_util::util::toml_helper";

// The value of key v in a one-line document.
toml::table doc(std::string_view value) {
  return toml::parse("v = " + std::string(value));
}

// An empty value means that a failure with msg is expected; otherwise msg is ignored. A failing
// ASSERT leaves only this helper, so the calling loop goes on with its next case.
template <class T>
void expect_result(const HalvoResult<T>& r, std::optional<T> value, std::string_view msg) {
  if (value) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, *value);
    return;
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat);
  EXPECT_EQ(r.error().msg(), msg);
  EXPECT_EQ(r.error().origin(), nullptr);
}

// One input with its outcome for both widths. An empty message goes with a value that is present
// and isn't compared.
struct IntCase {
  const char* toml;
  std::optional<uint64_t> u32;  // nullopt: fails with u32_msg
  const char* u32_msg;
  std::optional<uint64_t> u64;
  const char* u64_msg;
};

TEST(TomlHelperTest, DecodeToIntTable) {
  // The rows sit around the limits: 4294967295 fits both widths, while 4294967296 fails for 32
  // bits and passes for 64. A number -1 is out of range, but the string "-1" fails on its first
  // character, because the text parser accepts no minus sign. The string 18446744073709551616 is
  // one above the 64-bit maximum and fails for both.
  const IntCase cases[] = {
      {"\"42\"", 42, "", 42, ""},
      {"42", 42, "", 42, ""},
      {"\"+7\"", 7, "", 7, ""},
      {"0", 0, "", 0, ""},
      {"4294967295", 4294967295u, "", 4294967295u, ""},
      {"4294967296", std::nullopt,
       "parse toml integer to int error: value=4294967296, out of range integral type conversion "
       "attempted",
       4294967296u, ""},
      {"-1", std::nullopt,
       "parse toml integer to int error: value=-1, out of range integral type conversion attempted",
       std::nullopt,
       "parse toml integer to int error: value=-1, out of range integral type conversion attempted"},
      {"\"-1\"", std::nullopt, "parse toml string to int error: value=-1, invalid digit found in string",
       std::nullopt, "parse toml string to int error: value=-1, invalid digit found in string"},
      {"\"\"", std::nullopt, "parse toml string to int error: value=, cannot parse integer from empty string",
       std::nullopt, "parse toml string to int error: value=, cannot parse integer from empty string"},
      {"\" 5\"", std::nullopt, "parse toml string to int error: value= 5, invalid digit found in string",
       std::nullopt, "parse toml string to int error: value= 5, invalid digit found in string"},
      {"\"+\"", std::nullopt, "parse toml string to int error: value=+, invalid digit found in string",
       std::nullopt, "parse toml string to int error: value=+, invalid digit found in string"},
      {"\"0x10\"", std::nullopt, "parse toml string to int error: value=0x10, invalid digit found in string",
       std::nullopt, "parse toml string to int error: value=0x10, invalid digit found in string"},
      {"\"99999999999\"", std::nullopt,
       "parse toml string to int error: value=99999999999, number too large to fit in target type",
       99999999999u, ""},
      {"\"18446744073709551616\"", std::nullopt,
       "parse toml string to int error: value=18446744073709551616, number too large to fit in "
       "target type",
       std::nullopt,
       "parse toml string to int error: value=18446744073709551616, number too large to fit in "
       "target type"},
      {"1.5", std::nullopt, "invalid toml field, except string or integer: 1.5", std::nullopt,
       "invalid toml field, except string or integer: 1.5"},
      {"[1, 2]", std::nullopt, "invalid toml field, except string or integer: [ 1, 2 ]",
       std::nullopt, "invalid toml field, except string or integer: [ 1, 2 ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto t = doc(c.toml);
    // The reference points into t, so the table has to stay alive until both decodes are done.
    const toml::node& v = *t.get("v");
    auto r32 = TomlHelper::decode_to_int<uint32_t>(v);
    // The column is stored as 64 bits and narrowed here; values expected to succeed must therefore
    // fit 32 bits.
    expect_result<uint32_t>(r32, c.u32 ? std::optional<uint32_t>(static_cast<uint32_t>(*c.u32))
                                       : std::nullopt,
                            c.u32_msg);
    expect_result<uint64_t>(TomlHelper::decode_to_int<uint64_t>(v), c.u64, c.u64_msg);
  }
}

// Each value is given to both decoders. There is no conversion between the types: the word true
// without quotes is not accepted as a string, and the error shows the value as TOML would write
// it, with quotes and escapes.
TEST(TomlHelperTest, StringAndBoolFields) {
  struct Case {
    const char* toml;
    bool is_string;
    const char* string_msg;
    const char* bool_msg;
  };
  const Case cases[] = {
      {"\"net\"", true, "", "invalid toml field, except bool: \"net\""},
      {"\"a\\\"b\"", true, "", "invalid toml field, except bool: \"a\\\"b\""},
      {"true", false, "invalid toml field, except string: true", ""},
      {"false", false, "invalid toml field, except string: false", ""},
      {"{ k = 1 }", false, "invalid toml field, except string: { k = 1 }",
       "invalid toml field, except bool: { k = 1 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto t = doc(c.toml);
    const toml::node& v = *t.get("v");
    auto s = TomlHelper::decode_string_field(v);
    auto b = TomlHelper::decode_bool_field(v);
    if (c.is_string) {
      // The expected text is taken from the TOML library, so the row doesn't have to repeat it
      // without its escapes.
      expect_result<std::string>(s, *v.value<std::string>(), "");
    } else {
      expect_result<std::string>(s, std::nullopt, c.string_msg);
    }
    if (v.is_boolean()) {
      expect_result<bool>(b, *v.value<bool>(), "");
    } else {
      expect_result<bool>(b, std::nullopt, c.bool_msg);
    }
  }
}

// Stands in for a type's own parser, with one accepted word and an error code that differs from
// the helper's.
HalvoResult<int> parse_small(std::string_view s) {
  if (s == "one") return 1;
  return tolm_base::HalvoError(HalvoErrorCode::InvalidParam, "not small");
}

TEST(TomlHelperTest, DecodeFromStrUsesTheTypesParser) {
  auto ok = doc("\"one\"");
  expect_result<int>(TomlHelper::decode_from_str<int>(*ok.get("v"), parse_small), 1, "");

  auto bad = doc("\"two\"");
  // The parser's InvalidParam error appears only inside the message; the code the caller sees is
  // still InvalidFormat.
  expect_result<int>(TomlHelper::decode_from_str<int>(*bad.get("v"), parse_small), std::nullopt,
                     "parse json string error: value=two, err: (InvalidParam, not small, None)");

  auto num = doc("3");
  // The message is the one for a node that isn't a string, so the number is refused before its
  // text could be parsed.
  expect_result<int>(TomlHelper::decode_from_str<int>(*num.get("v"), parse_small), std::nullopt,
                     "invalid toml field, except string: 3");
}

TEST(TomlHelperTest, EveryFailureIsOneWarnRecordWithTheMessage) {
  tolm_base::log::ScopedCapture cap;
  auto t = doc("true");
  auto r = TomlHelper::decode_to_int<uint64_t>(*t.get("v"));
  ASSERT_FALSE(r.ok());
  auto entries = cap->entries();
  // Exactly one record is wanted: a second would mean that the same failure was logged twice on
  // its way out.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::Warn);
  EXPECT_EQ(entries[0].target, kTarget);
  EXPECT_EQ(entries[0].message, r.error().msg());

  // The earlier warning is cleared so that the empty log below speaks for the successful decode
  // alone.
  cap->clear();
  EXPECT_TRUE(TomlHelper::decode_bool_field(*t.get("v")).ok());
  EXPECT_TRUE(cap->entries().empty());
}

}  // namespace
}  // namespace tolm_util::util
