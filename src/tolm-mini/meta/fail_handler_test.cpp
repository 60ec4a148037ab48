#include "tolm_mini/meta/fail_handler.h"

#include <gtest/gtest.h>

#include "meta/meta_test_util.h"
#include "tolm_base/log/log.h"
#include "zel_rivo_testing/run_task.h"

namespace tolm_mini::meta::fail_handler {
namespace {

using test::HandClocks;
using test::kSecond;
using test::oid;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using zel_rivo_testing::run_task;

// Answers each flush with the next scripted result and counts the calls.
class ScriptedMetaCache final : public MetaCache {
 public:
  std::vector<HalvoResult<bool>> answers;
  size_t flushes = 0;

  raw_meta::Task<std::optional<MetaObjectData>> get_object(ObjectId) override { co_return std::nullopt; }
  raw_meta::Task<bool> flush_object(ObjectId) override {
    HalvoResult<bool> r = answers.at(flushes);
    ++flushes;
    co_return r;
  }
  raw_meta::Task<std::optional<raw_meta::NameRecord>> get_name(std::string) override { co_return std::nullopt; }
  std::unique_ptr<MetaCache> clone_meta() const override { return nullptr; }
};

TEST(MetaFailHandlerTest, OneFlushAnHourPerObjectWhateverItsOutcome) {
  HandClocks t;
  auto cache = std::make_shared<ScriptedMetaCache>();
  cache->answers = {HalvoError(HalvoErrorCode::HttpError, "down"), false, true};
  auto handler = MetaFailHandler::create(cache, nullptr, {}, t.clocks());
  const ObjectId id = oid(1);
  const std::string text = id.to_string();
  {
    ScopedCapture cap;
    auto r = run_task([&]() { return handler->flush_object(id); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg(), "down");
    EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "will try flush object from meta: " + text));
  }
  t.advance(3599 * kSecond);
  {
    ScopedCapture cap;
    auto r = run_task([&]() { return handler->flush_object(id); });
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(cap->entries().empty());
    EXPECT_EQ(cache->flushes, 1u);
  }
  // Another object is its own hour.
  {
    ScopedCapture cap;
    auto r = run_task([&]() { return handler->flush_object(oid(2)); });
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "flush object but not updated: " + oid(2).to_string()));
  }
  t.advance(kSecond);
  {
    ScopedCapture cap;
    auto r = run_task([&]() { return handler->flush_object(id); });
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "object udpated: " + text));
  }
  EXPECT_EQ(cache->flushes, 3u);
}

TEST(MetaFailHandlerTest, CanFlushFollowsTheWallClock) {
  HandClocks t;
  auto handler = MetaFailHandler::create(std::make_shared<ScriptedMetaCache>(), nullptr, {}, t.clocks());
  EXPECT_TRUE(handler->can_flush(oid(1)));
  EXPECT_FALSE(handler->can_flush(oid(1)));
  // Set back, the difference wraps past the hour.
  *t.wall -= kSecond;
  EXPECT_TRUE(handler->can_flush(oid(1)));
  EXPECT_FALSE(handler->can_flush(oid(1)));
}

TEST(MetaFailHandlerTest, TheFlushTimesAreBounded) {
  HandClocks t;
  auto handler = MetaFailHandler::create(std::make_shared<ScriptedMetaCache>(), nullptr, MetaFailHandlerSettings{2},
                                         t.clocks());
  EXPECT_TRUE(handler->can_flush(oid(1)));
  EXPECT_TRUE(handler->can_flush(oid(2)));
  EXPECT_TRUE(handler->can_flush(oid(3)));
  EXPECT_EQ(handler->entry_count_for_test(), 2u);
  EXPECT_FALSE(handler->can_flush(oid(3)));
  EXPECT_FALSE(handler->can_flush(oid(2)));
  // Attempts an hour old are dropped before anything newer.
  t.advance(3600 * kSecond);
  EXPECT_TRUE(handler->can_flush(oid(4)));
  EXPECT_EQ(handler->entry_count_for_test(), 1u);
}

}  // namespace
}  // namespace tolm_mini::meta::fail_handler
