// Completion logging, the stack request path text and dec sub-codes.
#include "zel_rivo_base/log_helper.h"

#include <gtest/gtest.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"
#include "zel_rivo_base/shared_tolm_stack_ex.h"
#include "zel_rivo_testing/error_text.h"

namespace zel_rivo_base {
namespace {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;

TEST(LogHelperTest, LogsStartThenComplete) {
  // The capture starts before the helper so that it sees the start line; the inner braces end the
  // helper, so the complete line is written before entries() is read.
  tolm_base::log::ScopedCapture cap;
  { log_helper::LogHelper h("[x.cpp:3] post /a"); }
  auto e = cap->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].message, "[x.cpp:3] post /a start");
  EXPECT_EQ(e[1].message, "[x.cpp:3] post /a complete");
  EXPECT_EQ(e[0].level, LogLevel::Info);
  EXPECT_EQ(e[1].target, "zel_rivo_base::log_helper");
}

using shared_tolm_stack_ex::StackRequestPath;

// 32 bytes of b, put through base58 text and back.
tolm_base::ObjectId id_of(uint8_t b) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(b);
  return *tolm_base::ObjectId::from_base58(tolm_base::base::text::base58_encode(bytes));
}

TEST(StackRequestPathTest, RoundTrips) {
  // Everything after the third slash must come back unchanged, whether empty, ending in a slash or
  // starting with one ("/lead" puts a double slash in the text).
  for (const char* inner : {"", "rivo/service/proof/", "/lead", "a/b/c"}) {
    SCOPED_TRACE(inner);
    StackRequestPath p(id_of(1), id_of(2), inner);
    auto text = p.to_string();
    EXPECT_EQ(text, "/" + id_of(1).to_string() + "/" + id_of(2).to_string() + "/" + inner);
    auto back = StackRequestPath::parse(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->target, id_of(1));
    EXPECT_EQ(back->dec_id, id_of(2));
    EXPECT_EQ(back->req_path, inner);
  }
}

TEST(StackRequestPathTest, BadTexts) {
  std::string a = id_of(1).to_string();
  // The first two fail the leading-slash check, the third lacks the slash after the target, the
  // fourth the one after the dec id; all stop before an id is decoded.
  for (std::string bad : {std::string("rivo/x"), std::string(""), "/" + a, "/" + a + "/" + a}) {
    SCOPED_TRACE(bad);
    auto r = StackRequestPath::parse(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat);
    EXPECT_EQ(zel_rivo_testing::error_text(r.error()), "parse " + bad + " err");
  }
  auto not_id = StackRequestPath::parse("/0OIl/" + a + "/x");
  ASSERT_FALSE(not_id.ok());
  EXPECT_EQ(zel_rivo_testing::error_text(not_id.error()).find("parse /0OIl"), std::string::npos);
}

TEST(DecErrorCodeTest, SubCodeOrAllOnes) {
  // Only the dec kind gives its sub-code; a meta error with the same 7 must still give 0xffff.
  EXPECT_EQ(shared_tolm_stack_ex::get_dec_error_code(HalvoError(HalvoErrorCode::dec(7), "x")), 7);
  EXPECT_EQ(shared_tolm_stack_ex::get_dec_error_code(HalvoError(HalvoErrorCode::NotFound, "x")), 0xffff);
  EXPECT_EQ(shared_tolm_stack_ex::get_dec_error_code(HalvoError(HalvoErrorCode::meta(7), "x")), 0xffff);
}

}  // namespace
}  // namespace zel_rivo_base
