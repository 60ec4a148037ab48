/*
 * Checks that the handler lets one flush per object through each hour and reports what the cache
 * answered. Most tests use a scripted cache and clocks moved by hand, so the number of flushes
 * that got past the gate can be counted. The last one puts the real meta cache behind the handler,
 * with a mock service and a fake noc, and follows one flush from end to end.
 */
#include "tolm_mini/meta/fail_handler.h"

#include <gtest/gtest.h>

#include "meta/meta_test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_test/run_coro.h"
#include "zel_rivo_testing/meta_samples.h"
#include "zel_rivo_testing/mock_meta_chain.h"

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
using tolm_test::run_coro;

// Answers each flush with the next scripted result and counts the calls.
class ScriptedMetaCache final : public MetaCache {
 public:
  // One answer for each flush that is let through, in call order. One flush too many makes at()
  // throw rather than pass unnoticed.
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
  // The answers go to calls and not to objects: the first object takes the failure, the second
  // object the false, and the first object again the true.
  cache->answers = {HalvoError(HalvoErrorCode::HttpError, "down"), false, true};
  auto handler = MetaFailHandler::create(cache, nullptr, {}, t.clocks());
  const ObjectId id = oid(1);
  const std::string text = id.to_string();
  {
    ScopedCapture cap;
    auto r = run_coro([&]() { return handler->flush_object(id); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg(), "down");
    EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "will try flush object from meta: " + text));
  }
  // One second short of the hour. The failed flush still counts as an attempt, so the next call
  // gives false without reaching the cache or logging.
  t.advance(3599 * kSecond);
  {
    ScopedCapture cap;
    auto r = run_coro([&]() { return handler->flush_object(id); });
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(cap->entries().empty());
    EXPECT_EQ(cache->flushes, 1u);
  }
  // Another object is its own hour.
  {
    ScopedCapture cap;
    auto r = run_coro([&]() { return handler->flush_object(oid(2)); });
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "flush object but not updated: " + oid(2).to_string()));
  }
  // Exactly 3600 s after the first attempt, which is enough, since only a smaller difference is
  // refused.
  t.advance(kSecond);
  {
    ScopedCapture cap;
    auto r = run_coro([&]() { return handler->flush_object(id); });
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
  // The first call recorded its time although nothing was flushed, so the second is refused.
  EXPECT_FALSE(handler->can_flush(oid(1)));
  // Set back, the difference wraps past the hour.
  *t.wall -= kSecond;
  EXPECT_TRUE(handler->can_flush(oid(1)));
  // The allowed call stored the earlier time, so the difference is 0 again and the hour starts
  // from there.
  EXPECT_FALSE(handler->can_flush(oid(1)));
}

TEST(MetaFailHandlerTest, TheFlushTimesAreBounded) {
  HandClocks t;
  auto handler = MetaFailHandler::create(std::make_shared<ScriptedMetaCache>(), nullptr, MetaFailHandlerSettings{2},
                                         t.clocks());
  EXPECT_TRUE(handler->can_flush(oid(1)));
  EXPECT_TRUE(handler->can_flush(oid(2)));
  // The limit is two, so the third object pushes out the first, which is the oldest attempt.
  EXPECT_TRUE(handler->can_flush(oid(3)));
  EXPECT_EQ(handler->entry_count_for_test(), 2u);
  EXPECT_FALSE(handler->can_flush(oid(3)));
  // Still refused, which shows that the eviction took the first object and left this one.
  EXPECT_FALSE(handler->can_flush(oid(2)));
  // Attempts an hour old are dropped before anything newer.
  t.advance(3600 * kSecond);
  // Both remaining attempts are now exactly an hour old and are dropped, so the new one stands
  // alone even though the limit had room for two.
  EXPECT_TRUE(handler->can_flush(oid(4)));
  EXPECT_EQ(handler->entry_count_for_test(), 1u);
}

// Over the real cache and the stand-in: an object the noc already holds
// unchanged is flushed once and reported as not updated.
TEST(MetaFailHandlerTest, FlushingAnUnchangedObjectThroughTheCache) {
  HandClocks t;
  auto meta = *zel_rivo_testing::MockMetaChain::start();
  const auto people = zel_rivo_testing::sample_people(1);
  meta->put_object(people.id, people.raw);
  auto noc = std::make_shared<test::FakeNoc>();
  // AlreadyExists is the one noc result that the cache reports as not changed.
  noc->answer = yro_store::noc::NocInsertObjectResponse{yro_store::noc::NocInsertResult::AlreadyExists, {}, {}};
  auto cache = std::make_shared<RawMetaCache>(*tolm_meta_lib::MetaClient::with_service_url(meta->url()), noc,
                                              MetaFailCache({}, t.clocks()));
  auto handler = MetaFailHandler::create(cache, nullptr, {}, t.clocks());
  ScopedCapture cap;
  auto r = run_coro([&]() { return handler->flush_object(people.id); });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "will try flush object from meta: " + people.id.to_string()));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "flush object but not updated: " + people.id.to_string()));
  EXPECT_TRUE(cap->contains(LogLevel::Info, raw_meta::kTarget, "meta object alreay in noc: " + people.id.to_string()));
  // This false comes from the handler's gate and not from the noc. The two counts below tell them
  // apart: the service was asked once and the noc received one insert.
  EXPECT_FALSE(*run_coro([&]() { return handler->flush_object(people.id); }));
  EXPECT_EQ(meta->view_count(), 1u);
  EXPECT_EQ(noc->inserts.size(), 1u);
}

}  // namespace
}  // namespace tolm_mini::meta::fail_handler
