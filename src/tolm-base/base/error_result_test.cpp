// HalvoResult and the propagation macros: errors travel unchanged (origin
// included), values move, and the expression is evaluated once.
#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tolm_base/base/result.h"

namespace tolm_base {
namespace {

// Raises the counter before looking at the character, so a failing call is counted too and a test
// can see how often a macro evaluated its expression.
HalvoResult<int> parse_digit(char c, int* calls) {
  ++*calls;
  if (c < '0' || c > '9') return HalvoError(HalvoErrorCode::InvalidFormat, "parse_digit: not a digit");
  return c - '0';
}

HalvoResult<int> sum_two(const char* s, int* calls) {
  // On an error the macro returns from sum_two at once, so s[1] is parsed only when s[0] was a
  // digit. "34" binds 3 and 4 and gives 7 after two calls; "x4" ends after one.
  HALVO_TRY(int a, parse_digit(s[0], calls));
  HALVO_TRY(int b, parse_digit(s[1], calls));
  return a + b;
}

HalvoResult<void> check_two(const char* s, int* calls) {
  // The parsed digit is dropped here and just a failure matters, which lets a HalvoResult<int> be
  // checked inside a function that returns HalvoResult<void>.
  HALVO_CHECK(parse_digit(s[0], calls));
  HALVO_CHECK(parse_digit(s[1], calls));
  return halvo_ok();
}

TEST(HalvoResultTest, TryBindsValuesAndReturnsTheFirstError) {
  int calls = 0;
  auto ok = sum_two("34", &calls);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(calls, 2);

  calls = 0;
  auto bad = sum_two("x4", &calls);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(calls, 1);  // stops at the first failure
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::InvalidFormat);
  EXPECT_EQ(bad.error().msg(), "parse_digit: not a digit");

  calls = 0;
  EXPECT_TRUE(check_two("12", &calls).ok());
  EXPECT_EQ(calls, 2);
  calls = 0;
  auto failed = check_two("1y", &calls);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().msg(), "parse_digit: not a digit");
  EXPECT_EQ(calls, 2);
}

// The success value is a unique_ptr, so a macro that copied it instead of moving it would not
// compile.
HalvoResult<std::unique_ptr<std::string>> open_named(bool fail) {
  if (fail) return HalvoError::from_errno(ENOENT, "open x");
  return std::make_unique<std::string>("x");
}

HalvoResult<size_t> name_length(bool fail) {
  HALVO_TRY(auto p, open_named(fail));
  return p->size();
}

TEST(HalvoResultTest, MoveOnlyValuesAndOriginsSurvivePropagation) {
  auto len = name_length(false);
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, 1u);

  auto err = name_length(true);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().code(), HalvoErrorCode::NotFound);
  ASSERT_NE(err.error().origin(), nullptr);  // moved, not copied
  EXPECT_EQ(err.error().origin()->kind, HalvoOriginError::IoError);
  // Taking the error from an rvalue result must move it: copying a HalvoError drops its origin, so
  // a non-null origin here proves the move.
  HalvoError taken = std::move(err).error();
  EXPECT_NE(taken.origin(), nullptr);
}

TEST(HalvoResultTest, DefaultIsNotInitAndACodeCanBeAValue) {
  HalvoResult<int> unset;
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().code(), HalvoErrorCode::NotInit);

  // A result whose value is a code holds it as the value, not as an error.
  HalvoResult<HalvoErrorCode> code = HalvoErrorCode(HalvoErrorCode::NotFound);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, HalvoErrorCode(HalvoErrorCode::NotFound));
  // The counterpart of the case above: a HalvoError is stored as a failure even when the value
  // type is itself a code.
  HalvoResult<HalvoErrorCode> failed = HalvoError(HalvoErrorCode::Timeout, "t");
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace tolm_base
