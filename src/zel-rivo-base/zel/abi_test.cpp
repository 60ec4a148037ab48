/*
 * Checks the decoding of binary contract ABIs and the conversion of chain times and reversed hex
 * against inputs built by hand. The ABI tests mostly put a version string in front of one shared
 * valid body, then append or cut bytes, so a failure points at the changed part. The time tests
 * compare exact seconds and, for bad texts, the exact error wording. The tests share no mutable
 * state.
 */
#include "zel_rivo_base/zel/abi.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "zel_rivo_testing/error_text.h"

namespace zel_rivo_base::zel {
namespace {

using tolm_base::HalvoErrorCode;
using Bytes = std::vector<uint8_t>;

using zel_rivo_testing::error_text;

// The length is a single byte, which matches a variable-length count only below 128. For example,
// str("u8") gives 02 75 38, and str("") gives the lone byte 00.
Bytes str(std::string_view s) {
  Bytes b(s.size() + 1);
  b[0] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One entry in each section up to abi_extensions, written out by hand.
Bytes abi_body() {
  // The sections carry no tags, so their order is the format. Names in actions and tables are
  // eight little-endian bytes with five bits per character from the top: a has the value 6, and 6
  // shifted left by 59 leaves 0x30 in the last byte.
  return cat({
      {0x01}, str("a"), str("b"),                                     // types
      {0x01}, str("s"), str(""), {0x01}, str("f"), str("u8"),         // structs
      {0x01}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x90, 0xa6, 0x3b},       // actions: bind
      str("s"), str(""),
      {0x01}, {0, 0, 0, 0, 0, 0, 0, 0x30}, str("i64"),                // tables: a
      {0x01}, str("k"), {0x01}, str("uint64"), str("s"),
      {0x00},                                                         // ricardian clauses
      {0x01}, {0x07, 0, 0, 0, 0, 0, 0, 0}, str("e"),                  // error messages
      {0x01}, {0x02, 0x00}, {0x02, 0xaa, 0xbb},                       // abi extensions
  });
}

TEST(AbiDefTest, ReadsEverySection) {
  auto abi = AbiDef::from_bytes(cat({str("eosio::abi/1.2"), abi_body()}));
  ASSERT_TRUE(abi.ok()) << abi.error().to_string();
  EXPECT_EQ(abi->version, "eosio::abi/1.2");
  // The size checks are ASSERTs because the lines after them index element 0, which must not run
  // on an empty vector.
  ASSERT_EQ(abi->types.size(), 1u);
  EXPECT_EQ(abi->types[0].new_type_name, "a");
  EXPECT_EQ(abi->types[0].type, "b");
  ASSERT_EQ(abi->structs.size(), 1u);
  ASSERT_EQ(abi->structs[0].fields.size(), 1u);
  EXPECT_EQ(abi->structs[0].fields[0].type, "u8");
  ASSERT_EQ(abi->actions.size(), 1u);
  EXPECT_EQ(abi->actions[0].name, "bind");
  ASSERT_EQ(abi->tables.size(), 1u);
  EXPECT_EQ(abi->tables[0].name, "a");
  EXPECT_EQ(abi->tables[0].key_types, std::vector<std::string>{"uint64"});
  EXPECT_TRUE(abi->ricardian_clauses.empty());
  ASSERT_EQ(abi->error_messages.size(), 1u);
  EXPECT_EQ(abi->error_messages[0].error_code, 7u);
  ASSERT_EQ(abi->abi_extensions.size(), 1u);
  EXPECT_EQ(abi->abi_extensions[0].tag, 2);
  EXPECT_EQ(abi->abi_extensions[0].value, (Bytes{0xaa, 0xbb}));
  // The body ends after the extensions, so these sections are absent, which is distinct from
  // present with a count of zero.
  EXPECT_FALSE(abi->variants.has_value());
  EXPECT_FALSE(abi->action_results.has_value());
}

TEST(AbiDefTest, LaterSectionsPresentOnlyWhenReached) {
  struct Case {
    Bytes tail;
    bool variants;
    bool action_results;
  };
  const Case cases[] = {
      {{}, false, false},
      {{0x00}, true, false},
      {{0x00, 0x00}, true, true},
      {{0x00, 0x00, 0x05, 0x01}, true, true},  // a key-value table section is left unread
  };
  for (const auto& c : cases) {
    auto abi = AbiDef::from_bytes(cat({str("eosio::abi/1.0"), abi_body(), c.tail}));
    ASSERT_TRUE(abi.ok()) << abi.error().to_string();
    EXPECT_EQ(abi->variants.has_value(), c.variants);
    if (c.variants) {
      EXPECT_TRUE(abi->variants->empty());
    }
    EXPECT_EQ(abi->action_results.has_value(), c.action_results);
  }
}

TEST(AbiDefTest, ReadsVariantsAndActionResults) {
  Bytes tail = cat({{0x01}, str("v"), {0x02}, str("x"), str("y"),
                    {0x01}, {0, 0, 0, 0, 0, 0, 0, 0x30}, str("r")});
  auto abi = AbiDef::from_bytes(cat({str("eosio::abi/1.2"), abi_body(), tail}));
  ASSERT_TRUE(abi.ok());
  ASSERT_EQ(abi->variants->size(), 1u);
  EXPECT_EQ((*abi->variants)[0].types, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(abi->action_results->size(), 1u);
  EXPECT_EQ((*abi->action_results)[0].name, "a");
  EXPECT_EQ((*abi->action_results)[0].result_type, "r");
}

TEST(AbiDefTest, RefusesOtherVersions) {
  // The minor part is required and case matters, and an empty version gets no default. The body
  // behind each version is valid, so the version alone causes the refusal.
  const std::string versions[] = {"eosio::abi/2.0", "eosio::abi/1", "", "EOSIO::abi/1.1"};
  for (const auto& v : versions) {
    auto abi = AbiDef::from_bytes(cat({str(v), abi_body()}));
    ASSERT_FALSE(abi.ok()) << v;
    EXPECT_EQ(abi.error().code(), HalvoErrorCode::NotSupport);
    EXPECT_EQ(error_text(abi.error()), "version " + v);
  }
}

TEST(AbiDefTest, CutInputFailsWithTheBufferError) {
  Bytes full = cat({str("eosio::abi/1.2"), abi_body()});
  // 15 bytes of version, 5 of types, then the structs section begins.
  Bytes cut(full.begin(), full.begin() + 24);
  // The four bytes left of structs are the count 01, the name s as 01 73 and the empty base as 00,
  // so the read that runs out is the field count.
  auto abi = AbiDef::from_bytes(cut);
  ASSERT_FALSE(abi.ok());
  EXPECT_EQ(abi.error().code(), HalvoErrorCode::Failed);
  EXPECT_EQ(error_text(abi.error()).rfind("read_pos ", 0), 0u);
  EXPECT_FALSE(AbiDef::from_bytes({}).ok());
}

TEST(AbiDefTest, HugeCountsFailWithoutAllocating) {
  // The five count bytes carry seven bits each, low bits first, and give 4294967295 types.
  // Reserving room for that count up front would ask for billions of elements before the short
  // input runs out.
  Bytes b = cat({str("eosio::abi/1.2"), {0xff, 0xff, 0xff, 0xff, 0x0f}, str("a")});
  auto abi = AbiDef::from_bytes(b);
  ASSERT_FALSE(abi.ok());
  EXPECT_EQ(abi.error().code(), HalvoErrorCode::Failed);
}

TEST(ChainTimeTest, ParsesTimePoints) {
  struct Case {
    std::string text;
    int64_t seconds;
  };
  // The fraction is dropped, and times before 1970 are negative. In the first case midnight is
  // 1672617600, and 3*3600 + 4*60 + 5 adds 11045.
  const Case cases[] = {
      {"2023-01-02T03:04:05", 1672628645},
      {"2023-01-02T03:04:05.900", 1672628645},
      {"1970-01-01T00:00:00", 0},
      {"2024-02-29T23:59:59", 1709251199},
      {"1969-12-31T23:59:59", -1},
  };
  for (const auto& c : cases) {
    auto r = parse_time_point_sec(c.text);
    ASSERT_TRUE(r.ok()) << c.text << " " << r.error().to_string();
    EXPECT_EQ(*r, c.seconds) << c.text;
  }
}

TEST(ChainTimeTest, RefusesBadTexts) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // A text that brings its own zone ends up with two, and the second is trailing input. Month 13
  // and hour 24 break a field's own limit, while 29 February 2023 has valid fields that form no
  // date.
  const Case cases[] = {
      {"2023-01-02T03:04:05Z", "trailing input"},
      {"2023-01-02T03:04:05+08:00", "trailing input"},
      {"2023-01-02", "input contains invalid characters"},  // the added zone sits where T belongs
      {"2023-01-02T03:04", "input contains invalid characters"},
      {"2023-01-02 03:04:05", "input contains invalid characters"},
      {"2023-13-02T03:04:05", "input is out of range"},
      {"2023-01-02T24:04:05", "input is out of range"},
      {"2023-02-29T03:04:05", "no possible date and time matching input"},
      {"2023-01-02T03:04:05.", "input contains invalid characters"},
      {"", "input contains invalid characters"},
      {"20", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_time_point_sec(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
    EXPECT_EQ(error_text(r.error()), "Invalid time format " + c.text + " err " + c.reason);
  }
}

TEST(ChainTimeTest, FormatsTimePoints) {
  EXPECT_EQ(*format_time_point_sec(1672628645), "2023-01-02T03:04:05");
  EXPECT_EQ(*format_time_point_sec(0), "1970-01-01T00:00:00");
  EXPECT_EQ(*format_time_point_sec(-1), "1969-12-31T23:59:59");
  EXPECT_EQ(*format_time_point_sec(253402300799), "9999-12-31T23:59:59");
  // 253402300800 is the first second of year 10000 and -62167219201 the last one before year 0;
  // the integer extremes must be refused too, not overflow.
  for (int64_t t : {int64_t{253402300800}, int64_t{-62167219201}, INT64_MAX, INT64_MIN}) {
    auto r = format_time_point_sec(t);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
  }
  for (int64_t t : {int64_t{0}, int64_t{1672628645}, int64_t{951782400}}) {
    EXPECT_EQ(*parse_time_point_sec(*format_time_point_sec(t)), t);
  }
}

TEST(ChainTimeTest, ReverseHexBytes) {
  EXPECT_EQ(*reverse_hex_bytes("0a1b2c3d"), "3d2c1b0a");
  // Only the first four bytes count, and seven digits are too few for them.
  EXPECT_EQ(*reverse_hex_bytes("0a1b2c3dffff"), "3d2c1b0a");
  auto r = reverse_hex_bytes("0a1b2c3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
}

}  // namespace
}  // namespace zel_rivo_base::zel
