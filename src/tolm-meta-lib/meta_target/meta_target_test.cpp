/*
 * Checks the target's two text forms, the refusals of custom() and the default taken from the
 * channel. The first two tests run tables of cases, with SCOPED_TRACE naming the failing row; the
 * last depends on the environment the process was started in.
 */
#include "tolm_meta_lib/meta_target.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tolm_base/base/channel.h"

namespace tolm_meta_lib::meta_target {
namespace {

using tolm_base::HalvoErrorCode;

TEST(MetaTargetTest, TextFormsAndServiceUrls) {
  struct Case {
    MetaTarget target;
    std::string text;
    std::string url;  // empty: no service
  };
  // The custom rows show that to_string() keeps the URL as given while meta_url() drops every
  // trailing "/": "/a//" becomes "/a". User information stays in both.
  const Case cases[] = {
      {{MetaTarget::Dev, {}, {}}, "dev", "http://meta-dev.tolm.network:1423"},
      {{MetaTarget::Test, {}, {}}, "test", "http://meta-test.tolm.network:1423"},
      {{MetaTarget::Formal, {}, {}}, "formal", ""},
      {*MetaTarget::custom("http://127.0.0.1:9/a//", "http://127.0.0.1:8/spv"),
       "meta: http://127.0.0.1:9/a//, spv: http://127.0.0.1:8/spv", "http://127.0.0.1:9/a"},
      {*MetaTarget::custom("http://h:1/", "https://s/"), "meta: http://h:1/, spv: https://s/", "http://h:1"},
      {*MetaTarget::custom("https://u:p@h", "http://s"), "meta: https://u:p@h, spv: http://s", "https://u:p@h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.target.to_string(), c.text);
    auto url = c.target.meta_url();
    if (c.url.empty()) {
      ASSERT_FALSE(url.ok());
      EXPECT_EQ(url.error().code(), HalvoErrorCode::NotImplement);
      EXPECT_EQ(url.error().msg(), "not implemented");
    } else {
      ASSERT_TRUE(url.ok()) << url.error().to_string();
      EXPECT_EQ(*url, c.url);
    }
  }
}

// Each pair breaks one rule: "/relative" has no scheme, "mailto:x" is absolute but no base, "not a
// url" fails as the spv URL beside a good meta URL, and the empty text does not parse.
TEST(MetaTargetTest, CustomRefusesWhatIsNoAbsoluteBase) {
  for (auto [meta, spv] : {std::pair{"/relative", "http://s"}, std::pair{"mailto:x", "http://s"},
                           std::pair{"http://h", "not a url"}, std::pair{"", "http://s"}}) {
    SCOPED_TRACE(meta);
    auto t = MetaTarget::custom(meta, spv);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().code(), HalvoErrorCode::InvalidParam);
    // The prefix is shared by both of custom()'s messages, so this holds whichever argument was
    // refused.
    EXPECT_NE(t.error().msg().find("MetaTarget::custom/"), std::string::npos);
  }
}

TEST(MetaTargetTest, TheChannelPicksTheDefault) {
  // The channel is read once per process; whatever it is, the target follows it.
  auto expected = [] {
    switch (tolm_base::get_channel()) {
      case tolm_base::TolmChannel::Nightly: return MetaTarget::Dev;
      case tolm_base::TolmChannel::Beta: return MetaTarget::Test;
      case tolm_base::TolmChannel::Stable: break;
    }
    return MetaTarget::Formal;
  }();
  EXPECT_EQ(MetaTarget::from_channel().kind, expected);
  // With the variable unset the channel must come out as Beta, hence Test. When it is set, only
  // the mapping above is checked.
  if (std::getenv("TOLM_CHANNEL") == nullptr) {
    EXPECT_EQ(expected, MetaTarget::Test);
  }
}

}  // namespace
}  // namespace tolm_meta_lib::meta_target
